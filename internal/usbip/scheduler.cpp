#include "internal/usbip/scheduler.h"


#ifdef _WIN32
#include <windows.h>
#include <timeapi.h>

// The wait behind SleepConditionVariableSRW, with its timeout in 100 ns
// units instead of whole milliseconds: rounding each wait up to the next
// millisecond would make the completions late by half a millisecond on
// average.
extern "C" NTSYSAPI LONG NTAPI RtlSleepConditionVariableSRW(PCONDITION_VARIABLE condition, PSRWLOCK lock,
                                                           const LARGE_INTEGER* timeout, ULONG flags);
#endif

namespace usbip {
namespace {

#ifdef _WIN32
// Windows rounds timed waits up to its timer tick, 15.6 ms by default; the
// transfers complete one millisecond per packet, so ask for 1 ms while a
// scheduler runs.
struct TimerResolution {
  TimerResolution() { timeBeginPeriod(1); }
  ~TimerResolution() { timeEndPeriod(1); }
};
#else
struct TimerResolution {};
#endif

}  // namespace

#ifdef _WIN32
void schedulerLock::lock() { AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_)); }
void schedulerLock::unlock() { ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_)); }
void schedulerLock::wait() {
  SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&cond_), reinterpret_cast<PSRWLOCK>(&srw_),
                            INFINITE, 0);
}
void schedulerLock::waitUntil(Clock::time_point at) {
  using hundredNanoseconds = std::chrono::duration<long long, std::ratio<1, 10'000'000>>;
  const auto left = std::chrono::ceil<hundredNanoseconds>(at - Clock::now()).count();
  if (left <= 0) return;
  LARGE_INTEGER relative;
  relative.QuadPart = -left;  // negative: relative to now
  RtlSleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&cond_), reinterpret_cast<PSRWLOCK>(&srw_),
                               &relative, 0);
}
void schedulerLock::notify() { WakeConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&cond_)); }
#else
void schedulerLock::lock() { mu_.lock(); }
void schedulerLock::unlock() { mu_.unlock(); }
void schedulerLock::wait() {
  std::unique_lock lock(mu_, std::adopt_lock);
  cond_.wait(lock);
  lock.release();
}
void schedulerLock::waitUntil(Clock::time_point at) {
  std::unique_lock lock(mu_, std::adopt_lock);
  cond_.wait_until(lock, at);
  lock.release();
}
void schedulerLock::notify() { cond_.notify_one(); }
#endif

TimerScheduler::TimerScheduler() : thread_([this] { run(); }) {}

TimerScheduler::~TimerScheduler() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  mu_.notify();
  thread_.join();
}

TimerScheduler::Wait TimerScheduler::waitUntil(StopToken x, Clock::time_point at) {
  return Wait(*this, std::move(x), at);
}

void TimerScheduler::run() {
  [[maybe_unused]] TimerResolution resolution;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!due_.empty()) {
      auto h = due_.back();
      due_.pop_back();
      lock.unlock();
      h.resume();
      lock.lock();
      continue;
    }
    if (timers_.empty()) {
      if (stopping_) return;
      mu_.wait();
      continue;
    }
    auto first = timers_.begin();
    if (const auto next = first->first; next > Clock::now()) {
      mu_.waitUntil(next);  // a copy: the entry may go while we wait
      continue;
    }
    Wait* wait = first->second;
    timers_.erase(first);
    wait->state_ = Wait::State::Done;
    due_.push_back(wait->handle_);
  }
}

void TimerScheduler::cancel(Wait& wait) {
  {
    std::lock_guard lock(mu_);
    if (wait.state_ == Wait::State::Done) return;
    wait.cancelled_ = true;
    if (wait.state_ == Wait::State::Registering) return;  // await_suspend sees it
    timers_.erase(wait.timer_);
    wait.state_ = Wait::State::Done;
    due_.push_back(wait.handle_);
  }
  mu_.notify();
}

void TimerScheduler::OnCancel::operator()() const { wait->scheduler_.cancel(*wait); }

bool TimerScheduler::Wait::await_suspend(std::coroutine_handle<> h) {
  handle_ = h;
  // Runs OnCancel at once when x has already been raised.
  onCancel_.emplace(x_, OnCancel{this});
  std::lock_guard lock(scheduler_.mu_);
  if (cancelled_) {
    state_ = State::Done;
    return false;
  }
  timer_ = scheduler_.timers_.emplace(at_, this);
  state_ = State::Waiting;
  if (timer_ == scheduler_.timers_.begin()) scheduler_.mu_.notify();
  // Once the lock is released the coroutine may run on the scheduler's
  // thread: nothing of this awaiter may be touched after that.
  return true;
}

std::string TimerScheduler::Wait::await_resume() {
  if (!onCancel_) return {};  // never suspended
  onCancel_.reset();  // waits for a cancellation running on another thread
  return cancelled_ ? kCancelled : std::string();
}

}  // namespace usbip
