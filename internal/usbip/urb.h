#pragma once

// The URB phase of one imported connection, run by that connection's thread
// as one event loop.
//
// What the host sends is kept in the connection's buffer as it arrives, and
// a command is handled once it is whole: one that arrives in pieces holds
// back only the commands after it, never a transfer's completion. Control
// transfers, transfers that are not isochronous and transfers the device
// refuses are answered as soon as they are handled. The isochronous
// transfers of the speaker (endpoint 1, OUT) and the microphone (endpoint 2,
// IN) wait in `pending` for their completion times, one millisecond per
// packet on each endpoint, which is the device's clock for the host's audio
// stack. A round of the loop reads what has arrived when a read is due,
// handles every whole command and then completes every transfer that is due,
// in order: one wake-up serves both. With none waiting, it waits for the
// host's next bytes. An UNLINK, or an isochronous SUBMIT that reuses a
// pending sequence number (served or refused), ends the older transfer: -104
// while it waits, its normal reply first when its time has come.
//
// Commands wait at most kReadInterval to be read, and a host that says
// nothing never wakes the loop: it wakes for a completion time, for the
// host's bytes or for a read it owes. An endpoint that is idle, or whose
// schedule runs out before the next read, waits for the host's next
// transfer, which starts or continues its schedule when it is read: while
// one does, arriving bytes are read as soon as the loop notices them. While
// both schedules are ahead, a transfer completes at the same time however
// late it is read before then, and
// - while the next completion is further off than the read interval, the
//   loop listens: the host's bytes wake it. Bytes that come within an
//   interval of the last read are owed a read at its end, so that a host
//   that sends all the time wakes the loop at most once an interval;
// - while completions come sooner, bytes do not wake it: a read is owed an
//   interval after the loop last read or listened, and taken at the last
//   wake-up of a completion before then;
// - a host that answers each reply with its next transfer sends the answers
//   one by one; while it does, a read is owed an interval after the replies,
//   and one wake-up reads them together.
//
// The server's stop reaches the loop by closing the connection, which wakes
// both of its waits. A command that never arrives whole ends that way too,
// or with the host's close; the loop never waits for it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <unordered_map>

#include "internal/uac1/device.h"
#include "internal/usbip/protocol.h"
#include "internal/usbip/socket.h"
#include "internal/usbip/stream.h"

namespace usbip {

class Logger;

inline constexpr std::size_t kMaxPending = 128;
inline constexpr auto kMaxIsoDuration = std::chrono::milliseconds(250);
inline constexpr auto kIsoPacketDuration = std::chrono::milliseconds(1);
// The endpoints the device streams on: the speaker takes OUT transfers, the
// microphone gives IN transfers.
inline constexpr std::uint32_t kSpeakerEndpoint = 1;
inline constexpr std::uint32_t kMicrophoneEndpoint = 2;
// Commands handled in one round at most, so that a host that never stops
// sending cannot hold the due transfers back; an honest host has no more
// than its pending transfers and their UNLINKs in flight.
inline constexpr std::size_t kMaxCommandsPerRound = 2 * kMaxPending;
// How long arrived commands may wait for their read.
inline constexpr auto kReadInterval = std::chrono::milliseconds(4);

// True for the speaker's OUT and the microphone's IN transfers; the device
// refuses every other non-control transfer at once.
bool streamed(std::uint32_t endpoint, std::uint32_t direction);

// The completion times of the streamed endpoints' transfers: back to back on
// each endpoint, restarting from now when the host has fallen behind.
struct isoSchedule {
  Clock::time_point reserveIsoCompletion(std::uint32_t endpoint, std::uint32_t packets, Clock::time_point now);
  // The completion time of an isochronous request, or zero when the device
  // refuses it. A refused request reserves nothing, so that a host's bad
  // requests neither delay the good ones nor grow isoNext.
  Clock::time_point scheduleIso(const SubmitRequest& request, Clock::time_point now);

  // True when the streamed endpoint has transfers scheduled beyond at.
  bool busyUntil(std::uint32_t endpoint, Clock::time_point at) const;

  std::unordered_map<std::uint32_t, Clock::time_point> isoNext;
};

class connectionState {
 public:
  // Replies go to connection, each within replyTimeout: a host that stops
  // reading must not hold the phase and the import for good. A reply that
  // does not leave in time closes the connection, which ends the phase.
  connectionState(BufferedReader& reader, Socket& connection, uac1::Device& device, Logger& logger,
                  std::atomic<std::uint64_t>& urbCount, Clock::duration replyTimeout);
  connectionState(const connectionState&) = delete;
  connectionState& operator=(const connectionState&) = delete;

  // Runs the phase until the host goes away, sends what cannot be served or
  // the connection is closed; then answers every pending transfer with -104.
  void handleURBs();

 private:
  // An isochronous transfer waiting for its completion time. The speaker's
  // samples have entered the device already; taken says how many bytes.
  struct transfer {
    parsedSubmit submit;
    std::uint32_t taken = 0;
  };
  using pendingTable = std::multimap<Clock::time_point, transfer>;  // by completeAt, then arrival

  // One turn of the loop: the commands that have arrived whole, then the
  // transfers that are due, then a wait for what comes next. False when the
  // phase ends.
  bool serveRound();
  // Waits for the next completion, the read that is owed or the host's
  // bytes, and reads what has arrived when its time has come.
  void waitAndRead();
  // Waits for the host's bytes until the next completion; bytes that come
  // within an interval of the last read are owed a read at its end, unless
  // a schedule waits for them.
  void listen(Clock::time_point nextCompletion);
  // True when a round that woke before the owed read takes it now.
  bool readWorthNow() const;
  // True when an endpoint is idle or its schedule runs out by readAt: what
  // arrives may start or continue it.
  bool scheduleWaitsForRead(Clock::time_point readAt) const;
  void readArrived();
  // Keeps what a read tells of the host; came: it brought bytes or the end.
  void noteRead(bool came);
  // Gives a command that has partly arrived room to arrive whole.
  void makeRoomForCommand();
  bool handleArrivedCommands();
  // True when the next command is handled without waiting: it has arrived
  // whole, or the stream has ended.
  bool commandArrived() const;
  // How much of the next command must arrive before it is handled; 0 while
  // too little has arrived to tell.
  std::size_t nextCommandSize() const;
  bool handleCommand();
  bool handleSubmit(const BasicHeader& header);
  bool handleUnlink(const BasicHeader& header);
  void startIsochronous(parsedSubmit submit);
  void completeDue();
  // After replies, the host's answers to them are owed a read while it
  // answers.
  void awaitAnswers();
  void cancelAll();
  // Ends the pending transfer with that sequence number; false when none is.
  bool endPending(std::uint32_t sequence);

  // Serves a transfer that does not wait: the error of writing its reply.
  std::string processSubmit(parsedSubmit& submit);
  // Gives the speaker's samples to the device and marks the packets.
  std::uint32_t takeSpeakerSamples(parsedSubmit& submit);
  std::string replySpeaker(const parsedSubmit& submit, std::uint32_t taken);
  // Reads the microphone's samples into the reply as it is sent.
  std::string replyMicrophone(parsedSubmit& submit);
  // Sends a due transfer's reply.
  void complete(transfer& t);
  // Ends a transfer taken out of pending before the loop completed it.
  void answerEarly(transfer& t);
  std::string cancel(transfer& t);
  void traceSubmit(const parsedSubmit& submit);

  std::string writeSubmit(std::int32_t status, std::uint32_t actualLength, std::span<const std::uint8_t> data,
                          std::uint32_t errorCount, const SubmitRequest& request,
                          std::span<const IsoPacket> packets);
  std::string writeUnlink(const BasicHeader& unlink, std::int32_t status);
  // Writes a reply that is already encoded.
  std::string writeEncoded(std::span<const std::uint8_t> message);
  template <class Write>
  std::string withinReplyTimeout(Write write);
  void log(const char* format, ...);

  BufferedReader& reader_;
  Socket& connection_;
  uac1::Device& device_;
  Logger& logger_;
  std::atomic<std::uint64_t>& urbCount_;  // the server's, over all its connections
  const Clock::duration replyTimeout_;
  isoSchedule schedule_;
  pendingTable pending_;  // at most kMaxPending
  Clock::time_point lastRead_{};
  // When the loop reads next, whatever else comes first; zero while no read
  // is owed and the loop may listen.
  Clock::time_point readBy_{};
  Clock::time_point lastReplies_{};  // of the last round that completed transfers
  // When the answers to the last replies are read; zero while none are awaited.
  Clock::time_point answersDue_{};
  bool hostAnswers_ = false;  // the host answered the last replies it was sent
};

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
