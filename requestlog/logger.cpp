#include "requestlog/logger.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/base/diagnostic.hpp"
#include "requestlog/limits.hpp"

namespace tolvane {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kIdentity = "tolvane";
constexpr int kFacilityKern = 0;

// The process never forks, so its id cannot change: read it once rather than once per line.
int processId() {
  static const int pid = static_cast<int>(::getpid());
  return pid;
}

// The connection of one log line: a non-blocking local socket, closed when it goes. It is a plain
// descriptor, not an Asio socket, so a line that goes out at once costs no reactor registration
// (epoll_ctl ADD and DEL) and no ioctl: the reactor is only asked when a send would block.
struct LogSocket {
  int Fd = -1;
  bool Datagram = true;

  LogSocket() = default;
  LogSocket(int fd, bool datagram) : Fd(fd), Datagram(datagram) {}
  LogSocket(LogSocket&& other) noexcept
      : Fd(std::exchange(other.Fd, -1)), Datagram(other.Datagram) {}
  LogSocket& operator=(LogSocket&& other) noexcept {
    std::swap(Fd, other.Fd);
    Datagram = other.Datagram;
    return *this;
  }
  ~LogSocket() {
    if (Fd >= 0) ::close(Fd);
  }
};

// A non-blocking local socket of `type` connected to `path`, or none (Fd < 0). Nothing here
// waits: a datagram connect completes at once, and a stream listener with a full backlog answers
// EAGAIN, which counts as not accepting.
LogSocket connectNow(int type, std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, path.data(), path.size());
  LogSocket socket(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), type == SOCK_DGRAM);
  if (socket.Fd < 0) return {};
  if (::connect(socket.Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  return socket;
}

// The first local log socket that accepts a connection: every path as a datagram socket, then
// every path as a stream socket.
LogSocket connectLog(std::span<const std::string_view> paths) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (std::string_view path : paths) {
      if (LogSocket socket = connectNow(type, path); socket.Fd >= 0) return socket;
    }
  }
  return {};
}

// Lends a descriptor to the reactor for one wait; it is handed back, still open, on every way
// out, the coroutine's destruction included.
struct LentDescriptor {
  asio::posix::stream_descriptor Watch;
  ~LentDescriptor() {
    if (Watch.is_open()) Watch.release();
  }
};

// Waits until `fd` can take more, or `deadline` passes; true in the first case.
asio::awaitable<bool> waitWritable(int fd, std::chrono::steady_clock::time_point deadline) {
  const auto executor = co_await asio::this_coro::executor;
  LentDescriptor lent{asio::posix::stream_descriptor(executor)};
  boost::system::error_code ec;
  lent.Watch.assign(fd, ec);
  if (ec) co_return false;
  asio::steady_timer timer(executor, deadline);
  auto group = asio::experimental::make_parallel_group(
      lent.Watch.async_wait(asio::posix::stream_descriptor::wait_write, asio::deferred),
      timer.async_wait(asio::deferred));
  auto [order, waitError, timerError] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return order[0] == 0 && !waitError;
}

// The longest datagram `fd` may send: Linux refuses a local datagram longer than the send buffer
// less 32 bytes. 0 when the buffer size cannot be read.
std::size_t datagramLimit(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0 || size <= 32) return 0;
  return static_cast<std::size_t>(size - 32);
}

enum class Sent { delivered, failed, timedOut };

// Sends the whole record: one datagram, or on a stream as many sends as the kernel needs. Where a
// datagram cannot hold it, `cut` receives a cut copy that goes out instead: first to the socket's
// limit, then halved while the kernel still refuses. A record cut on an earlier connection goes
// out as it was cut.
asio::awaitable<Sent> sendRecord(const LogSocket& socket, const std::string& whole,
                                 std::string& cut, std::chrono::steady_clock::time_point deadline) {
  std::string_view rest = cut.empty() ? whole : cut;
  int cuts = 0;
  for (;;) {
    const ssize_t sent = ::send(socket.Fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      rest.remove_prefix(static_cast<std::size_t>(sent));
      if (socket.Datagram || rest.empty()) co_return Sent::delivered;
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (!co_await waitWritable(socket.Fd, deadline)) co_return Sent::timedOut;
      continue;
    }
    if (socket.Datagram && error == EMSGSIZE && cuts < limits::kLogCutAttempts) {
      std::size_t limit = rest.size() / 2;
      if (cuts++ == 0) {
        if (std::size_t most = datagramLimit(socket.Fd); most > 0 && most < rest.size())
          limit = most;
      }
      std::string shorter = cutRecord(whole, limit);
      if (!shorter.empty()) {
        cut = std::move(shorter);
        rest = cut;
        continue;
      }
    }
    co_return Sent::failed;
  }
}

// Delivers `record` (cut where a datagram cannot hold it) within the delivery time: the first
// socket that accepts, and after a failed send one fresh connection and one more try, with no
// pause between. False when the line did not get through.
asio::awaitable<bool> deliver(const std::string& record, std::span<const std::string_view> paths) {
  const auto deadline = std::chrono::steady_clock::now() + limits::kLogDeliveryTime;
  std::string cut;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const LogSocket socket = connectLog(paths);
    if (socket.Fd < 0) co_return false;
    const Sent sent = co_await sendRecord(socket, record, cut, deadline);
    if (sent == Sent::delivered) co_return true;
    if (sent == Sent::timedOut) co_return false;
  }
  co_return false;
}

}  // namespace

std::string logLine(int code, std::string_view message, const http::Request& request) {
  std::string line;
  line.reserve(request.Peer.size() + request.Method.size() + request.Host.size() +
               request.Target.size() + message.size() + 16);
  line.append(request.Peer).push_back(' ');
  line.append(request.Method).push_back(' ');
  line.append(request.Host).push_back(' ');
  line.append(request.Target).push_back(' ');
  line.append(std::to_string(code)).push_back(' ');
  line.append(message);
  return line;
}

std::string syslogRecord(Severity severity, std::string_view text, std::time_t when, int pid) {
  if (severity != Severity::err && severity != Severity::info) return {};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  localtime_r(&when, &local);
  // Built by hand rather than with strftime so the month names never follow the locale, and
  // rather than with snprintf, which costs more than the rest of the line.
  auto twoDigits = [](std::string& out, int v, char pad) {
    out.push_back(v < 10 ? pad : static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
  };
  auto decimal = [](std::string& out, int v) {
    char digits[16];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  };
  std::string record;
  record.reserve(48 + kIdentity.size() + text.size());
  record.push_back('<');
  decimal(record, kFacilityKern * 8 + static_cast<int>(severity));
  record.push_back('>');
  record.append(kMonths[local.tm_mon]).push_back(' ');
  twoDigits(record, local.tm_mday, ' ');
  record.push_back(' ');
  twoDigits(record, local.tm_hour, '0');
  record.push_back(':');
  twoDigits(record, local.tm_min, '0');
  record.push_back(':');
  twoDigits(record, local.tm_sec, '0');
  record.push_back(' ');
  record.append(kIdentity).push_back('[');
  decimal(record, pid);
  record.append("]: ");
  record.append(text);
  if (!text.ends_with('\n')) record.push_back('\n');
  return record;
}

std::string cutRecord(std::string_view record, std::size_t limit) {
  if (record.size() <= limit) return std::string(record);
  std::string_view body = record;
  if (body.ends_with('\n')) body.remove_suffix(1);
  const std::size_t head = record.find("]: ");
  const std::size_t headEnd = head == std::string_view::npos ? 0 : head + 3;
  // Room for the marker with the largest count it could show, so the result stays in the limit.
  const std::size_t markerRoom =
      std::string_view("... [ bytes cut]\n").size() + std::to_string(body.size()).size();
  if (limit <= headEnd + markerRoom) return {};
  std::size_t keep = std::min(body.size(), limit - markerRoom);
  while (keep > headEnd && keep < body.size() &&
         (static_cast<unsigned char>(body[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  if (keep <= headEnd) return {};
  std::string cut(body.substr(0, keep));
  cut.append("... [").append(std::to_string(body.size() - keep)).append(" bytes cut]\n");
  return cut;
}

std::string fallbackText(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    // journald also ends a line at a NUL. An empty line needs no tab: it cannot start an entry.
    const bool lineBreak = text[i] == '\n' || text[i] == '\0';
    if (lineBreak && i + 1 < text.size() && text[i + 1] != '\n') out.push_back('\t');
  }
  return out;
}

asio::awaitable<void> logger(std::span<const std::string_view> sockets, Severity severity, int code,
                             std::string_view message, const http::Request& request) {
  const std::string text = logLine(code, message, request);
  const std::string record = syslogRecord(severity, text, std::time(nullptr), processId());
  if (record.empty()) {
    // Nothing to write, but the connection is opened and closed as for any line.
    const LogSocket unused = connectLog(sockets);
    co_return;
  }
  if (co_await deliver(record, sockets)) co_return;
  // No log daemon took the line in time: keep it on standard error and let the reply go out.
  base::diagnostic(fallbackText(text));
}

}  // namespace tolvane
