// Start-up and shutdown of the runtime, the per-thread record and the
// runtime's global mutexes.
//
// Every program stores its name in wz_progname and calls wz_init() before
// any other runtime service; the table programs call wz_end() last.
// wz_init() also sets SIGXFSZ to be ignored, for good: a write past the
// file-size limit then fails with EFBIG, which the file layer reports and
// the engine undoes, rather than ending the process in the middle of a
// row.
//
// Invariants:
//   * _wz_thread_var() never returns null.  A thread that has no record of
//     its own (before wz_init, after wz_end, or when set-up failed) is given
//     a static fallback record, so wz_errno can always be read and written.
//   * Record ids are unique across threads: creation and numbering happen
//     under THR_LOCK_lock.  The first thread set up gets id 1.
//
// Built by: runtime/init.cc.  Tested by: tests/runtime/init_test.cc.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "runtime/wz_base.h"

struct wz_thread_var {
  int32_t wz_errno;                  // error number of the last failed call
  pthread_cond_t suspend;            // slept on while waiting in the key cache or lock manager
  pthread_mutex_t mutex;             // the record's own mutex (never locked by these programs)
  pthread_mutex_t* current_mutex;    // set by the lock manager while the thread waits
  pthread_cond_t* current_cond;      // set together with current_mutex
  pthread_t pthread_self;            // not filled at set-up; stays zero
  uint32_t id;                       // 1 for the first thread set up, then 2, 3 ...
  int32_t cmp_length;                // unused
  std::atomic<int32_t> abort;        // non-zero asks the thread to stop waiting
  uint8_t init;                      // 1 once the record is set up
  wz_thread_var* next;               // link of the key cache's rings of waiting threads
  wz_thread_var** prev;              // address of the previous record's `next`
  void* opt_info;                    // what the waiting thread waits for
};

wz_thread_var* _wz_thread_var();

// The calling thread's error number.  The macro does not expand inside its
// own replacement, so the field keeps the same name; reach the field only
// through this macro.
#define wz_errno (_wz_thread_var()->wz_errno)

// Flags of wz_end().
inline constexpr int WZ_CHECK_OPEN_FILES = 1;
inline constexpr int WZ_SHOW_USAGE = 2;

// Program name used as the prefix of runtime messages (may be null).
extern const char* wz_progname;

extern uint8_t wz_init_done;
extern int wz_umask;       // permission mode of new files (0660 unless UMASK says otherwise)
extern int wz_umask_dir;   // permission mode of new directories (0700 unless UMASK_DIR)
extern char* home_dir;     // home directory in internal form, or null
extern char home_dir_buff[WZ_NAME_LEN];
extern uint32_t thread_id; // last record id handed out

extern pthread_key_t THR_KEY_wzsys;

// The runtime's global mutexes, created and destroyed in this order.
extern pthread_mutex_t THR_LOCK_malloc;   // debug allocator's list and counters
extern pthread_mutex_t THR_LOCK_open;     // file-name table, open descriptor/stream counters
extern pthread_mutex_t THR_LOCK_lock;     // thread record creation, table-lock manager's list
extern pthread_mutex_t THR_LOCK_isam;     // engine's open-table list and operations log
extern pthread_mutex_t THR_LOCK_wzisam;
extern pthread_mutex_t THR_LOCK_heap;
extern pthread_mutex_t THR_LOCK_net;
extern pthread_mutex_t THR_LOCK_charset;  // character-set registry while it loads
extern pthread_mutex_t LOCK_gethostbyname_r;

// Holds a mutex for the life of a scope.
class wz_mutex_guard {
 public:
  explicit wz_mutex_guard(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
  ~wz_mutex_guard() { pthread_mutex_unlock(mutex_); }
  wz_mutex_guard(const wz_mutex_guard&) = delete;
  wz_mutex_guard& operator=(const wz_mutex_guard&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

// Counts of descriptors and streams opened through the file layer and not
// yet closed; guarded by THR_LOCK_open.  wz_end() warns when they are not 0.
extern int32_t wz_file_opened;
extern int32_t wz_stream_opened;

int wz_init();
void wz_end(int flags);

int wz_thread_global_init();
void wz_thread_global_end();
int wz_thread_init();
void wz_thread_end();
uint32_t wz_thread_id();
const char* wz_thread_name();

// Reads a permission mode: octal with a leading "0", decimal otherwise;
// 0 when the text holds no valid number in 0..2147483647.
int atoi_octal(const char* text);
