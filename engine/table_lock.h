// Internal to the engine; programs reach it through engine/nisam_maint.h.
// Table locks and the write-back of the state block: nisam_lock_database
// (engine/nisam.h) and the per-call locks that a change or read through a
// handle without a lock of its own brackets its work with.
//
// Built by: engine/table_lock.cc.  Tested by: tests/engine/table_lock_test.cc,
// tests/engine/read_key_test.cc, tests/engine/static_row_test.cc,
// tests/engine/replaced_files_test.cc.
#pragma once

#include "engine/nisam.h"
#include "runtime/wz_keycache.h"
#include "engine/nisam_records.h"

// _nisam_readinfo: when the handle holds no lock and no handle of its share
// does, locks the index file (lock_type ISAM_LOCK_READ or ISAM_LOCK_WRITE,
// waiting as the handle's lock_wait says; the lock is not counted), reads
// the state back and, with check_changed, runs _nisam_test_if_changed.  A
// write asked on a read-locked handle, or on an unlocked one while its
// siblings hold only read locks, is refused: -1 with wz_errno 13.
// Otherwise (a lock of its own, a sibling's write lock, or locked from
// outside) nothing is locked.  A handle without a lock of its own first
// has its files checked (ISAM_E_FILES_REPLACED, engine/nisam.h).  0; 1
// with wz_errno when the file could not be locked, the state not read, or
// the files are no longer the table's.
int _nisam_readinfo(isam_info* info, int lock_type, int check_changed);
// _nisam_writeinfo: while some handle of the share holds a counted lock,
// only marks the state changed (operation non-zero): it is written at the
// last unlock.  Otherwise stamps and writes the state (operation non-zero)
// and unlocks the file (unless the operation is ISAM_WRITEINFO_KEEP_LOCK).
// 0, or 1 when the state write (or else the unlock) failed; wz_errno keeps
// the caller's error number unless one of these failed.
int _nisam_writeinfo(isam_info* info, int operation);
inline constexpr int ISAM_WRITEINFO_UNLOCK = 0;
inline constexpr int ISAM_WRITEINFO_WRITE = 1;
inline constexpr int ISAM_WRITEINFO_KEEP_LOCK = 2;
// Ends a row read's per-call lock (_nisam_writeinfo with
// ISAM_WRITEINFO_UNLOCK), keeping the read's wz_errno whatever the unlock
// leaves.
void _nisam_end_call_lock(isam_info* info);
// 0 when the handle may keep its current row and positions: the state's
// stamp is the one the handle saw last, and it has a current row that is
// neither doubtful nor deleted.  Otherwise 1; when the stamp changed the
// handle takes the new one, gets update bit 4 and data_changed, and when
// the writer was another process this index file's cached pages are
// dropped.
int _nisam_test_if_changed(isam_info* info);

// Writes the index file's changed pages out of dflt_key_cache (FLUSH_KEEP),
// or writes them out and drops every page of the file (FLUSH_RELEASE).  0,
// or the first failed write's error number: the pages not written stay
// changed in the cache and the share's unwritten_pages holds the error
// until a flush succeeds.  Caller holds the share's mutex (or closes its
// last handle).
int _nisam_flush_pages(isam_share* share, key_cache_flush_type type);
// Before a change through the share: when a flush of its pages failed,
// tries it again.  0 once no change made through the share waits for the
// disk, else -1 with wz_errno the write's error: a change must not be
// taken while pages it may build on are neither on disk nor sure to get
// there.
int _nisam_unwritten_pages(isam_share* share);

// Reads the state block back from the index file and decodes it
// (_nisam_decode_state).  0 or the error number: the read's, -1 for a file
// shorter than the state.
int _nisam_read_state(isam_share* share);

// Whether some handle of the share holds a counted lock: the process then
// holds the file lock and the state in memory is the current one (a
// sibling's changes may not have reached the file yet).  Read it under the
// share's mutex where it must not change before the caller acts on it.
inline bool isam_share_locked(const isam_share* share) {
  return share->read_locks != 0 || share->write_locks != 0;
}
// Read-locks the index file for one call of a handle that holds no lock,
// when no handle of its share holds a counted one; the state is not read
// back.  _nisam_writeinfo(info, ISAM_WRITEINFO_UNLOCK) ends it.  0, or -1
// with wz_errno.
int _nisam_lock_file_for_read(isam_info* info);
