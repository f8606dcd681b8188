// The table-lock manager under deterministic schedules of two and three
// threads.  Each thread is an Actor that runs the requests it is given in
// order; the test observes, under the lock's mutex, whether a request was
// granted, refused, or sits in a wait queue, before it lets the schedule go
// on.
#include <pthread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/wz_sys.h"
#include "runtime/wz_thr_lock.h"
#include "tests/support/test_support.h"

namespace {

class RuntimeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(wz_init(), 0);
    ASSERT_EQ(init_thr_lock(), 0);
  }
  void TearDown() override { wz_end(0); }
};
const auto* const kRuntime = ::testing::AddGlobalTestEnvironment(new RuntimeEnvironment);

constexpr int kGranted = 0;
constexpr int kRefused = 1;
constexpr int kWaits = 2;  // the request sits in a wait queue
constexpr auto kPatience = std::chrono::seconds(20);

// Status operations that record what they were called with.
struct StatusLog {
  std::mutex m;
  std::vector<std::string> calls;
  int check_result = 0;
};
StatusLog* g_status = nullptr;

void log_status(const std::string& call) {
  std::lock_guard<std::mutex> g(g_status->m);
  g_status->calls.push_back(call);
}
const char* name_of(void* param) { return static_cast<const char*>(param); }
void status_get(void* p) { log_status(std::string("get ") + name_of(p)); }
void status_update(void* p) { log_status(std::string("update ") + name_of(p)); }
void status_copy(void* to, void* from) { log_status(std::string("copy ") + name_of(to) + "<" + name_of(from)); }
int status_check(void* p) {
  log_status(std::string("check ") + name_of(p));
  return g_status->check_result;
}

// A table lock set up and deleted around a test.
struct Table {
  thr_lock_info lock;
  explicit Table(bool with_status = false) {
    thr_lock_init(&lock);
    if (with_status) {
      lock.status_get = status_get;
      lock.status_update = status_update;
      lock.status_copy = status_copy;
      lock.status_check = status_check;
    }
  }
  ~Table() { thr_lock_delete(&lock); }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
};

bool queue_holds(const thr_lock_queue& q, const thr_lock_data* data) {
  for (const thr_lock_data* d = q.head; d; d = d->next)
    if (d == data) return true;
  return false;
}

// Every prev points at the link that points here, and last at the final link.
bool queue_ok(const thr_lock_queue& q) {
  thr_lock_data* const* link = &q.head;
  for (const thr_lock_data* d = q.head; d; d = d->next) {
    if (d->prev != link) return false;
    link = &d->next;
  }
  return q.last == link;
}

void expect_queues_ok(thr_lock_info& lock) {
  pthread_mutex_lock(&lock.mutex);
  EXPECT_TRUE(queue_ok(lock.read)) << "read";
  EXPECT_TRUE(queue_ok(lock.read_wait)) << "read_wait";
  EXPECT_TRUE(queue_ok(lock.write)) << "write";
  EXPECT_TRUE(queue_ok(lock.write_wait)) << "write_wait";
  pthread_mutex_unlock(&lock.mutex);
}

// A thread of its own with a runtime record and one request per slot.
class Actor {
 public:
  Actor(const char* name, std::vector<thr_lock_info*> slots) : name_(name), data_(slots.size()) {
    thread_ = std::thread([this, slots] {
      wz_thread_init();
      for (size_t i = 0; i < slots.size(); i++) thr_lock_data_init(slots[i], &data_[i], const_cast<char*>(name_));
      {
        std::lock_guard<std::mutex> g(m_);
        var_ = _wz_thread_var();
        self_ = pthread_self();
        ready_ = true;
      }
      cv_.notify_all();
      for (;;) {
        std::function<int()> job;
        {
          std::unique_lock<std::mutex> g(m_);
          cv_.wait(g, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        if (!job) break;
        int r = job();
        {
          std::lock_guard<std::mutex> g(m_);
          results_.push_back(r);
        }
        cv_.notify_all();
      }
      wz_thread_end();
    });
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return ready_; });
  }
  ~Actor() {
    post(nullptr);
    thread_.join();
  }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  thr_lock_data& data(size_t slot = 0) { return data_[slot]; }
  pthread_t self() const { return self_; }
  wz_thread_var* var() const { return var_; }

  void post(std::function<int()> job) {
    {
      std::lock_guard<std::mutex> g(m_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }
  void lock(thr_lock_type type, size_t slot = 0) {
    post([this, type, slot] { return thr_lock(&data_[slot], type); });
  }
  void unlock(size_t slot = 0) {
    post([this, slot] {
      thr_unlock(&data_[slot]);
      return 0;
    });
  }
  // Requests and reports the outcome (see outcome()).
  int request(thr_lock_type type, size_t slot = 0) {
    lock(type, slot);
    return outcome(slot);
  }
  // Releases and waits until the release is done.
  void release(size_t slot = 0) {
    unlock(slot);
    EXPECT_EQ(finished(), 0) << name_;
  }

  // The result of the oldest finished job not yet taken; kWaits when the
  // thread sleeps in a wait for the slot's request instead (seen under the
  // lock's mutex, so the request cannot be granted unseen; a delayed writer
  // sits in write_wait too, but its thread does not sleep).
  int outcome(size_t slot = 0) {
    if (slot >= data_.size()) return finished();
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    thr_lock_info* lock = data_[slot].lock;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::unique_lock<std::mutex> g(m_);
        if (!results_.empty()) {
          int r = results_.front();
          results_.pop_front();
          return r;
        }
      }
      pthread_mutex_lock(&lock->mutex);
      const thr_lock_data* d = &data_[slot];
      pthread_mutex_lock(&var_->mutex);
      bool sleeps = var_->current_mutex == &lock->mutex;
      pthread_mutex_unlock(&var_->mutex);
      bool waits = sleeps && d->cond &&
                   (queue_holds(lock->read_wait, d) || queue_holds(lock->write_wait, d));
      pthread_mutex_unlock(&lock->mutex);
      if (waits) {
        std::unique_lock<std::mutex> g(m_);
        if (results_.empty()) return kWaits;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << name_ << ": no outcome";
    return -1;
  }
  // Waits for the job that was seen waiting to finish.
  int finished() {
    std::unique_lock<std::mutex> g(m_);
    if (!cv_.wait_for(g, kPatience, [this] { return !results_.empty(); })) {
      ADD_FAILURE() << name_ << ": still waiting";
      return -1;
    }
    int r = results_.front();
    results_.pop_front();
    return r;
  }
  // True when the request still sits in its wait queue.  Asked after a
  // release has returned, whose grants are made under the lock's mutex:
  // outcome() sees them, no matter how late the woken thread runs.
  bool still_waiting() { return outcome() == kWaits; }

 private:
  const char* name_;
  std::vector<thr_lock_data> data_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<int()>> jobs_;
  std::deque<int> results_;
  bool ready_ = false;
  wz_thread_var* var_ = nullptr;
  pthread_t self_{};
};

const char* outcome_name(int outcome) {
  switch (outcome) {
    case kGranted: return "granted";
    case kRefused: return "refused";
    case kWaits: return "waits";
    default: return "?";
  }
}

// ---------------------------------------------------------------------------
// Two threads: what a second request meets.

TEST(ThrLockCompatibility, SecondRequestAgainstFirst) {
  struct Case {
    thr_lock_type held;
    thr_lock_type asked;
    int outcome;
  };
  const Case cases[] = {
      // Readers share.
      {TL_READ, TL_READ, kGranted},
      {TL_READ_NO_INSERT, TL_READ_HIGH_PRIORITY, kGranted},
      {TL_READ_WITH_SHARED_LOCKS, TL_READ_NO_INSERT, kGranted},
      // A plain writer excludes every reader, high priority included.
      {TL_WRITE, TL_READ, kWaits},
      {TL_WRITE, TL_READ_HIGH_PRIORITY, kWaits},
      {TL_WRITE_LOW_PRIORITY, TL_READ, kWaits},
      // Writers that let readers in: types 1-3 always, type 4 only beside
      // write-allow-write and delayed writers.
      {TL_WRITE_ALLOW_READ, TL_READ, kGranted},
      {TL_WRITE_ALLOW_READ, TL_READ_NO_INSERT, kWaits},
      {TL_WRITE_ALLOW_WRITE, TL_READ_NO_INSERT, kGranted},
      {TL_WRITE_DELAYED, TL_READ_NO_INSERT, kGranted},
      // Writers against a writer.
      {TL_WRITE_ALLOW_WRITE, TL_WRITE_ALLOW_WRITE, kGranted},
      {TL_WRITE_ALLOW_WRITE, TL_WRITE, kWaits},
      {TL_WRITE_ALLOW_READ, TL_WRITE_ALLOW_READ, kWaits},
      {TL_WRITE, TL_WRITE_DELAYED, kGranted},  // delayed: queued, the thread goes on
      // Writers against readers.
      {TL_READ, TL_WRITE, kWaits},
      {TL_READ, TL_WRITE_LOW_PRIORITY, kWaits},
      {TL_READ, TL_WRITE_ALLOW_READ, kGranted},
      {TL_READ, TL_WRITE_ALLOW_WRITE, kGranted},
      {TL_READ_NO_INSERT, TL_WRITE_ALLOW_WRITE, kWaits},
      {TL_READ_NO_INSERT, TL_WRITE_ALLOW_READ, kGranted},
      // Without status_check a concurrent insert is a plain write.
      {TL_READ, TL_WRITE_CONCURRENT_INSERT, kWaits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << c.held << " asked " << c.asked);
    Table t;
    Actor a("a", {&t.lock}), b("b", {&t.lock});
    ASSERT_EQ(a.request(c.held), kGranted);
    b.lock(c.asked);
    int got = b.outcome();
    EXPECT_STREQ(outcome_name(got), outcome_name(c.outcome));
    expect_queues_ok(t.lock);
    a.release();
    if (got == kWaits) {  // the release lets it in
      EXPECT_EQ(b.finished(), kGranted);
    }
    b.release();
    EXPECT_EQ(t.lock.read.head, nullptr);
    EXPECT_EQ(t.lock.write.head, nullptr);
    EXPECT_EQ(t.lock.no_insert_readers, 0u);
  }
}

TEST(ThrLockCompatibility, SameThreadIsNeverBlockedByItsOwnWriter) {
  Table t;
  Actor a("a", {&t.lock, &t.lock, &t.lock});
  ASSERT_EQ(a.request(TL_WRITE, 0), kGranted);
  EXPECT_EQ(a.request(TL_READ, 1), kGranted);
  EXPECT_EQ(a.request(TL_WRITE, 2), kGranted);
  for (size_t slot : {0, 1, 2}) {
    a.release(slot);
  }
}

TEST(ThrLockCompatibility, ConcurrentInsertFollowsStatusCheck) {
  StatusLog log;
  g_status = &log;
  for (int check : {0, 1}) {
    SCOPED_TRACE(check);
    log.check_result = check;
    Table t(true);
    Actor a("a", {&t.lock}), b("b", {&t.lock});
    ASSERT_EQ(a.request(TL_READ), kGranted);
    b.lock(TL_WRITE_CONCURRENT_INSERT);
    // Allowed to insert: it runs beside the reader; refused: a plain write.
    EXPECT_EQ(b.outcome(), check ? kWaits : kGranted);
    a.release();
    if (check) {
      EXPECT_EQ(b.finished(), kGranted);
    }
    EXPECT_EQ(b.data().type, check ? TL_WRITE : TL_WRITE_CONCURRENT_INSERT);
    b.release();
    std::lock_guard<std::mutex> g(log.m);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"get a", "check b", "get b", "update b"}));
    log.calls.clear();
  }
  g_status = nullptr;
}

// ---------------------------------------------------------------------------
// Three threads: queues and priorities.

TEST(ThrLockPriority, ReaderQueuesBehindWaitingWriter) {
  Table t;
  Actor a("a", {&t.lock, &t.lock}), w("w", {&t.lock}), r("r", {&t.lock}), h("h", {&t.lock});
  ASSERT_EQ(a.request(TL_READ), kGranted);
  ASSERT_EQ(w.request(TL_WRITE), kWaits);
  EXPECT_EQ(r.request(TL_READ), kWaits);  // behind the writer
  EXPECT_EQ(h.request(TL_READ_HIGH_PRIORITY), kGranted);  // high priority passes it
  EXPECT_EQ(a.request(TL_READ, 1), kGranted);  // a thread that holds a read passes it
  expect_queues_ok(t.lock);
  h.release();
  a.release(1);
  EXPECT_TRUE(w.still_waiting());
  a.release(0);
  EXPECT_EQ(w.finished(), kGranted);
  EXPECT_TRUE(r.still_waiting());
  w.release();
  EXPECT_EQ(r.finished(), kGranted);
  r.release();
}

TEST(ThrLockPriority, LowPriorityWriterAgainstWaitingReaders) {
  // A released write lock goes to the waiting low-priority writer before a
  // plain reader, but a high-priority reader goes first.
  for (thr_lock_type reader_type : {TL_READ, TL_READ_HIGH_PRIORITY}) {
    SCOPED_TRACE(reader_type);
    Table t;
    Actor a("a", {&t.lock}), w("w", {&t.lock}), r("r", {&t.lock});
    ASSERT_EQ(a.request(TL_WRITE), kGranted);
    ASSERT_EQ(w.request(TL_WRITE_LOW_PRIORITY), kWaits);
    ASSERT_EQ(r.request(reader_type), kWaits);
    a.release();
    Actor& first = reader_type == TL_READ ? w : r;
    Actor& second = reader_type == TL_READ ? r : w;
    EXPECT_EQ(first.finished(), kGranted);
    EXPECT_TRUE(second.still_waiting());
    expect_queues_ok(t.lock);
    first.release();
    EXPECT_EQ(second.finished(), kGranted);
    second.release();
  }
}

TEST(ThrLockPriority, WriteCountLimitLetsReadersIn) {
  uint32_t saved = max_write_lock_count;
  max_write_lock_count = 0;
  for (bool reader_waits : {true, false}) {
    SCOPED_TRACE(reader_waits);
    Table t;
    Actor a("a", {&t.lock}), b("b", {&t.lock}), c("c", {&t.lock}), r("r", {&t.lock});
    ASSERT_EQ(a.request(TL_WRITE), kGranted);
    ASSERT_EQ(b.request(TL_WRITE), kWaits);
    ASSERT_EQ(c.request(TL_WRITE), kWaits);
    if (reader_waits) {
      ASSERT_EQ(r.request(TL_READ), kWaits);
    }
    a.release();
    EXPECT_EQ(b.finished(), kGranted);  // the first writer in a row
    b.release();
    if (reader_waits) {
      // The second in a row would pass the limit: the readers go instead.
      EXPECT_EQ(r.finished(), kGranted);
      EXPECT_TRUE(c.still_waiting());
      r.release();
    }
    // With no reader waiting the writer must not be left hanging.
    EXPECT_EQ(c.finished(), kGranted);
    c.release();
  }
  max_write_lock_count = saved;
}

TEST(ThrLockPriority, WriteAllowWriteRequestsRunTogether) {
  Table t;
  Actor a("a", {&t.lock}), b("b", {&t.lock}), c("c", {&t.lock}), w("w", {&t.lock});
  ASSERT_EQ(a.request(TL_WRITE_ALLOW_WRITE), kGranted);
  ASSERT_EQ(w.request(TL_WRITE), kWaits);
  EXPECT_EQ(b.request(TL_WRITE_ALLOW_WRITE), kWaits);  // a writer waits: no more sharing
  a.release();
  EXPECT_EQ(w.finished(), kGranted);
  EXPECT_EQ(c.request(TL_WRITE_ALLOW_WRITE), kWaits);
  w.release();
  // Both allow-write requests queued together are granted together.
  EXPECT_EQ(b.finished(), kGranted);
  EXPECT_EQ(c.finished(), kGranted);
  b.unlock();
  c.unlock();
  EXPECT_EQ(b.outcome(), 0);
  EXPECT_EQ(c.outcome(), 0);
}

TEST(ThrLockRelease, InsertingWriterJoinsReadersOnceNoInsertReaderLeaves) {
  // A reader and a read-no-insert reader hold the table; a concurrent insert
  // waits for the latter.  When it leaves, the insert runs beside the
  // remaining reader, unless the status check, asked again then, turns it
  // into a plain write that waits for every reader.
  StatusLog log;
  g_status = &log;
  for (int check_at_release : {0, 1}) {
    SCOPED_TRACE(check_at_release);
    log.check_result = 0;
    Table t(true);
    Actor a("a", {&t.lock}), n("n", {&t.lock}), w("w", {&t.lock});
    ASSERT_EQ(a.request(TL_READ), kGranted);
    ASSERT_EQ(n.request(TL_READ_NO_INSERT), kGranted);
    ASSERT_EQ(w.request(TL_WRITE_CONCURRENT_INSERT), kWaits);
    log.check_result = check_at_release;
    n.release();
    EXPECT_EQ(w.outcome(), check_at_release ? kWaits : kGranted);
    EXPECT_EQ(w.data().type, check_at_release ? TL_WRITE : TL_WRITE_CONCURRENT_INSERT);
    a.release();
    if (check_at_release) {
      EXPECT_EQ(w.finished(), kGranted);
    }
    w.release();
  }
  g_status = nullptr;
}

TEST(ThrLockRelease, NoInsertReadersWaitWhileAnInsertingWriterRuns) {
  // Released by a plain writer, a waiting write-allow-write request runs and
  // lets the waiting readers in beside it, except a read-no-insert one,
  // which goes on waiting until the inserting writer is gone.
  Table t;
  Actor a("a", {&t.lock}), w("w", {&t.lock}), r("r", {&t.lock}), n("n", {&t.lock});
  ASSERT_EQ(a.request(TL_WRITE), kGranted);
  ASSERT_EQ(w.request(TL_WRITE_ALLOW_WRITE), kWaits);
  ASSERT_EQ(n.request(TL_READ_NO_INSERT), kWaits);
  ASSERT_EQ(r.request(TL_READ), kWaits);
  a.release();
  EXPECT_EQ(w.finished(), kGranted);
  EXPECT_EQ(r.finished(), kGranted);
  EXPECT_TRUE(n.still_waiting());
  EXPECT_EQ(t.lock.no_insert_readers, 0u);
  expect_queues_ok(t.lock);
  w.release();
  EXPECT_EQ(n.finished(), kGranted);
  EXPECT_EQ(t.lock.no_insert_readers, 1u);
  n.release();
  r.release();
  EXPECT_EQ(t.lock.no_insert_readers, 0u);
}

// ---------------------------------------------------------------------------
// Delayed writers, upgrade and reschedule.

TEST(ThrLockUpgrade, DelayedWriterWaitsForReadersWhenUpgraded) {
  Table t;
  Actor r("r", {&t.lock}), d("d", {&t.lock});
  ASSERT_EQ(r.request(TL_READ), kGranted);
  ASSERT_EQ(d.request(TL_WRITE_DELAYED), kGranted);  // queued, but the thread goes on
  EXPECT_TRUE(queue_holds(t.lock.write_wait, &d.data()));
  d.post([&] { return thr_upgrade_write_delay_lock(&d.data()); });
  EXPECT_EQ(d.outcome(), kWaits);
  r.release();
  EXPECT_EQ(d.finished(), 0);
  EXPECT_EQ(d.data().type, TL_WRITE);
  EXPECT_TRUE(queue_holds(t.lock.write, &d.data()));
  d.release();
}

TEST(ThrLockUpgrade, GrantedWriterUpgradesBesideReaders) {
  Table t;
  Actor r("r", {&t.lock}), w("w", {&t.lock}), late("late", {&t.lock});
  ASSERT_EQ(r.request(TL_READ), kGranted);
  ASSERT_EQ(w.request(TL_WRITE_ALLOW_READ), kGranted);
  w.post([&] { return thr_upgrade_write_delay_lock(&w.data()); });
  EXPECT_EQ(w.outcome(), kWaits);
  EXPECT_EQ(late.request(TL_READ), kWaits);  // behind the upgraded writer
  r.release();
  EXPECT_EQ(w.finished(), 0);
  EXPECT_EQ(w.data().type, TL_WRITE);
  w.release();
  EXPECT_EQ(late.finished(), kGranted);
  late.release();

  // Without readers the upgrade is immediate; write types 9 and up are left
  // alone, an idle request reports 1.
  Actor x("x", {&t.lock});
  ASSERT_EQ(x.request(TL_WRITE_ALLOW_READ), kGranted);
  x.post([&] { return thr_upgrade_write_delay_lock(&x.data()); });
  EXPECT_EQ(x.outcome(), 0);
  EXPECT_EQ(x.data().type, TL_WRITE);
  x.release();
  x.post([&] { return thr_upgrade_write_delay_lock(&x.data()); });
  EXPECT_EQ(x.outcome(), 1);
}

TEST(ThrLockUpgrade, RescheduleLetsWaitingReadersFirst) {
  Table t;
  Actor w("w", {&t.lock}), r("r", {&t.lock});
  ASSERT_EQ(w.request(TL_WRITE), kGranted);
  // No reader waits: nothing changes.
  w.post([&] { return thr_reschedule_write_lock(&w.data()); });
  EXPECT_EQ(w.outcome(), 0);
  ASSERT_EQ(r.request(TL_READ), kWaits);
  w.post([&] { return thr_reschedule_write_lock(&w.data()); });
  EXPECT_EQ(r.finished(), kGranted);
  EXPECT_EQ(w.outcome(), kWaits);
  r.release();
  EXPECT_EQ(w.finished(), 0);
  EXPECT_EQ(w.data().type, TL_WRITE);
  w.release();
}

// ---------------------------------------------------------------------------
// Aborts.

TEST(ThrLockAbort, AbortRefusesWaitersAndLaterRequests) {
  Table t;
  Actor a("a", {&t.lock}), r("r", {&t.lock}), w("w", {&t.lock}), late("late", {&t.lock});
  ASSERT_EQ(a.request(TL_WRITE), kGranted);
  ASSERT_EQ(r.request(TL_READ), kWaits);
  ASSERT_EQ(w.request(TL_WRITE), kWaits);
  thr_abort_locks(&t.lock);
  EXPECT_EQ(r.finished(), kRefused);
  EXPECT_EQ(w.finished(), kRefused);
  EXPECT_EQ(r.data().type, TL_UNLOCK);
  EXPECT_EQ(a.data().type, TL_WRITE_ONLY);
  EXPECT_EQ(late.request(TL_READ), kRefused);
  EXPECT_EQ(late.request(TL_WRITE_DELAYED), kRefused);
  // A refused request is idle: releasing it changes nothing.
  r.release();
  EXPECT_EQ(t.lock.write.head, &a.data());
  a.release();
  EXPECT_EQ(late.request(TL_READ), kGranted);
  late.release();
}

TEST(ThrLockAbort, UnlockOfAbortedDelayedWriterIsANoOp) {
  Table t;
  Actor r("r", {&t.lock}), d("d", {&t.lock}), w("w", {&t.lock});
  ASSERT_EQ(r.request(TL_READ), kGranted);
  ASSERT_EQ(d.request(TL_WRITE_DELAYED), kGranted);
  thr_abort_locks(&t.lock);
  EXPECT_EQ(d.data().type, TL_UNLOCK);
  d.unlock();  // must not unlink anything from `read`
  EXPECT_EQ(d.outcome(), 0);
  EXPECT_EQ(t.lock.read.head, &r.data());
  expect_queues_ok(t.lock);
  d.post([&] { return thr_upgrade_write_delay_lock(&d.data()); });
  EXPECT_EQ(d.outcome(), 1);
  r.release();
  EXPECT_EQ(w.request(TL_WRITE), kGranted);
  w.release();
}

TEST(ThrLockAbort, AbortForOneThread) {
  Table t;
  Actor a("a", {&t.lock}), r("r", {&t.lock}), w("w", {&t.lock});
  ASSERT_EQ(a.request(TL_WRITE), kGranted);
  ASSERT_EQ(r.request(TL_READ), kWaits);
  ASSERT_EQ(w.request(TL_WRITE), kWaits);
  thr_abort_locks_for_thread(&t.lock, r.self());
  EXPECT_EQ(r.finished(), kRefused);
  expect_queues_ok(t.lock);
  EXPECT_FALSE(queue_holds(t.lock.read_wait, &r.data()));
  EXPECT_TRUE(w.still_waiting());
  EXPECT_EQ(a.data().type, TL_WRITE);
  a.release();
  EXPECT_EQ(w.finished(), kGranted);
  w.release();
}

// Stops a waiting thread the way another thread does: sets its abort flag
// and wakes it through the wait mutex and condition it published.
// It must have published the lock's mutex and its own suspend condition.
void abort_wait(Actor& actor, thr_lock_info& lock) {
  wz_thread_var* var = actor.var();
  var->abort = 1;
  pthread_mutex_lock(&var->mutex);
  pthread_mutex_t* mutex = var->current_mutex;
  pthread_cond_t* cond = var->current_cond;
  pthread_mutex_unlock(&var->mutex);
  ASSERT_EQ(mutex, &lock.mutex);
  ASSERT_EQ(cond, &var->suspend);
  pthread_mutex_lock(mutex);
  pthread_cond_broadcast(cond);
  pthread_mutex_unlock(mutex);
}

TEST(ThrLockAbort, RequestsBehindALeavingWaiterGoOn) {
  // A reader holds the table; a writer waits for it and a reader and a
  // write-allow-read request queue behind that writer.  When the writer
  // leaves its wait, nothing keeps the other two waiting any more: a reader
  // still holding the table is no reason (that is how a cycle through the
  // writer is broken).
  for (bool by_flag : {false, true}) {
    SCOPED_TRACE(by_flag ? "thread's abort flag" : "abort for its thread");
    Table t;
    Actor a("a", {&t.lock}), w("w", {&t.lock}), r("r", {&t.lock}), x("x", {&t.lock});
    ASSERT_EQ(a.request(TL_READ), kGranted);
    ASSERT_EQ(w.request(TL_WRITE), kWaits);
    ASSERT_EQ(r.request(TL_READ), kWaits);
    ASSERT_EQ(x.request(TL_WRITE_ALLOW_READ), kWaits);
    if (by_flag) {
      abort_wait(w, t.lock);
    } else {
      thr_abort_locks_for_thread(&t.lock, w.self());
    }
    EXPECT_EQ(w.finished(), kRefused);
    w.var()->abort = 0;
    EXPECT_EQ(x.outcome(), kGranted);
    EXPECT_EQ(r.outcome(), kGranted);
    expect_queues_ok(t.lock);
    EXPECT_EQ(t.lock.write_wait.head, nullptr);
    EXPECT_EQ(t.lock.read_wait.head, nullptr);
    for (Actor* actor : {&a, &r, &x}) actor->release();
  }
}

TEST(ThrLockAbort, ThreadAbortFlagEndsAWait) {
  Table t;
  Actor a("a", {&t.lock}), b("b", {&t.lock});
  ASSERT_EQ(a.request(TL_WRITE), kGranted);
  ASSERT_EQ(b.request(TL_WRITE), kWaits);
  abort_wait(b, t.lock);
  wz_thread_var* var = b.var();
  EXPECT_EQ(b.finished(), kRefused);
  EXPECT_EQ(t.lock.write_wait.head, nullptr);
  expect_queues_ok(t.lock);
  pthread_mutex_lock(&var->mutex);
  EXPECT_EQ(var->current_mutex, nullptr);
  pthread_mutex_unlock(&var->mutex);
  var->abort = 0;
  a.release();
  EXPECT_EQ(b.request(TL_WRITE), kGranted);
  b.release();
}

// ---------------------------------------------------------------------------
// Several locks at once.

TEST(ThrLockMulti, SortsWritesFirstAndSharesStatus) {
  StatusLog log;
  g_status = &log;
  {
    Table t1(true), t2(true);
    Actor a("a", {});
    thr_lock_data r1, w1, r2, rr2;
    std::vector<thr_lock_data*> requests = {&r1, &r2, &w1, &rr2};
    a.post([&] {
      thr_lock_data_init(&t1.lock, &r1, const_cast<char*>("r1"));
      thr_lock_data_init(&t1.lock, &w1, const_cast<char*>("w1"));
      thr_lock_data_init(&t2.lock, &r2, const_cast<char*>("r2"));
      thr_lock_data_init(&t2.lock, &rr2, const_cast<char*>("rr2"));
      r1.type = TL_READ;
      w1.type = TL_WRITE;
      r2.type = TL_READ;
      rr2.type = TL_READ_NO_INSERT;
      return thr_multi_lock(requests.data(), 4);
    });
    EXPECT_EQ(a.outcome(), 0);
    // Grouped by lock address, the higher type first on one lock.
    thr_lock_data* first_lock = &t1.lock < &t2.lock ? &w1 : &rr2;
    EXPECT_EQ(requests[0], first_lock);
    EXPECT_EQ(requests[0]->lock, requests[1]->lock);
    EXPECT_EQ(requests[2]->lock, requests[3]->lock);
    EXPECT_EQ(requests[&t1.lock < &t2.lock ? 1 : 3], &r1);
    EXPECT_EQ(requests[&t1.lock < &t2.lock ? 2 : 0], &rr2);
    {
      std::lock_guard<std::mutex> g(log.m);
      std::vector<std::string> copies;
      for (const std::string& c : log.calls)
        if (c.rfind("copy", 0) == 0) copies.push_back(c);
      // The read after the write takes the write's status; the two reads of
      // the other table share the first one's.
      // The walk goes from the last request backwards.
      std::vector<std::string> expected = {"copy r1<w1", "copy r2<rr2"};
      if (&t1.lock < &t2.lock) std::swap(expected[0], expected[1]);
      EXPECT_EQ(copies, expected);
    }
    a.post([&] {
      thr_multi_unlock(requests.data(), 4);
      return 0;
    });
    EXPECT_EQ(a.outcome(), 0);
    EXPECT_EQ(t1.lock.write.head, nullptr);
    EXPECT_EQ(t1.lock.read.head, nullptr);
    EXPECT_EQ(t2.lock.read.head, nullptr);
  }
  g_status = nullptr;
}

TEST(ThrLockMulti, EarlierWriteTakesTheLaterWritesStatus) {
  StatusLog log;
  g_status = &log;
  {
    Table t(true);
    Actor a("a", {});
    thr_lock_data allow_write, write;
    std::vector<thr_lock_data*> requests = {&allow_write, &write};
    a.post([&] {
      thr_lock_data_init(&t.lock, &allow_write, const_cast<char*>("allow_write"));
      thr_lock_data_init(&t.lock, &write, const_cast<char*>("write"));
      allow_write.type = TL_WRITE_ALLOW_WRITE;
      write.type = TL_WRITE;
      return thr_multi_lock(requests.data(), 2);
    });
    EXPECT_EQ(a.outcome(), 0);
    EXPECT_EQ(requests[0], &write);  // the higher type first
    {
      std::lock_guard<std::mutex> g(log.m);
      EXPECT_EQ(log.calls, (std::vector<std::string>{"get write", "get allow_write", "copy write<allow_write"}));
    }
    a.post([&] {
      thr_multi_unlock(requests.data(), 2);
      return 0;
    });
    EXPECT_EQ(a.outcome(), 0);
  }
  g_status = nullptr;
}

TEST(ThrLockMulti, RefusalReleasesWhatWasTaken) {
  Table t1, t2;
  Actor holder("holder", {&t1.lock, &t2.lock}), a("a", {});
  ASSERT_EQ(holder.request(TL_WRITE, 0), kGranted);
  ASSERT_EQ(holder.request(TL_WRITE, 1), kGranted);
  thr_abort_locks(&t1.lock);
  thr_abort_locks(&t2.lock);
  holder.unlock(&t1.lock < &t2.lock ? 0 : 1);  // the first lock in order is free again
  ASSERT_EQ(holder.outcome(), 0);
  thr_lock_data d1, d2;
  std::vector<thr_lock_data*> requests = {&d1, &d2};
  a.post([&] {
    thr_lock_data_init(&t1.lock, &d1, nullptr);
    thr_lock_data_init(&t2.lock, &d2, nullptr);
    d1.type = d2.type = TL_READ;
    return thr_multi_lock(requests.data(), 2);
  });
  EXPECT_EQ(a.outcome(), 1);
  EXPECT_EQ(d1.type, TL_UNLOCK);
  EXPECT_EQ(d2.type, TL_UNLOCK);
  EXPECT_EQ(t1.lock.read.head, nullptr);
  EXPECT_EQ(t2.lock.read.head, nullptr);
  holder.release(&t1.lock < &t2.lock ? 1 : 0);
}

TEST(ThrLockMulti, OppositeOrdersDoNotDeadlock) {
  Table t1, t2;
  constexpr int kRounds = 200;
  auto worker = [&](bool reversed) {
    wz_thread_init();
    thr_lock_data d1, d2;
    thr_lock_data_init(&t1.lock, &d1, nullptr);
    thr_lock_data_init(&t2.lock, &d2, nullptr);
    for (int i = 0; i < kRounds; i++) {
      std::vector<thr_lock_data*> requests = reversed ? std::vector{&d2, &d1} : std::vector{&d1, &d2};
      d1.type = d2.type = TL_WRITE;
      EXPECT_EQ(thr_multi_lock(requests.data(), 2), 0);
      thr_multi_unlock(requests.data(), 2);
    }
    wz_thread_end();
  };
  std::thread a(worker, false), b(worker, true), c(worker, true);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(t1.lock.write.head, nullptr);
  EXPECT_EQ(t2.lock.write_wait.head, nullptr);
}

// ---------------------------------------------------------------------------
// The list of locks and the print-out.

std::string hex(const void* p) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%lx", reinterpret_cast<unsigned long>(p));
  return buf;
}

TEST(ThrLockPrint, ListsQueuesAndTheirFaults) {
  Table older;
  Table t;
  Actor a("a", {&t.lock}), b("b", {&t.lock});
  ASSERT_EQ(a.request(TL_WRITE), kGranted);
  ASSERT_EQ(b.request(TL_READ_NO_INSERT), kWaits);
  ASSERT_EQ(thr_lock_thread_list->data, &t.lock);  // newest first
  std::string entry_a = hex(&a.data()) + " (" + std::to_string(a.data().owner_id) + ":10); ";
  std::string entry_b = hex(&b.data()) + " (" + std::to_string(b.data().owner_id) + ":4); ";
  {
    wz_test::CaptureFd out(1);
    thr_print_locks();
    EXPECT_EQ(out.finish(), "Current locks:\n"
                            "lock: " + hex(&t.lock) + ": write read_wait\n"
                            "write     : " + entry_a + "\n"
                            "read_wait : " + entry_b + "\n"
                            "\n"
                            "lock: " + hex(&older.lock) + ":\n"
                            "\n");
  }
  a.release();
  EXPECT_EQ(b.finished(), kGranted);
  b.release();

  // A queue with waiters and nothing granted, and broken links, are flagged.
  thr_lock_data fake{};
  fake.type = TL_READ;
  pthread_mutex_lock(&older.lock.mutex);
  older.lock.read_wait.head = &fake;
  fake.prev = nullptr;  // should be &read_wait.head
  pthread_mutex_unlock(&older.lock.mutex);
  {
    wz_test::CaptureFd out(1);
    thr_print_locks();
    std::string text = out.finish();
    EXPECT_NE(text.find("lock: " + hex(&older.lock) + ": WARNING:  read_wait\n"), std::string::npos) << text;
    EXPECT_NE(text.find("read_wait : " + hex(&fake) + " (0:1); \nWarning: prev didn't point at previous lock\n\n"
                        "Warning: last didn't point at last lock\n"),
              std::string::npos)
        << text;
  }
  pthread_mutex_lock(&older.lock.mutex);
  older.lock.read_wait.head = nullptr;
  pthread_mutex_unlock(&older.lock.mutex);
}

TEST(ThrLockPrint, LongQueueShowsItsFirstHundredWithoutFalseWarnings) {
  constexpr size_t kRequests = 101;
  Table t;
  Actor a("a", std::vector<thr_lock_info*>(kRequests, &t.lock));
  for (size_t slot = 0; slot < kRequests; slot++) ASSERT_EQ(a.request(TL_READ, slot), kGranted);
  std::string text;
  {
    wz_test::CaptureFd out(1);
    thr_print_locks();
    text = out.finish();
  }
  std::string entries;
  for (size_t slot = 0; slot < 100; slot++)
    entries += hex(&a.data(slot)) + " (" + std::to_string(a.data(slot).owner_id) + ":1); ";
  EXPECT_NE(text.find("lock: " + hex(&t.lock) + ": read\nread      : " + entries + "\n\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("Warning"), std::string::npos) << text;
  for (size_t slot = 0; slot < kRequests; slot++) a.release(slot);
}

TEST(ThrLockPrint, DeleteUnlinksFromTheList) {
  auto count = [] {
    pthread_mutex_lock(&THR_LOCK_lock);
    int n = 0;
    for (wz_list* node = thr_lock_thread_list; node; node = node->next) n++;
    pthread_mutex_unlock(&THR_LOCK_lock);
    return n;
  };
  int before = count();
  {
    Table t1, t2, t3;
    EXPECT_EQ(count(), before + 3);
    thr_lock_delete(&t2.lock);
    EXPECT_EQ(count(), before + 2);
    for (wz_list* node = thr_lock_thread_list; node; node = node->next) EXPECT_NE(node->data, &t2.lock);
    thr_lock_init(&t2.lock);  // so that its destructor has something to delete
  }
  EXPECT_EQ(count(), before);
}

}  // namespace
