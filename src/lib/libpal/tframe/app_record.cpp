// The one application record of the process.
#include "libpal/tframe/app.h"

app_info g_app;
