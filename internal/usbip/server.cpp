#include "internal/usbip/server.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <list>
#include <thread>

#include "internal/usbip/urb.h"

namespace usbip {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxConnections = 8;
constexpr auto kKeepAlivePeriod = 15s;
// Waits after an accept that ran out of descriptors or buffers: doubled
// after each such failure in a row, up to the longest.
constexpr auto kFirstAcceptRetry = 5ms;
constexpr auto kLongestAcceptRetry = 1s;

// The text in double quotes, with escapes for quotes, backslashes, control
// bytes and bytes that are not UTF-8.
std::string quote(const std::string& text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = len > 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) valid = (s[i + k] & 0xC0) == 0x80;
    if (valid && len > 1) {
      out.append(text, i, len);
      i += len;
      continue;
    }
    char esc[8];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (valid && c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          std::snprintf(esc, sizeof esc, "\\x%02x", c);
          out += esc;
        }
    }
    ++i;
  }
  return out + "\"";
}

// The bus identifier field as text: its trailing zero bytes removed.
std::string busIDText(const std::array<std::uint8_t, kBusIDSize>& field) {
  std::size_t n = field.size();
  while (n > 0 && field[n - 1] == 0) --n;
  return std::string(reinterpret_cast<const char*>(field.data()), n);
}

}  // namespace

Server::Server(std::string address, std::vector<uac1::Device*> devices, ::usbip::Logger& logger)
    : Address(std::move(address)), Devices(std::move(devices)), Logger(logger) {}

std::unique_ptr<Server> NewServer(std::string address, std::vector<uac1::Device*> devices, Logger* logger) {
  return std::make_unique<Server>(std::move(address), std::move(devices), logger ? *logger : DiscardLogger());
}

void Server::log(const char* format, ...) const {
  std::va_list args;
  va_start(args, format);
  Logger.Logf(format, args);
  va_end(args);
}

std::string Server::ListeningAddress() const {
  std::lock_guard lock(mu_);
  return listener_ ? listener_->localAddress() : std::string();
}

std::string Server::Serve(StopToken stop) {
  StopScope c(std::move(stop));
  std::unique_ptr<Socket> listening;
  if (auto err = listenTCP(Address, listening); !err.empty()) {
    c.Cancel();
    return err;
  }
  Socket& listener = *listening;
  {
    std::lock_guard lock(mu_);
    listener_ = std::move(listening);
  }
  std::call_once(readyOnce_, [&] { ready_.Raise(); });
  log("USB/IP server listening on %s with %d device(s)", listener.localAddress().c_str(),
      static_cast<int>(Devices.size()));
  std::string result = acceptConnections(c, listener);
  std::lock_guard lock(mu_);
  listener_.reset();
  return result;
}

namespace {

// One accepted connection and the task that handles it.
struct connectionTask {
  std::thread thread;
  std::atomic<bool> ended{false};
  std::atomic<bool> heard{false};  // the client has sent a byte
  std::weak_ptr<Socket> socket;    // closed by the accept loop to make room
};

// Reads from the connection and notes when its client has sent something.
class heardReader final : public Reader {
 public:
  heardReader(Socket& connection, std::atomic<bool>& heard) : connection_(connection), heard_(heard) {}
  IoResult read(std::span<std::uint8_t> into) override {
    // Bytes already waiting are noted before they are taken: the accept loop
    // looks at the waiting bytes first and at the flag after, so such a
    // client shows in one of the two.
    if (!heard_ && connection_.pendingInput() > 0) heard_ = true;
    IoResult r = connection_.read(into);
    if (r.n > 0) heard_ = true;
    return r;
  }
  // Only the URB phase, after the client has talked, reads this way.
  IoResult readReady(std::span<std::uint8_t> into) override { return connection_.readReady(into); }

 private:
  Socket& connection_;
  std::atomic<bool>& heard_;
};

// True while the client has sent nothing: no byte read and none waiting.
bool silent(connectionTask& t) {
  auto k = t.socket.lock();
  if (!k || t.ended || k->pendingInput() > 0) return false;
  return !t.heard;
}

// Ends the connection that has been silent longest, when there is one, and
// returns once its task has ended: connections that have sent nothing never
// keep out one that may talk. False when every connection has talked.
bool closeLongestSilent(std::list<connectionTask>& tasks) {
  // Tasks are listed in the order of acceptance.
  auto longest = std::find_if(tasks.begin(), tasks.end(), silent);
  if (longest == tasks.end()) return false;
  if (auto k = longest->socket.lock()) k->close();
  longest->thread.join();
  tasks.erase(longest);
  return true;
}

// Joins the tasks that have ended and drops them.
void reapEnded(std::list<connectionTask>& tasks) {
  tasks.remove_if([](connectionTask& t) {
    if (!t.ended) return false;
    t.thread.join();
    return true;
  });
}

// The wait after an accept that ran short, given the one before it (zero for none).
Clock::duration nextAcceptRetry(Clock::duration previous) {
  if (previous == Clock::duration{}) return kFirstAcceptRetry;
  return std::min<Clock::duration>(previous * 2, kLongestAcceptRetry);
}

// Returns after delay, or at once when stop is raised.
void pause(const StopToken& stop, Clock::duration delay) {
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock lock(mu);
  WaitUntilOrStop(never, lock, stop, Clock::now() + delay, [] { return false; });
}

}  // namespace

std::string Server::acceptConnections(StopScope& c, Socket& listener) {
  std::list<connectionTask> tasks;
  std::string result;
  {
    StopCallback closer(c.Token(), [&] { listener.close(); });
    Clock::duration retry{};
    for (;;) {
      std::unique_ptr<Socket> accepted;
      bool exhausted = false;
      if (auto err = listener.accept(accepted, &exhausted); !err.empty()) {
        if (exhausted && !c.Cancelled()) {
          // Connections that end give their descriptors back: wait, as for any
          // shortage that passes, rather than stop serving.
          retry = nextAcceptRetry(retry);
          log("accept failed: %s; retrying in %d ms", err.c_str(),
              static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(retry).count()));
          pause(c.Token(), retry);
          continue;
        }
        if (!c.Cancelled() && err != kClosed) result = err;
        break;
      }
      retry = {};
      std::shared_ptr<Socket> conn = std::move(accepted);
      conn->setNoDelay();
      conn->setKeepAlive(kKeepAlivePeriod);
      reapEnded(tasks);
      if (tasks.size() >= kMaxConnections && !closeLongestSilent(tasks)) continue;  // closes unread
      auto& task = tasks.emplace_back();
      task.socket = conn;
      task.thread = std::thread([this, &c, &task, k = std::move(conn)]() mutable {
        handleConnection(c.Token(), std::move(k), task.heard);
        task.ended = true;
      });
    }
  }
  // Every connection task ends once c is raised: its watcher closes it.
  c.Cancel();
  for (auto& t : tasks) t.thread.join();
  return result;
}

void Server::handleConnection(StopToken stop, std::shared_ptr<Socket> connection, std::atomic<bool>& heard) {
  const std::string client = connection->remoteAddress();
  // The watcher: closing the connection makes every blocked read and write
  // on it return. Leaving this function deregisters it first, then the
  // connection is closed.
  StopCallback watcher(stop, [&connection] { connection->close(); });
  connection->setDeadline(Clock::now() + HandshakeTimeout);
  heardReader source(*connection, heard);
  BufferedReader reader(source, BufferedReader::kDefaultSize);

  OpHeader header;
  if (auto err = readOpHeader(reader, header); !err.empty()) {
    log("management handshake from %s failed: %s", client.c_str(), err.c_str());
    return;
  }
  switch (header.Code) {
    case kOpReqDevlist:
      log("device-list request from %s", client.c_str());
      if (auto err = writeDeviceList(*connection); !err.empty()) log("device-list reply failed: %s", err.c_str());
      return;
    case kOpReqImport:
      handleImport(reader, *connection, client);
      return;
    default:
      log("unsupported management opcode 0x%04x from %s", static_cast<unsigned>(header.Code), client.c_str());
  }
}

void Server::handleImport(BufferedReader& reader, Socket& connection, const std::string& client) {
  bool idle = false;
  if (!imported_.compare_exchange_strong(idle, true)) {
    writeOpHeader(connection, kOpRepImport, 1);
    return;
  }
  struct clearOnExit {
    std::atomic<bool>& flag;
    ~clearOnExit() { flag.store(false); }
  } clear{imported_};

  std::array<std::uint8_t, kBusIDSize> field{};
  if (auto err = reader.readFull(field); !err.empty()) {
    log("import request failed: %s", err.c_str());
    return;
  }
  const std::string wanted = busIDText(field);
  uac1::Device* device = findDevice(wanted);
  if (device == nullptr) {
    writeOpHeader(connection, kOpRepImport, 1);
    log("client requested unknown bus ID %s", quote(wanted).c_str());
    return;
  }
  if (!writeOpHeader(connection, kOpRepImport, 0).empty() || !writeUSBDevice(connection, *device).empty()) return;
  connection.setDeadline(Deadline{});
  log("import accepted: %s (%s), client %s", device->BusID.c_str(), device->Product().c_str(), client.c_str());
  handleURBs(reader, connection, *device);
}

void Server::handleURBs(BufferedReader& reader, Socket& connection, uac1::Device& device) {
  connectionState(reader, connection, device, Logger, urbCount_, ReplyTimeout).handleURBs();
  log("USB/IP session closed for %s", device.BusID.c_str());
}

uac1::Device* Server::findDevice(const std::string& busID) const {
  for (auto* d : Devices)
    if (d->BusID == busID) return d;
  return nullptr;
}

std::string Server::writeDeviceList(Writer& w) const {
  if (auto err = writeOpHeader(w, kOpRepDevlist, 0); !err.empty()) return err;
  std::vector<std::uint8_t> count;
  putBE32(count, static_cast<std::uint32_t>(Devices.size()));
  if (auto err = writeAll(w, count); !err.empty()) return err;
  for (const auto* d : Devices) {
    if (auto err = writeUSBDevice(w, *d); !err.empty()) return err;
    for (std::size_t i = 0; i < kInterfaceEntries.size(); i += 4)
      if (auto err = writeAll(w, std::span(kInterfaceEntries).subspan(i, 4)); !err.empty()) return err;
  }
  return {};
}

}  // namespace usbip
