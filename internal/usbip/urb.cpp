// The URB phase of an imported connection: SUBMIT and UNLINK, with the
// isochronous transfers paced at one millisecond per packet per endpoint.

#include "internal/usbip/urb.h"

#include <algorithm>
#include <cstdio>

#include "internal/usbip/server.h"

namespace usbip {

void waitGroup::add() {
  std::lock_guard lock(mu_);
  ++running_;
}

void waitGroup::done() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) idle_.notify_all();
}

void waitGroup::wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

bool streamed(std::uint32_t endpoint, std::uint32_t direction) {
  return (endpoint == kSpeakerEndpoint && direction == kDirOut) ||
         (endpoint == kMicrophoneEndpoint && direction == kDirIn);
}

Clock::time_point connectionState::scheduleIso(const SubmitRequest& request, Clock::time_point now) {
  if (!streamed(request.Basic.Endpoint, request.Basic.Direction)) return {};
  return reserveIsoCompletion(request.Basic.Endpoint, request.NumberOfPackets, now);
}

Clock::time_point connectionState::reserveIsoCompletion(std::uint32_t endpoint, std::uint32_t packets,
                                                        Clock::time_point now) {
  const auto duration = std::min<Clock::duration>(kIsoPacketDuration * packets, kMaxIsoDuration);
  std::lock_guard lock(mu);
  auto& next = isoNext.try_emplace(endpoint, now).first->second;
  next = std::max(next, now) + duration;
  return next;
}

template <class Write>
std::string connectionState::reply(Write write) {
  std::lock_guard lock(writeMu);
  if (connection) connection->setWriteDeadline(Clock::now() + replyTimeout);
  std::string err = write();
  if (connection && err == kTimeout) connection->close();
  return err;
}

std::string connectionState::writeSubmit(std::int32_t status, std::uint32_t actualLength,
                                         std::span<const std::uint8_t> data, std::uint32_t errorCount,
                                         const SubmitRequest& request, std::span<const IsoPacket> packets) {
  return reply([&] { return writeRetSubmit(writer, status, actualLength, data, errorCount, request, packets); });
}

std::string connectionState::writeUnlink(const BasicHeader& unlink, std::int32_t status) {
  return reply([&] { return writeRetUnlink(writer, unlink, status); });
}

std::string connectionState::writeEncoded(std::span<const std::uint8_t> message) {
  return reply([&] { return writeAll(writer, message); });
}

void connectionState::addPending(std::uint32_t sequence, std::shared_ptr<transfer> t) {
  std::lock_guard lock(mu);
  auto& entry = pending[sequence];
  if (entry) entry->cancel.RequestStop();
  entry = std::move(t);
}

void connectionState::removePending(std::uint32_t sequence, transfer& t) {
  {
    std::lock_guard lock(mu);
    auto it = pending.find(sequence);
    if (it != pending.end() && it->second.get() == &t) pending.erase(it);
    t.finished = true;
  }
  transferEnded.notify_all();
}

std::shared_ptr<transfer> connectionState::cancelPending(std::uint32_t sequence) {
  std::shared_ptr<transfer> t;
  {
    std::lock_guard lock(mu);
    auto it = pending.find(sequence);
    if (it == pending.end()) return nullptr;
    t = it->second;
  }
  t->cancel.RequestStop();
  return t;
}

void connectionState::waitFinished(const transfer& t) {
  std::unique_lock lock(mu);
  transferEnded.wait(lock, [&] { return t.finished; });
}

void connectionState::cancelAll() {
  std::lock_guard lock(mu);
  for (auto& [sequence, t] : pending) t->cancel.RequestStop();
}

std::size_t connectionState::pendingCount() {
  std::lock_guard lock(mu);
  return pending.size();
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

void Server::handleURBs(StopToken c, BufferedReader& r, Socket& k, uac1::Device& d) {
  StopScope p(std::move(c));  // the URB phase's cancellation
  connectionState state(k, ReplyTimeout);
  for (;;) {
    BasicHeader h;
    if (auto err = readBasicHeader(r, h); !err.empty()) {
      if (err != kEndOfStream && err != kClosed) log("%s disconnected: %s", d.BusID.c_str(), err.c_str());
      break;
    }
    bool goOn = false;
    if (h.Command == kCmdSubmit) {
      goOn = handleSubmit(p.Token(), r, state, d, h);
    } else if (h.Command == kCmdUnlink) {
      goOn = handleUnlink(r, state, d, h);
    } else {
      log("%s unsupported URB command 0x%08x", d.BusID.c_str(), static_cast<unsigned>(h.Command));
    }
    if (!goOn) break;
  }
  p.Cancel();
  state.cancelAll();
  state.wg.wait();
  log("USB/IP session closed for %s", d.BusID.c_str());
}

bool Server::handleSubmit(StopToken p, BufferedReader& r, connectionState& state, uac1::Device& d,
                          const BasicHeader& header) {
  if (state.pendingCount() >= kMaxPending) return false;
  parsedSubmit submit;
  if (auto err = readSubmit(r, header, submit); !err.empty()) {
    log("%s could not parse SUBMIT seq=%u: %s", d.BusID.c_str(), static_cast<unsigned>(header.Sequence),
        err.c_str());
    return false;
  }
  traceSubmit(d, submit);
  if (header.Endpoint != 0 && submit.req.IsIsochronous()) {
    auto w = std::make_shared<transfer>(std::move(p));
    submit.completeAt = state.scheduleIso(submit.req, Clock::now());
    state.addPending(header.Sequence, w);
    state.wg.add();
    worker(std::move(w), state, d, std::move(submit));
    return true;
  }
  if (auto err = runInline(processSubmit(std::move(p), state, d, submit)); !err.empty()) {
    log("%s SUBMIT seq=%u failed: %s", d.BusID.c_str(), static_cast<unsigned>(header.Sequence), err.c_str());
    return false;
  }
  return true;
}

bool Server::handleUnlink(BufferedReader& r, connectionState& state, uac1::Device& d, const BasicHeader& header) {
  std::uint32_t target = 0;
  if (!readUnlinkBody(r, target).empty()) return false;
  const auto found = state.cancelPending(target);
  log("%s UNLINK seq=%u target=%u found=%s", d.BusID.c_str(), static_cast<unsigned>(header.Sequence),
      static_cast<unsigned>(target), found ? "true" : "false");
  // The host's driver gives a transfer back when a RET_UNLINK finds it and
  // then takes that transfer's RET_SUBMIT for a broken stream: it must come
  // first.
  if (found) state.waitFinished(*found);
  return state.writeUnlink(header, found ? kStatusCancelled : 0).empty();
}

Detached Server::worker(std::shared_ptr<transfer> w, connectionState& state, uac1::Device& d, parsedSubmit submit) {
  const auto x = w->cancel.Token();
  const auto sequence = submit.req.Basic.Sequence;
  const std::string err = co_await processSubmit(x, state, d, submit);
  if (!err.empty() && !x.StopRequested())
    log("%s asynchronous SUBMIT seq=%u failed: %s", d.BusID.c_str(), static_cast<unsigned>(sequence), err.c_str());
  state.removePending(sequence, *w);
  w->cancel.RequestStop();
  state.wg.done();
}

Task<std::string> Server::processSubmit(StopToken x, connectionState& state, uac1::Device& d,
                                        parsedSubmit& submit) {
  const SubmitRequest& q = submit.req;
  auto& packets = submit.packets;
  const auto cancelled = [&] {
    const auto errors = markIsoError(packets, kStatusCancelled);
    return state.writeSubmit(kStatusCancelled, 0, {}, errors, q, packets);
  };

  if (q.Basic.Endpoint == 0) {
    uac1::Setup s;
    uac1::ParseSetup(q.Setup, s);
    auto result = d.HandleControl(s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength, submit.out);
    if (result.reply.size() > q.TransferBufferLength) result.reply.resize(q.TransferBufferLength);
    if (q.Basic.Direction == kDirOut && result.status == 0)
      co_return state.writeSubmit(0, static_cast<std::uint32_t>(submit.out.size()), {}, 0, q, {});
    co_return state.writeSubmit(result.status, static_cast<std::uint32_t>(result.reply.size()), result.reply, 0, q,
                                {});
  }

  const bool iso = q.IsIsochronous();
  if (iso && x.StopRequested()) co_return cancelled();

  if (q.Basic.Endpoint == kSpeakerEndpoint && q.Basic.Direction == kDirOut) {
    const std::int64_t n =
        d.PlaybackActive() ? d.WritePlayback(submit.out) : static_cast<std::int64_t>(submit.out.size());
    markIsoPackets(packets, n);
    if (iso) {
      const std::string waited = co_await waitIsoCompletion(state.scheduler, x, submit.completeAt);
      if (!waited.empty()) co_return cancelled();
    }
    co_return state.writeSubmit(0, static_cast<std::uint32_t>(n), {}, 0, q, packets);
  }

  if (q.Basic.Endpoint == kMicrophoneEndpoint && q.Basic.Direction == kDirIn) {
    if (iso) {
      const std::string waited = co_await waitIsoCompletion(state.scheduler, x, submit.completeAt);
      if (!waited.empty()) co_return cancelled();
    }
    const std::uint32_t m = responsePayloadLength(q, packets);
    markIsoPackets(packets, m);
    // The samples are read straight into the reply; silence where the ring ran dry.
    std::vector<std::uint8_t> reply;
    const std::span<std::uint8_t> samples = encodeRetSubmit(reply, 0, m, m, 0, q, packets);
    if (d.CaptureActive()) d.ReadCapture(samples);
    co_return state.writeEncoded(reply);
  }

  const auto errors = markIsoError(packets, kStatusStall);
  co_return state.writeSubmit(kStatusStall, 0, {}, errors, q, packets);
}

void Server::traceSubmit(const uac1::Device& d, const parsedSubmit& submit) {
  const SubmitRequest& q = submit.req;
  if (q.Basic.Endpoint == 0) {
    uac1::Setup s;
    uac1::ParseSetup(q.Setup, s);
    log("%s CTRL seq=%u dir=%s %s", d.BusID.c_str(), static_cast<unsigned>(q.Basic.Sequence),
        directionName(q.Basic.Direction),
        describeSetup(s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength).c_str());
    return;
  }
  const std::uint64_t c = ++urbCount_;
  if (c > 20 && c % 500 != 0) return;
  log("%s URB #%llu seq=%u ep=%u dir=%s bytes=%u iso_packets=%s", d.BusID.c_str(), static_cast<unsigned long long>(c),
      static_cast<unsigned>(q.Basic.Sequence), static_cast<unsigned>(q.Basic.Endpoint),
      directionName(q.Basic.Direction), static_cast<unsigned>(q.TransferBufferLength),
      packetCountName(q.NumberOfPackets).c_str());
}

}  // namespace usbip
