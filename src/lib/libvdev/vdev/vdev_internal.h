// Shared between the registry, the loader and the kinds of the virtual test devices.
#pragma once

#include <vector>

#include "libvdev/vdev/vdev.h"

#define VDEV_TAG "vdev"

typedef std::vector<vdev_bad_range> vdev_bad_copy;

// Copies the named device's record, and its bad ranges when bad is given, under the
// registry's lock, so an open device does not depend on the registry afterwards.
bool vdev_copy(const char *name, vdev_info *out, vdev_bad_copy *bad);
