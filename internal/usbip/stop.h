#pragma once

// Cancellation for the server's tree (service stop -> server -> URB phase ->
// transfer), shaped like std::stop_source, std::stop_token and
// std::stop_callback. Our own because the MinGW runtime's stop_callback can
// hang for good when it is destroyed just after another thread ran it: its
// wait for that run to finish goes through a lost-wake-up-prone fallback.

#include <atomic>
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

}  // namespace usbip
