#pragma once

// Timed tasks for the isochronous transfers of one URB phase. A transfer's
// worker is a coroutine, not a thread: it suspends while it waits for its
// completion time and one scheduler thread resumes it at that time, or at
// once when its cancellation is raised.

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/usbip/stop.h"

namespace usbip {

using Clock = std::chrono::steady_clock;

inline constexpr char kCancelled[] = "transfer cancelled";

// A lazily started coroutine with a result: awaited by another coroutine, or
// run inline with runInline when it never suspends.
template <class T>
class [[nodiscard]] Task {
 public:
  struct promise_type {
    T result{};
    std::coroutine_handle<> continuation;

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Resume {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
          auto next = h.promise().continuation;
          return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
      };
      return Resume{};
    }
    void return_value(T value) { result = std::move(value); }
    void unhandled_exception() noexcept { std::terminate(); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    handle_.promise().continuation = caller;
    return handle_;
  }
  T await_resume() { return std::move(handle_.promise().result); }

  // Runs a task that completes without suspending and returns its result.
  friend T runInline(Task task) {
    task.handle_.resume();
    if (!task.handle_.done()) std::terminate();
    return std::move(task.handle_.promise().result);
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

// A coroutine that starts at once, runs to its end on whichever thread
// resumes it, and frees itself.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

// The scheduler's lock and its wake-up. On Windows an SRW lock with a
// condition variable: their waits stay inside the process, where the MinGW
// runtime's pthread condition variable waits on kernel objects, which costs
// a round trip to the Wine server on every wait and wake-up.
class schedulerLock {
 public:
  schedulerLock() = default;
  schedulerLock(const schedulerLock&) = delete;
  void lock();
  void unlock();
  // With the lock held: releases it until notify() or the time at (or
  // spuriously), then holds it again.
  void waitUntil(Clock::time_point at);
  void wait();
  void notify();

 private:
#ifdef _WIN32
  void* srw_ = nullptr;   // SRWLOCK
  void* cond_ = nullptr;  // CONDITION_VARIABLE
#else
  std::mutex mu_;
  std::condition_variable cond_;
#endif
};

class TimerScheduler {
 public:
  class Wait;

  TimerScheduler();
  TimerScheduler(const TimerScheduler&) = delete;
  TimerScheduler& operator=(const TimerScheduler&) = delete;
  // Every wait must have ended before.
  ~TimerScheduler();

  // co_await waitUntil(x, t): resumes at t with "" or, when x is raised
  // first, at once with kCancelled. A zero t or one not in the future
  // returns "" without suspending.
  Wait waitUntil(StopToken x, Clock::time_point at);

 private:
  struct OnCancel {
    Wait* wait;
    void operator()() const;
  };

  void run();
  void cancel(Wait& wait);

  schedulerLock mu_;
  std::multimap<Clock::time_point, Wait*> timers_;   // guarded by mu_
  std::vector<std::coroutine_handle<>> due_;          // guarded by mu_
  bool stopping_ = false;                             // guarded by mu_
  std::thread thread_;
};

class [[nodiscard]] TimerScheduler::Wait {
 public:
  Wait(TimerScheduler& scheduler, StopToken x, Clock::time_point at)
      : scheduler_(scheduler), x_(std::move(x)), at_(at) {}
  Wait(const Wait&) = delete;

  bool await_ready() const noexcept { return at_ == Clock::time_point{} || at_ <= Clock::now(); }
  bool await_suspend(std::coroutine_handle<> h);
  std::string await_resume();

 private:
  friend class TimerScheduler;
  enum class State { Registering, Waiting, Done };

  TimerScheduler& scheduler_;
  StopToken x_;
  Clock::time_point at_;
  std::coroutine_handle<> handle_;
  // Guarded by the scheduler's mu_.
  State state_ = State::Registering;
  bool cancelled_ = false;
  std::multimap<Clock::time_point, Wait*>::iterator timer_;
  std::optional<StopCallback<OnCancel>> onCancel_;
};

}  // namespace usbip
