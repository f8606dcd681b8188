// Start-up and shutdown of the runtime, per-thread records and the global
// mutexes.
#include <sys/resource.h>
#include <sys/time.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "latin1/latin1_tables.h"
#include "runtime/wz_alloc.h"
#include "runtime/wz_error.h"
#include "runtime/wz_filename.h"
#include "runtime/wz_strings.h"
#include "runtime/wz_sys.h"

const char* wz_progname = nullptr;
uint8_t wz_init_done = 0;
int wz_umask = 0660;
int wz_umask_dir = 0700;
char* home_dir = nullptr;
char home_dir_buff[WZ_NAME_LEN];
uint32_t thread_id = 0;
int32_t wz_file_opened = 0;
int32_t wz_stream_opened = 0;

pthread_key_t THR_KEY_wzsys;
pthread_mutex_t THR_LOCK_malloc;
pthread_mutex_t THR_LOCK_open;
pthread_mutex_t THR_LOCK_lock;
pthread_mutex_t THR_LOCK_isam;
pthread_mutex_t THR_LOCK_wzisam;
pthread_mutex_t THR_LOCK_heap;
pthread_mutex_t THR_LOCK_net;
pthread_mutex_t THR_LOCK_charset;
pthread_mutex_t LOCK_gethostbyname_r;

namespace {

// True while THR_KEY_wzsys exists; pthread_getspecific is only asked then.
std::atomic<bool> key_created{false};

// Serves every thread that has no record of its own, so that setting or
// reading wz_errno never dereferences null.  Its fields other than the error
// number are never used for waiting.
wz_thread_var fallback_record{};

pthread_mutex_t* const global_mutexes[] = {
    &THR_LOCK_malloc, &THR_LOCK_open,   &THR_LOCK_lock,    &THR_LOCK_isam,        &THR_LOCK_wzisam,
    &THR_LOCK_heap,   &THR_LOCK_net,    &THR_LOCK_charset, &LOCK_gethostbyname_r,
};

wz_thread_var* own_record() {
  if (!key_created.load(std::memory_order_acquire)) return nullptr;
  return static_cast<wz_thread_var*>(pthread_getspecific(THR_KEY_wzsys));
}

// Hundredths of a second of a rusage time, as a real number of seconds.
double usage_seconds(const timeval& tv) {
  long hundredths = tv.tv_sec * 100 + tv.tv_usec / 10000;
  return hundredths / 100.0;
}

}  // namespace

wz_thread_var* _wz_thread_var() {
  wz_thread_var* tmp = own_record();
  return tmp ? tmp : &fallback_record;
}

int atoi_octal(const char* text) {
  int32_t value = 0;
  while (*text && wz_latin1_isspace(static_cast<uchar>(*text))) text++;
  str2int(text, *text == '0' ? 8 : 10, 0, INT32_MAX, &value);
  return value;
}

int wz_init() {
  if (wz_init_done) return 0;
  wz_init_done = 1;
  // A write past the file-size limit (RLIMIT_FSIZE) fails with EFBIG
  // instead of ending the process in the middle of it: the caller's undo
  // and its report then run, and no row is left half written.
  signal(SIGXFSZ, SIG_IGN);
  wz_umask = 0660;
  wz_umask_dir = 0700;
  if (wz_thread_global_init()) return 1;
  if (home_dir) return 0;  // the environment is read once per process

  if (const char* home = getenv("HOME")) {
    char name[WZ_NAME_LEN];
    strmake(name, home, sizeof name - 1);
    home_dir = intern_filename(home_dir_buff, name);
  }
  if (const char* umask_text = getenv("UMASK")) wz_umask = atoi_octal(umask_text) | 0600;
  if (const char* umask_text = getenv("UMASK_DIR")) wz_umask_dir = atoi_octal(umask_text) | 0700;
  return 0;
}

void wz_end(int flags) {
  if ((flags & WZ_CHECK_OPEN_FILES) && (wz_file_opened || wz_stream_opened)) {
    char errbuff[512];
    snprintf(errbuff, sizeof errbuff, globerrs[WZE_OPEN_WARNING], wz_file_opened, wz_stream_opened);
    wz_message_no_curses(WZE_OPEN_WARNING, errbuff, WZ_MSG_BELL);
  }
  wz_once_free();
  if (flags & WZ_SHOW_USAGE) {
    rusage rus;
    if (!getrusage(RUSAGE_SELF, &rus)) {
      fprintf(stderr,
              "\nUser time %.2f, System time %.2f\n"
              "Maximum resident set size %ld, Integral resident set size %ld\n"
              "Non-physical pagefaults %ld, Physical pagefaults %ld, Swaps %ld\n"
              "Blocks in %ld out %ld, Messages in %ld out %ld, Signals %ld\n"
              "Voluntary context switches %ld, Involuntary context switches %ld\n",
              usage_seconds(rus.ru_utime), usage_seconds(rus.ru_stime), rus.ru_maxrss, rus.ru_idrss,
              rus.ru_minflt, rus.ru_majflt, rus.ru_nswap, rus.ru_inblock, rus.ru_oublock, rus.ru_msgsnd,
              rus.ru_msgrcv, rus.ru_nsignals, rus.ru_nvcsw, rus.ru_nivcsw);
    }
  }
  wz_thread_end();
  wz_thread_global_end();
  wz_init_done = 0;
}

int wz_thread_global_init() {
  int error = pthread_key_create(&THR_KEY_wzsys, nullptr);
  if (error) {
    fprintf(stderr, "Can't initialize threads: error %d\n", error);
    return 1;
  }
  key_created.store(true, std::memory_order_release);
  for (pthread_mutex_t* mutex : global_mutexes) pthread_mutex_init(mutex, nullptr);
  if (wz_thread_init()) {
    wz_thread_global_end();
    return 1;
  }
  return 0;
}

void wz_thread_global_end() {
  if (key_created.exchange(false, std::memory_order_acq_rel)) pthread_key_delete(THR_KEY_wzsys);
  for (pthread_mutex_t* mutex : global_mutexes) pthread_mutex_destroy(mutex);
}

int wz_thread_init() {
  if (!key_created.load(std::memory_order_acquire)) return 1;
  wz_mutex_guard lock(&THR_LOCK_lock);
  if (pthread_getspecific(THR_KEY_wzsys)) return 0;
  // The system allocator, not the flagged one: a failure here must not
  // report through a record that does not exist yet.
  void* memory = calloc(1, sizeof(wz_thread_var));
  if (!memory) return 1;
  auto* tmp = new (memory) wz_thread_var{};
  pthread_setspecific(THR_KEY_wzsys, tmp);
  tmp->id = ++thread_id;
  pthread_mutex_init(&tmp->mutex, nullptr);
  pthread_cond_init(&tmp->suspend, nullptr);
  tmp->init = 1;
  return 0;
}

void wz_thread_end() {
  wz_thread_var* tmp = own_record();
  if (tmp && tmp->init) {
    pthread_cond_destroy(&tmp->suspend);
    pthread_mutex_destroy(&tmp->mutex);
    tmp->~wz_thread_var();
    free(tmp);
  }
  if (key_created.load(std::memory_order_acquire)) pthread_setspecific(THR_KEY_wzsys, nullptr);
}

uint32_t wz_thread_id() { return _wz_thread_var()->id; }

const char* wz_thread_name() { return "no_name"; }
