// The image libraries open their files themselves, by name: every name the driver hands them
// for a client, and every extent a VMDK descriptor names, meets the file layer's judge first.
#pragma once

#include "libpal/comm/verr.h"

// Judges one name handed to a library. 0 when it may be opened (or does not exist: the
// library then says so); -1 with errp filled naming the path and what it is.
int smif_judge_name(const char *path, verr_info *errp) noexcept;

// Judges the information file the split raw image library opens itself beside the image
// whose first segment is first_segment (its name without the last extension, and ".raw.info").
int smif_judge_smraw_info(const char *first_segment, verr_info *errp) noexcept;

// Judges the VMDK at path and every extent file its descriptor names (a text descriptor read
// whole within OS_FILE_WHOLE_MAX, or the descriptor embedded in a sparse extent), each resolved
// as the library may resolve it: as written, and beside the descriptor. A descriptor over that
// bound, or an extent line that does not name its file between one pair of double quotes, is
// refused: the library would read what the judge did not. 0, or -1 with errp filled.
int smif_judge_vmdk(const char *path, verr_info *errp) noexcept;
