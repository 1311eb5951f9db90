#pragma once

// The state of one URB phase and the helpers of its transfers.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "internal/usbip/protocol.h"
#include "internal/usbip/scheduler.h"
#include "internal/usbip/socket.h"
#include "internal/usbip/stop.h"
#include "internal/usbip/stream.h"

namespace usbip {

inline constexpr std::size_t kMaxPending = 128;
inline constexpr auto kMaxIsoDuration = std::chrono::milliseconds(250);
inline constexpr auto kIsoPacketDuration = std::chrono::milliseconds(1);
// The endpoints the device streams on: the speaker takes OUT transfers, the
// microphone gives IN transfers.
inline constexpr std::uint32_t kSpeakerEndpoint = 1;
inline constexpr std::uint32_t kMicrophoneEndpoint = 2;

// True for the speaker's OUT and the microphone's IN transfers; the device
// refuses every other non-control transfer at once.
bool streamed(std::uint32_t endpoint, std::uint32_t direction);

// One isochronous SUBMIT as its worker and the pending table see it.
struct transfer {
  explicit transfer(StopToken phase) : link(std::move(phase), raiseStop{&cancel}) {}
  transfer(const transfer&) = delete;

  StopSource cancel;  // the transfer's cancellation
  bool finished = false;    // guarded by connectionState::mu; its reply has been sent

 private:
  StopCallback<raiseStop> link;  // the URB phase's cancellation raises ours
};

// Counts running workers; wait returns once none runs.
class waitGroup {
 public:
  void add();
  void done();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;  // guarded by mu_
};

struct connectionState {
  explicit connectionState(Writer& w) : writer(w) {}
  // Replies go to connection, each within replyTimeout: a host that stops
  // reading must not hold the phase, its workers and the import for good.
  // A reply that does not leave in time closes the connection, which ends
  // the phase.
  connectionState(Socket& connection, Clock::duration replyTimeout)
      : writer(connection), connection(&connection), replyTimeout(replyTimeout) {}

  // The completion time of a transfer of packets on endpoint, starting when
  // the endpoint's previous transfer completes or at now, whichever is later.
  Clock::time_point reserveIsoCompletion(std::uint32_t endpoint, std::uint32_t packets, Clock::time_point now);
  // The completion time of an isochronous request: reserved on its
  // endpoint's schedule when the device streams it, zero when the device
  // refuses it. A refused request reserves nothing, so that a peer's bad
  // requests neither delay the good ones nor grow isoNext.
  Clock::time_point scheduleIso(const SubmitRequest& request, Clock::time_point now);

  std::string writeSubmit(std::int32_t status, std::uint32_t actualLength, std::span<const std::uint8_t> data,
                          std::uint32_t errorCount, const SubmitRequest& request,
                          std::span<const IsoPacket> packets);
  std::string writeUnlink(const BasicHeader& unlink, std::int32_t status);
  // Writes a reply that is already encoded.
  std::string writeEncoded(std::span<const std::uint8_t> message);
  // Runs write, which writes one reply, under writeMu and within the time limit.
  template <class Write>
  std::string reply(Write write);

  // A transfer that reuses the sequence number of a pending one cancels it.
  void addPending(std::uint32_t sequence, std::shared_ptr<transfer> t);
  // Drops the entry of sequence when it is still t's, and marks t finished.
  void removePending(std::uint32_t sequence, transfer& t);
  // Cancels the pending transfer of sequence; null when there is none.
  std::shared_ptr<transfer> cancelPending(std::uint32_t sequence);
  // Returns once t's worker has sent its reply and left the table.
  void waitFinished(const transfer& t);
  void cancelAll();
  std::size_t pendingCount();

  Writer& writer;
  Socket* const connection = nullptr;  // the writer, when replies have a time limit
  const Clock::duration replyTimeout{};
  std::mutex writeMu;  // held while one reply is written
  std::mutex mu;       // guards pending, isoNext and the transfers' finished
  std::condition_variable transferEnded;  // a transfer became finished
  std::unordered_map<std::uint32_t, std::shared_ptr<transfer>> pending;
  std::unordered_map<std::uint32_t, Clock::time_point> isoNext;
  waitGroup wg;
  // Last, so that its thread has stopped before the rest is destroyed.
  TimerScheduler scheduler;
};

// co_await: "" at time at (at once when at is zero or has passed), or
// kCancelled as soon as x is raised before it.
inline TimerScheduler::Wait waitIsoCompletion(TimerScheduler& scheduler, StopToken x, Clock::time_point at) {
  return scheduler.waitUntil(std::move(x), at);
}

// Every packet gets actual length 0 and status; returns the packet count.
std::uint32_t markIsoError(std::span<IsoPacket> packets, std::int32_t status);
// Spreads n bytes over the packets in order, each up to its length.
void markIsoPackets(std::span<IsoPacket> packets, std::int64_t n);
// The byte count of an IN reply.
std::uint32_t responsePayloadLength(const SubmitRequest& request, std::span<const IsoPacket> packets);
std::string describeSetup(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                          std::uint16_t wIndex, std::uint16_t wLength);
const char* directionName(std::uint32_t direction);
std::string packetCountName(std::uint32_t count);

}  // namespace usbip
