#include "requestlog/logger.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <type_traits>
#include <variant>

#include "platform/base/diagnostic.hpp"
#include "requestlog/limits.hpp"

namespace tolvane {
namespace {

namespace asio = boost::asio;
using Datagram = asio::local::datagram_protocol::socket;
using Stream = asio::local::stream_protocol::socket;
// The connection of one log line: none, or the first socket that accepted.
using LogConnection = std::variant<std::monostate, Datagram, Stream>;

constexpr std::string_view kIdentity = "tolvane";
constexpr int kFacilityKern = 0;

// The process never forks, so its id cannot change: read it once rather than once per line.
int processId() {
  static const int pid = static_cast<int>(::getpid());
  return pid;
}

// A non-blocking local socket of `Socket`'s type connected to `path`, or nullopt. Nothing here
// waits: a datagram connect completes at once, and a stream listener with a full backlog answers
// EAGAIN, which counts as not accepting.
template <typename Socket>
std::optional<Socket> connectNow(const asio::any_io_executor& executor, std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.data(), path.size());
  const typename Socket::protocol_type protocol;
  int fd = ::socket(AF_UNIX, protocol.type() | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  Socket socket(executor);
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  // Tells Asio the descriptor is non-blocking, so a send that cannot go out fails at once.
  socket.non_blocking(true, ec);
  if (ec) return std::nullopt;
  return socket;
}

// The first local log socket that accepts a connection: every path as a datagram socket, then
// every path as a stream socket.
LogConnection connectLog(const asio::any_io_executor& executor,
                         std::span<const std::string_view> paths) {
  for (std::string_view path : paths) {
    if (auto socket = connectNow<Datagram>(executor, path)) return std::move(*socket);
  }
  for (std::string_view path : paths) {
    if (auto socket = connectNow<Stream>(executor, path)) return std::move(*socket);
  }
  return {};
}

// Waits until `socket` can take more, or `deadline` expires; true in the first case.
template <typename Socket>
asio::awaitable<bool> waitWritable(Socket& socket, asio::steady_timer& deadline) {
  auto group = asio::experimental::make_parallel_group(
      socket.async_wait(Socket::wait_write, asio::deferred), deadline.async_wait(asio::deferred));
  auto [order, waitError, timerError] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return order[0] == 0 && !waitError;
}

// The longest datagram `socket` may send: Linux refuses a local datagram longer than the send
// buffer less 32 bytes. 0 when the buffer size cannot be read.
std::size_t datagramLimit(Datagram& socket) {
  asio::socket_base::send_buffer_size size;
  boost::system::error_code ec;
  socket.get_option(size, ec);
  return ec || size.value() <= 32 ? 0 : static_cast<std::size_t>(size.value() - 32);
}

enum class Sent { delivered, failed, timedOut };

// Sends the whole record: one datagram, or on a stream as many sends as the kernel needs. Where a
// datagram cannot hold it, `cut` receives a cut copy that goes out instead: first to the socket's
// limit, then halved while the kernel still refuses. A record cut on an earlier connection goes
// out as it was cut.
template <typename Socket>
asio::awaitable<Sent> sendRecord(Socket& socket, const std::string& whole, std::string& cut,
                                 asio::steady_timer& deadline) {
  constexpr bool kDatagram = std::is_same_v<Socket, Datagram>;
  std::string_view rest = cut.empty() ? whole : cut;
  int cuts = 0;
  for (;;) {
    boost::system::error_code ec;
    std::size_t sent = socket.send(asio::buffer(rest.data(), rest.size()), 0, ec);
    if (!ec) {
      rest.remove_prefix(sent);
      if (kDatagram || rest.empty()) co_return Sent::delivered;
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (!co_await waitWritable(socket, deadline)) co_return Sent::timedOut;
      continue;
    }
    if constexpr (kDatagram) {
      if (ec == asio::error::message_size && cuts < limits::kLogCutAttempts) {
        std::size_t limit = rest.size() / 2;
        if (cuts++ == 0) {
          if (std::size_t most = datagramLimit(socket); most > 0 && most < rest.size())
            limit = most;
        }
        std::string shorter = cutRecord(whole, limit);
        if (!shorter.empty()) {
          cut = std::move(shorter);
          rest = cut;
          continue;
        }
      }
    }
    co_return Sent::failed;
  }
}

// Delivers `record` (cut where a datagram cannot hold it) within the delivery time: the first
// socket that accepts, and after a failed send one fresh connection and one more try, with no
// pause between. False when the line did not get through.
asio::awaitable<bool> deliver(const std::string& record, std::span<const std::string_view> paths) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, limits::kLogDeliveryTime);
  std::string cut;
  for (int attempt = 0; attempt < 2; ++attempt) {
    LogConnection connection = connectLog(executor, paths);
    Sent sent = Sent::failed;
    if (auto* datagram = std::get_if<Datagram>(&connection)) {
      sent = co_await sendRecord(*datagram, record, cut, deadline);
    } else if (auto* stream = std::get_if<Stream>(&connection)) {
      sent = co_await sendRecord(*stream, record, cut, deadline);
    } else {
      co_return false;
    }
    if (sent == Sent::delivered) co_return true;
    if (sent == Sent::timedOut) co_return false;
  }
  co_return false;
}

}  // namespace

std::string logLine(int code, std::string_view message, const http::Request& request) {
  std::string line;
  line.reserve(request.peer.size() + request.method.size() + request.host.size() +
               request.target.size() + message.size() + 16);
  line.append(request.peer).push_back(' ');
  line.append(request.method).push_back(' ');
  line.append(request.host).push_back(' ');
  line.append(request.target).push_back(' ');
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
  // Built by hand rather than with strftime so the month names never follow the locale.
  char head[64];
  int n = std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d %.*s[%d]: ",
                        kFacilityKern * 8 + static_cast<int>(severity), kMonths[local.tm_mon],
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                        static_cast<int>(kIdentity.size()), kIdentity.data(), pid);
  std::string record(head, static_cast<std::size_t>(n));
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

asio::awaitable<void> logger(Severity severity, int code, std::string_view message,
                             const http::Request& request) {
  return logger(severity, code, message, request, kSyslogPaths);
}

asio::awaitable<void> logger(Severity severity, int code, std::string_view message,
                             const http::Request& request,
                             std::span<const std::string_view> socketPaths) {
  const std::string text = logLine(code, message, request);
  const std::string record = syslogRecord(severity, text, std::time(nullptr), processId());
  if (record.empty()) {
    // Nothing to write, but the connection is opened and closed as for any line.
    const auto executor = co_await asio::this_coro::executor;
    const LogConnection unused = connectLog(executor, socketPaths);
    co_return;
  }
  if (co_await deliver(record, socketPaths)) co_return;
  // No log daemon took the line in time: keep it on standard error and let the reply go out.
  base::diagnostic(fallbackText(text));
}

}  // namespace tolvane
