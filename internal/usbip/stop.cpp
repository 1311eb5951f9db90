/*
 * Implements stopState as a mutex-guarded doubly linked list of callbacks plus the one now
 * running, and Signal as a flag with a condition variable. Callbacks run with the mutex released,
 * and remove waits until its callback is no longer running, so a destroyed callback is never
 * invoked.
 */
#include "internal/usbip/stop.h"

namespace usbip {

bool stopState::requestStop() {
  std::unique_lock lock(mu_);
  if (stopped_) return false;
  stopped_ = true;
  while (head_ != nullptr) {
    stopCallbackBase* cb = head_;
    head_ = cb->next_;
    if (head_) head_->prev_ = nullptr;
    cb->listed_ = false;
    running_ = cb;
    // Dropping the lock during invoke lets a callback take other locks, while running_ lets remove
    // on another thread wait for this run to end.
    lock.unlock();
    cb->invoke();
    lock.lock();
    running_ = nullptr;
    ran_.notify_all();
  }
  return true;
}

bool stopState::stopRequested() const { return stopped_; }

bool stopState::add(stopCallbackBase& cb) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  cb.next_ = head_;
  cb.prev_ = nullptr;
  if (head_) head_->prev_ = &cb;
  head_ = &cb;
  cb.listed_ = true;
  return true;
}

void stopState::remove(stopCallbackBase& cb) {
  std::unique_lock lock(mu_);
  if (cb.listed_) {
    if (cb.prev_) cb.prev_->next_ = cb.next_;
    else head_ = cb.next_;
    if (cb.next_) cb.next_->prev_ = cb.prev_;
    cb.listed_ = false;
    return;
  }
  // Unlisted means never added, already removed or taken by requestStop; only in the last case can
  // it still be running, and the wait returns at once otherwise.
  ran_.wait(lock, [&] { return running_ != &cb; });
}

void Signal::Raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  changed_.notify_all();
}

bool Signal::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

bool Signal::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return raised_; });
}

bool Signal::Wait(StopToken stop) const {
  std::unique_lock lock(mu_);
  return WaitOrStop(changed_, lock, stop, [&] { return raised_; });
}

}  // namespace usbip
