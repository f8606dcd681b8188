// Copying a file's contents and forcing a descriptor's data to disk.
//
// wz_copy moves a newly written file over an old one where a rename would
// cross file systems.  It never copies a file onto itself (the same device
// and inode, whatever the names), and it gives the target its owner before
// its permission bits, because a change of owner clears the set-id bits.
//
// Built by: runtime/copy_sync.cc.  Tested by: tests/runtime/copy_sync_test.cc.
#pragma once

#include "runtime/wz_base.h"
#include "runtime/wz_fsops.h"

// wz_flags bits of wz_copy besides WZ_COPY_TIME (wz_fsops.h) and the open,
// read, write and close flags passed through to the file layer.
inline constexpr wz_flags WZ_KEEP_TARGET_MODE = 128;  // an existing target keeps its mode, owner and times
inline constexpr wz_flags WZ_NO_OVERWRITE = 1024;     // fail when the target exists

// Copies the contents of `from` into `to`, created (mode of the source) or
// truncated.  Unless the target existed and WZ_KEEP_TARGET_MODE is given,
// the target then takes the source's owner, group and permission bits, and
// with WZ_COPY_TIME its access and modification times, through the
// descriptor the copy wrote (failures of these changes are ignored).  Returns 0, or -1 with wz_errno set; the messages
// of the file layer follow the flags.  A target that is the source itself
// fails with EINVAL (message 1 when the flags ask for open reports) and is
// left untouched; after a failure while copying a partly written target
// stays.
int wz_copy(const char* from, const char* to, wz_flags flags);

// fsync of fd.  Returns 0, or -1 with wz_errno set (-1 when the system gave
// no reason); with WZ_REPORT message 27 names the descriptor's registered
// file.  No retry.
int wz_sync(int fd, wz_flags flags);
