#include "internal/usbip/urb.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>
#include <vector>

#include "internal/usbip/logger.h"

namespace usbip {

connectionState::connectionState(BufferedReader& reader, Socket& connection, uac1::Device& device, Logger& logger,
                                 std::atomic<std::uint64_t>& urbCount, Clock::duration replyTimeout)
    : reader_(reader),
      connection_(connection),
      device_(device),
      logger_(logger),
      urbCount_(urbCount),
      replyTimeout_(replyTimeout) {}

void connectionState::handleURBs() {
  while (serveRound()) {
  }
  cancelAll();
}

bool connectionState::serveRound() {
  if (!handleArrivedCommands()) return false;
  completeDue();
  // Whole commands left over wait for no sleep.
  if (!commandArrived()) waitAndRead();
  return true;
}

void connectionState::waitAndRead() {
  // What has arrived beyond a read's room costs no wake-up.
  if (reader_.filledUp()) {
    readArrived();
    return;
  }
  if (pending_.empty()) {
    // Nothing to complete: the host's next bytes are all there is to wait for.
    makeRoomForCommand();
    reader_.fill();
    noteRead(true);
    return;
  }
  const auto next = pending_.begin()->first;
  const auto now = Clock::now();
  if (readBy_ == Clock::time_point{}) {
    // While the host's bytes may start a schedule, they are worth a wake-up
    // unless a completion comes within a packet's time.
    const auto listenBeyond = scheduleWaitsForRead(now + kReadInterval) ? kIsoPacketDuration : kReadInterval;
    if (next - now > listenBeyond) {
      listen(next);
      return;
    }
    // Completions come first: the reads the interval asks for ride on their
    // wake-ups, and arriving bytes need not wake the loop.
    readBy_ = now + kReadInterval;
  }
  // Woken early, the read returns at once: bytes, or why the connection ended.
  if (connection_.sleepUntil(std::min(next, readBy_)) || readWorthNow()) readArrived();
}

void connectionState::listen(Clock::time_point nextCompletion) {
  if (!connection_.sleepUntil(nextCompletion, true)) return;
  const auto intervalEnd = lastRead_ + kReadInterval;
  if (Clock::now() >= intervalEnd || scheduleWaitsForRead(intervalEnd)) {
    readArrived();
    return;
  }
  readBy_ = intervalEnd;
}

bool connectionState::readWorthNow() const {
  const auto now = Clock::now();
  if (now >= readBy_) return true;
  // No completion comes before the owed read: a read now spares a wake-up
  // for that read alone.
  const auto nextCompletion = pending_.upper_bound(now);
  if (nextCompletion == pending_.end() || nextCompletion->first > readBy_) return true;
  return scheduleWaitsForRead(readBy_);
}

bool connectionState::scheduleWaitsForRead(Clock::time_point readAt) const {
  // An idle endpoint's next transfer, once read, starts its schedule; a
  // schedule that runs out before the read needs the transfers that
  // continue it.
  return !schedule_.busyUntil(kSpeakerEndpoint, readAt) || !schedule_.busyUntil(kMicrophoneEndpoint, readAt);
}

void connectionState::readArrived() {
  // One read of what has arrived; what comes later waits for the next one.
  makeRoomForCommand();
  noteRead(reader_.fillReady());
}

void connectionState::noteRead(bool came) {
  const auto now = Clock::now();
  if (came && (answersDue_ != Clock::time_point{} || now - lastReplies_ <= kReadInterval)) {
    hostAnswers_ = true;
  } else if (!came && answersDue_ != Clock::time_point{} && now >= answersDue_) {
    hostAnswers_ = false;
  }
  answersDue_ = {};
  readBy_ = {};
  lastRead_ = now;
}

void connectionState::makeRoomForCommand() { reader_.reserve(nextCommandSize()); }

bool connectionState::handleArrivedCommands() {
  for (std::size_t handled = 0; handled < kMaxCommandsPerRound && commandArrived(); ++handled)
    if (!handleCommand()) return false;
  return true;
}

bool connectionState::commandArrived() const {
  // After the end of the stream what is left is read as it is: a command
  // cut short ends the phase with the reader's error.
  if (reader_.ended()) return true;
  const std::size_t size = nextCommandSize();
  return size != 0 && reader_.buffered().size() >= size;
}

std::size_t connectionState::nextCommandSize() const {
  const auto input = reader_.buffered();
  // A SUBMIT that finds the table full ends the phase with its header alone.
  if (pending_.size() >= kMaxPending && input.size() >= kBasicHeaderSize && be32(input.data()) == kCmdSubmit)
    return kBasicHeaderSize;
  return urbCommandSize(input);
}

bool connectionState::handleCommand() {
  BasicHeader header;
  if (auto err = readBasicHeader(reader_, header); !err.empty()) {
    if (err != kEndOfStream && err != kClosed) log("%s disconnected: %s", device_.BusID.c_str(), err.c_str());
    return false;
  }
  if (header.Command == kCmdSubmit) return handleSubmit(header);
  if (header.Command == kCmdUnlink) return handleUnlink(header);
  log("%s unsupported URB command 0x%08x", device_.BusID.c_str(), static_cast<unsigned>(header.Command));
  return false;
}

bool connectionState::handleSubmit(const BasicHeader& header) {
  if (pending_.size() >= kMaxPending) return false;
  parsedSubmit submit;
  if (auto err = readSubmit(reader_, header, submit); !err.empty()) {
    log("%s could not parse SUBMIT seq=%u: %s", device_.BusID.c_str(), static_cast<unsigned>(header.Sequence),
        err.c_str());
    return false;
  }
  traceSubmit(submit);
  if (header.Endpoint != 0 && submit.req.IsIsochronous()) {
    // A sequence number still pending ends the older transfer first, whether
    // or not this one is served; the older one's time stays reserved.
    endPending(header.Sequence);
    submit.completeAt = schedule_.scheduleIso(submit.req, Clock::now());
    if (submit.completeAt != Clock::time_point{}) {
      startIsochronous(std::move(submit));
      return true;
    }
  }
  if (auto err = processSubmit(submit); !err.empty()) {
    log("%s SUBMIT seq=%u failed: %s", device_.BusID.c_str(), static_cast<unsigned>(header.Sequence), err.c_str());
    return false;
  }
  return true;
}

void connectionState::startIsochronous(parsedSubmit submit) {
  transfer t;
  if (submit.req.Basic.Direction == kDirOut) {
    t.taken = takeSpeakerSamples(submit);
    std::vector<std::uint8_t>().swap(submit.out);  // delivered: no need to hold it while it waits
  }
  const auto completeAt = submit.completeAt;
  t.submit = std::move(submit);
  pending_.emplace(completeAt, std::move(t));
}

bool connectionState::handleUnlink(const BasicHeader& header) {
  std::uint32_t target = 0;
  if (!readUnlinkBody(reader_, target).empty()) return false;
  // The host's driver gives a transfer back when a RET_UNLINK finds it and
  // then takes that transfer's RET_SUBMIT for a broken stream: it must come
  // first.
  const bool found = endPending(target);
  log("%s UNLINK seq=%u target=%u found=%s", device_.BusID.c_str(), static_cast<unsigned>(header.Sequence),
      static_cast<unsigned>(target), found ? "true" : "false");
  return writeUnlink(header, found ? kStatusCancelled : 0).empty();
}

void connectionState::completeDue() {
  // The clock is read anew for each: a transfer that fell due while the
  // ones before it were answered needs no wake-up of its own.
  bool replied = false;
  while (!pending_.empty() && pending_.begin()->first <= Clock::now()) {
    auto due = pending_.extract(pending_.begin());
    complete(due.mapped());
    replied = true;
  }
  if (replied) awaitAnswers();
}

void connectionState::awaitAnswers() {
  lastReplies_ = Clock::now();
  const auto due = lastReplies_ + kReadInterval;
  // While a schedule waits for its next transfer, the loop listens for it.
  if (!hostAnswers_ || scheduleWaitsForRead(due)) return;
  // A host that answers each reply with its next transfer sends the answers
  // one by one: read an interval after the replies, they need one wake-up.
  answersDue_ = due;
  if (readBy_ == Clock::time_point{} || answersDue_ < readBy_) readBy_ = answersDue_;
}

void connectionState::answerEarly(transfer& t) {
  if (t.submit.completeAt <= Clock::now()) {
    complete(t);
    return;
  }
  // Not logged when it fails: the transfer is cancelled, and the UNLINK's
  // own reply or the next read ends the phase.
  cancel(t);
}

void connectionState::cancelAll() {
  // Their replies are not logged when they fail: the transfers are
  // cancelled, and the connection is usually gone.
  for (auto& [completeAt, t] : pending_) cancel(t);
  pending_.clear();
}

bool connectionState::endPending(std::uint32_t sequence) {
  const auto it = std::find_if(pending_.begin(), pending_.end(),
                               [&](const auto& entry) { return entry.second.submit.req.Basic.Sequence == sequence; });
  if (it == pending_.end()) return false;
  auto ended = pending_.extract(it);
  answerEarly(ended.mapped());
  return true;
}

void connectionState::complete(transfer& t) {
  const std::string err =
      t.submit.req.Basic.Direction == kDirOut ? replySpeaker(t.submit, t.taken) : replyMicrophone(t.submit);
  if (err.empty()) return;
  log("%s asynchronous SUBMIT seq=%u failed: %s", device_.BusID.c_str(),
      static_cast<unsigned>(t.submit.req.Basic.Sequence), err.c_str());
  // Part of the reply may have left, and nothing after it could be read by
  // the host: closing ends the phase at its next wait or read.
  connection_.close();
}

std::string connectionState::cancel(transfer& t) {
  const auto errors = markIsoError(t.submit.packets, kStatusCancelled);
  return writeSubmit(kStatusCancelled, 0, {}, errors, t.submit.req, t.submit.packets);
}

std::string connectionState::processSubmit(parsedSubmit& submit) {
  const SubmitRequest& request = submit.req;
  if (request.Basic.Endpoint == 0) {
    uac1::Setup setup;
    uac1::ParseSetup(request.Setup, setup);
    auto result = device_.HandleControl(setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength,
                                       submit.out);
    if (result.reply.size() > request.TransferBufferLength) result.reply.resize(request.TransferBufferLength);
    if (request.Basic.Direction == kDirOut && result.status == 0)
      return writeSubmit(0, static_cast<std::uint32_t>(submit.out.size()), {}, 0, request, {});
    return writeSubmit(result.status, static_cast<std::uint32_t>(result.reply.size()), result.reply, 0, request, {});
  }
  if (request.Basic.Endpoint == kSpeakerEndpoint && request.Basic.Direction == kDirOut)
    return replySpeaker(submit, takeSpeakerSamples(submit));
  if (request.Basic.Endpoint == kMicrophoneEndpoint && request.Basic.Direction == kDirIn)
    return replyMicrophone(submit);
  const auto errors = markIsoError(submit.packets, kStatusStall);
  return writeSubmit(kStatusStall, 0, {}, errors, request, submit.packets);
}

std::uint32_t connectionState::takeSpeakerSamples(parsedSubmit& submit) {
  // While the speaker's stream is closed the samples are dropped but
  // acknowledged in full.
  const std::int64_t n =
      device_.PlaybackActive() ? device_.WritePlayback(submit.out) : static_cast<std::int64_t>(submit.out.size());
  markIsoPackets(submit.packets, n);
  return static_cast<std::uint32_t>(n);
}

std::string connectionState::replySpeaker(const parsedSubmit& submit, std::uint32_t taken) {
  return writeSubmit(0, taken, {}, 0, submit.req, submit.packets);
}

std::string connectionState::replyMicrophone(parsedSubmit& submit) {
  const std::uint32_t length = responsePayloadLength(submit.req, submit.packets);
  markIsoPackets(submit.packets, length);
  // The samples are read straight into the reply; silence where the ring ran dry.
  std::vector<std::uint8_t> reply;
  const std::span<std::uint8_t> samples = encodeRetSubmit(reply, 0, length, length, 0, submit.req, submit.packets);
  if (device_.CaptureActive()) device_.ReadCapture(samples);
  return writeEncoded(reply);
}

void connectionState::traceSubmit(const parsedSubmit& submit) {
  const SubmitRequest& request = submit.req;
  if (request.Basic.Endpoint == 0) {
    uac1::Setup setup;
    uac1::ParseSetup(request.Setup, setup);
    log("%s CTRL seq=%u dir=%s %s", device_.BusID.c_str(), static_cast<unsigned>(request.Basic.Sequence),
        directionName(request.Basic.Direction),
        describeSetup(setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength).c_str());
    return;
  }
  const std::uint64_t count = ++urbCount_;
  if (count > 20 && count % 500 != 0) return;
  log("%s URB #%llu seq=%u ep=%u dir=%s bytes=%u iso_packets=%s", device_.BusID.c_str(),
      static_cast<unsigned long long>(count), static_cast<unsigned>(request.Basic.Sequence),
      static_cast<unsigned>(request.Basic.Endpoint), directionName(request.Basic.Direction),
      static_cast<unsigned>(request.TransferBufferLength), packetCountName(request.NumberOfPackets).c_str());
}

// Runs write, which writes one whole reply, within the reply time limit.
template <class Write>
std::string connectionState::withinReplyTimeout(Write write) {
  connection_.setWriteDeadline(Clock::now() + replyTimeout_);
  std::string err = write();
  if (err == kTimeout) connection_.close();
  return err;
}

std::string connectionState::writeSubmit(std::int32_t status, std::uint32_t actualLength,
                                         std::span<const std::uint8_t> data, std::uint32_t errorCount,
                                         const SubmitRequest& request, std::span<const IsoPacket> packets) {
  return withinReplyTimeout(
      [&] { return writeRetSubmit(connection_, status, actualLength, data, errorCount, request, packets); });
}

std::string connectionState::writeUnlink(const BasicHeader& unlink, std::int32_t status) {
  return withinReplyTimeout([&] { return writeRetUnlink(connection_, unlink, status); });
}

std::string connectionState::writeEncoded(std::span<const std::uint8_t> message) {
  return withinReplyTimeout([&] { return writeAll(connection_, message); });
}

void connectionState::log(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  logger_.Logf(format, args);
  va_end(args);
}

bool streamed(std::uint32_t endpoint, std::uint32_t direction) {
  return (endpoint == kSpeakerEndpoint && direction == kDirOut) ||
         (endpoint == kMicrophoneEndpoint && direction == kDirIn);
}

Clock::time_point isoSchedule::scheduleIso(const SubmitRequest& request, Clock::time_point now) {
  if (!streamed(request.Basic.Endpoint, request.Basic.Direction)) return {};
  return reserveIsoCompletion(request.Basic.Endpoint, request.NumberOfPackets, now);
}

Clock::time_point isoSchedule::reserveIsoCompletion(std::uint32_t endpoint, std::uint32_t packets,
                                                    Clock::time_point now) {
  const auto duration = std::min<Clock::duration>(kIsoPacketDuration * packets, kMaxIsoDuration);
  auto& next = isoNext.try_emplace(endpoint, now).first->second;
  next = std::max(next, now) + duration;
  return next;
}

bool isoSchedule::busyUntil(std::uint32_t endpoint, Clock::time_point at) const {
  const auto next = isoNext.find(endpoint);
  return next != isoNext.end() && next->second > at;
}

std::uint32_t markIsoError(std::span<IsoPacket> packets, std::int32_t status) {
  for (auto& p : packets) {
    p.ActualLength = 0;
    p.Status = status;
  }
  return static_cast<std::uint32_t>(packets.size());
}

void markIsoPackets(std::span<IsoPacket> packets, std::int64_t n) {
  for (auto& p : packets) {
    const auto take = std::min<std::int64_t>(std::max<std::int64_t>(n, 0), p.Length);
    p.Status = 0;
    p.ActualLength = static_cast<std::uint32_t>(take);
    n -= take;
  }
}

std::uint32_t responsePayloadLength(const SubmitRequest& request, std::span<const IsoPacket> packets) {
  std::uint64_t n = request.TransferBufferLength;
  if (!packets.empty()) {
    n = 0;
    for (const auto& p : packets) n += p.Length;
    if (request.TransferBufferLength != 0 && request.TransferBufferLength < n) n = request.TransferBufferLength;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kMaxTransferLength));
}

std::string describeSetup(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                          std::uint16_t wIndex, std::uint16_t wLength) {
  char text[96];
  std::snprintf(text, sizeof text, "bmRequestType=0x%02X bRequest=0x%02X wValue=0x%04X wIndex=0x%04X wLength=%u",
                bmRequestType, bRequest, wValue, wIndex, static_cast<unsigned>(wLength));
  return text;
}

const char* directionName(std::uint32_t direction) { return direction == kDirIn ? "IN" : "OUT"; }

std::string packetCountName(std::uint32_t count) {
  return count == kNotIsochronous ? "none" : std::to_string(count);
}

}  // namespace usbip
