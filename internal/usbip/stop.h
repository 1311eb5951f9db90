#pragma once

// Cancellation for the service's tree (service stop -> server -> URB phase
// -> transfer), shaped like std::stop_source, std::stop_token and
// std::stop_callback. Our own because the MinGW runtime's stop_callback can
// hang for good when it is destroyed just after another thread ran it: its
// wait for that run to finish goes through a lost-wake-up-prone fallback.
// Beside it, a one-shot signal whose waits a stop can end.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace usbip {

class stopCallbackBase;

// Shared by a source, its tokens and its callbacks.
class stopState {
 public:
  bool requestStop();
  bool stopRequested() const;
  // False when stop was already requested: the caller then runs the callback.
  bool add(stopCallbackBase& cb);
  // Returns once cb is neither registered nor running on another thread.
  void remove(stopCallbackBase& cb);

 private:
  mutable std::mutex mu_;
  std::condition_variable ran_;            // a callback finished running
  std::atomic<bool> stopped_{false};       // written under mu_
  stopCallbackBase* head_ = nullptr;       // guarded by mu_
  stopCallbackBase* running_ = nullptr;    // guarded by mu_
};

class stopCallbackBase {
 public:
  virtual void invoke() = 0;

 protected:
  ~stopCallbackBase() = default;

 private:
  friend class stopState;
  stopCallbackBase* prev_ = nullptr;
  stopCallbackBase* next_ = nullptr;
  bool listed_ = false;
};

class StopToken {
 public:
  StopToken() = default;
  bool StopRequested() const { return state_ && state_->stopRequested(); }

 private:
  friend class StopSource;
  template <class F>
  friend class StopCallback;
  explicit StopToken(std::shared_ptr<stopState> s) : state_(std::move(s)) {}
  std::shared_ptr<stopState> state_;
};

class StopSource {
 public:
  StopSource() : state_(std::make_shared<stopState>()) {}
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;

  // Runs every registered callback, on this thread, the first time only.
  bool RequestStop() { return state_->requestStop(); }
  bool StopRequested() const { return state_->stopRequested(); }
  StopToken Token() const { return StopToken(state_); }

 private:
  std::shared_ptr<stopState> state_;
};

// Runs f once when the token's stop is requested (at once when it already
// was). The destructor waits for a run on another thread to finish, so f
// must not destroy its own callback.
template <class F>
class StopCallback final : private stopCallbackBase {
 public:
  StopCallback(StopToken token, F f) : state_(std::move(token.state_)), f_(std::move(f)) {
    if (state_ && !state_->add(*this)) f_();
  }
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;
  ~StopCallback() {
    if (state_) state_->remove(*this);
  }

 private:
  void invoke() override { f_(); }
  std::shared_ptr<stopState> state_;
  F f_;
};

// A callback that requests stop on a derived source: the link of a child
// cancellation to its parent's.
struct raiseStop {
  StopSource* source;
  void operator()() const { source->RequestStop(); }
};

// A cancellation derived from a parent: stopped with it, or on its own.
class StopScope {
 public:
  explicit StopScope(StopToken parent) : link_(std::move(parent), raiseStop{&source_}) {}
  StopToken Token() const { return source_.Token(); }
  void Cancel() { source_.RequestStop(); }
  bool Cancelled() const { return source_.StopRequested(); }

 private:
  StopSource source_;  // before link_
  StopCallback<raiseStop> link_;
};

// Wakes every waiter of a condition variable once stop is requested. It
// takes the waiters' mutex, so that no waiter can miss the wake-up between
// its last look at the stop and its wait.
struct notifyWaiters {
  std::mutex* mu;
  std::condition_variable* cond;
  void operator()() const {
    std::lock_guard lock(*mu);
    cond->notify_all();
  }
};

// Runs wait() with lock held while a wake-up of cond is registered with
// stop. The wake-up takes the mutex, so it is registered and removed without
// it: it can then run at once when stop was requested already, and its
// removal never waits for a run that waits for the mutex.
template <class Wait>
bool waitWakingOnStop(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, const StopToken& stop,
                      Wait wait) {
  bool result = false;
  lock.unlock();
  {
    StopCallback wake(stop, notifyWaiters{lock.mutex(), &cond});
    lock.lock();
    result = wait();
    lock.unlock();
  }
  lock.lock();
  return result;
}

// Waits on cond with lock (held on entry and on return) until done() holds
// or stop is requested; returns done().
template <class Done>
bool WaitOrStop(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, const StopToken& stop,
                Done done) {
  return waitWakingOnStop(cond, lock, stop, [&] {
    cond.wait(lock, [&] { return done() || stop.StopRequested(); });
    return done();
  });
}

// The same, giving up at deadline too.
template <class Done>
bool WaitUntilOrStop(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, const StopToken& stop,
                     std::chrono::steady_clock::time_point deadline, Done done) {
  return waitWakingOnStop(cond, lock, stop, [&] {
    cond.wait_until(lock, deadline, [&] { return done() || stop.StopRequested(); });
    return done();
  });
}

// A one-shot signal: raised once, never lowered.
class Signal {
 public:
  void Raise();
  bool Raised() const;
  // True when raised within the timeout.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  // True when raised; false when stop came first.
  bool Wait(StopToken stop) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool raised_ = false;  // guarded by mu_
};

}  // namespace usbip
