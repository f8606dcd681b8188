// Advisory record locks with an optional bounded wait.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "runtime/wz_error.h"
#include "runtime/wz_file.h"
#include "runtime/wz_sys.h"

uint8_t wz_disable_locking = 0;
uint32_t wz_time_to_wait_for_lock = 2;
volatile sig_atomic_t wz_have_got_alarm = 0;

extern "C" void wz_set_alarm_variable(int) { wz_have_got_alarm = 1; }

namespace {

// The alarm that bounds a WZ_NO_WAIT wait.  The handler is installed
// without SA_RESTART so that the alarm really interrupts the waiting
// fcntl.  The destructor cancels this alarm before it puts the previous
// handler back (a late alarm must not reach that handler), then re-arms the
// previous alarm with what is left of it.
class bounded_wait {
 public:
  bounded_wait() : started_(std::chrono::steady_clock::now()) {
    action_.sa_handler = wz_set_alarm_variable;
    sigemptyset(&action_.sa_mask);
    action_.sa_flags = 0;
    wz_have_got_alarm = 0;
    sigaction(SIGALRM, &action_, &previous_action_);
    previous_alarm_ = alarm(seconds());
  }

  // After an interruption by another signal.
  void rearm() {
    sigaction(SIGALRM, &action_, nullptr);
    alarm(seconds());
    wz_have_got_alarm = 0;
  }

  ~bounded_wait() {
    int saved_errno = errno;
    alarm(0);
    sigaction(SIGALRM, &previous_action_, nullptr);
    if (previous_alarm_) {
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::steady_clock::now() - started_)
                         .count();
      unsigned left = previous_alarm_ > elapsed ? previous_alarm_ - static_cast<unsigned>(elapsed) : 1;
      alarm(left);
    }
    errno = saved_errno;
  }

  bounded_wait(const bounded_wait&) = delete;
  bounded_wait& operator=(const bounded_wait&) = delete;

 private:
  // alarm(0) would set no alarm at all and leave the wait unbounded.
  static unsigned seconds() { return wz_time_to_wait_for_lock ? wz_time_to_wait_for_lock : 1; }

  struct sigaction action_ {};
  struct sigaction previous_action_ {};
  unsigned previous_alarm_ = 0;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

int wz_lock(int fd, int lock_type, wz_off_t start, wz_off_t length, wz_flags flags) {
  if (wz_disable_locking) return 0;

  struct flock lock {};
  lock.l_type = static_cast<short>(lock_type);
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;

  if (flags & WZ_NO_WAIT) {
    if (fcntl(fd, F_SETLK, &lock) != -1) return 0;
    int result;
    {
      bounded_wait wait;
      while ((result = fcntl(fd, F_SETLKW, &lock)) == -1 && !wz_have_got_alarm && errno == EINTR)
        wait.rearm();
    }
    if (result != -1) return 0;
    if (errno == EINTR) errno = EAGAIN;  // the time ran out
  } else if (fcntl(fd, F_SETLKW, &lock) != -1) {
    return 0;
  }

  // F_SETLK reports a conflicting lock as EACCES on some systems.
  wz_errno = errno == EACCES ? EAGAIN : (errno ? errno : -1);
  if (flags & WZ_REPORT)
    wz_error(lock_type == WZ_F_UNLCK ? WZE_CANT_UNLOCK : WZE_CANT_LOCK, WZ_MSG_BELL_WAIT, wz_errno);
  return -1;
}
