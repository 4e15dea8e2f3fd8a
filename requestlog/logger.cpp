#include "requestlog/logger.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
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
#include <limits>
#include <utility>
#include <vector>

#include "platform/base/diagnostic.hpp"
#include "platform/base/line_frame.hpp"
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
// EAGAIN, which counts as not accepting. `transient` is set when the failure may pass at once
// (a full backlog, no descriptor or memory to spare) rather than showing that nothing listens.
LogSocket connectNow(int type, std::string_view path, bool& transient) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return {};
  std::memcpy(address.sun_path, path.data(), path.size());
  LogSocket socket(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), type == SOCK_DGRAM);
  if (socket.Fd >= 0 &&
      ::connect(socket.Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return socket;
  }
  const int error = errno;
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == EMFILE ||
      error == ENFILE || error == ENOBUFS || error == ENOMEM) {
    transient = true;
  }
  return {};
}

// The search is skipped for a while on this thread after it found no log socket at these paths, so
// that where there is none (a container) a line costs no failed connects. Per thread, like the
// resolver, so no thread waits for another.
struct SearchPause {
  std::chrono::steady_clock::time_point Until{};
  std::vector<std::string> Paths;

  bool holds(std::span<const std::string_view> paths) const {
    if (Until == std::chrono::steady_clock::time_point{}) return false;
    if (std::chrono::steady_clock::now() >= Until) return false;
    return std::equal(Paths.begin(), Paths.end(), paths.begin(), paths.end());
  }
};

thread_local SearchPause searchPause;

// The first local log socket that accepts a connection: every path as a datagram socket, then
// every path as a stream socket.
LogSocket connectLog(std::span<const std::string_view> paths) {
  if (searchPause.holds(paths)) return {};
  bool transient = false;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (std::string_view path : paths) {
      if (LogSocket socket = connectNow(type, path, transient); socket.Fd >= 0) {
        searchPause.Until = {};
        return socket;
      }
    }
  }
  if (!transient) {
    searchPause.Until = std::chrono::steady_clock::now() + requestlog::limits::kLogSearchPause;
    searchPause.Paths.assign(paths.begin(), paths.end());
  }
  return {};
}

// One of the limits::kLogWaitingSockets places for a log socket that waits for its daemon, or
// none (Held false) when all are taken. Process-wide: the places share one descriptor reserve.
struct WaitingPlace {
  static inline std::atomic<int> taken{0};
  bool Held = false;

  WaitingPlace() {
    if (taken.fetch_add(1) < requestlog::limits::kLogWaitingSockets) {
      Held = true;
    } else {
      taken.fetch_sub(1);
    }
  }
  WaitingPlace(const WaitingPlace&) = delete;
  WaitingPlace& operator=(const WaitingPlace&) = delete;
  ~WaitingPlace() {
    if (Held) taken.fetch_sub(1);
  }
};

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

// full: the socket takes no more for now.
enum class Sent { delivered, failed, timedOut, noPlace, full };

// A record on its way out on one connection: what is left of it, and how often it was cut.
struct Sending {
  const LogSocket& Socket;
  const std::string& Whole;
  std::string& Cut;
  std::string_view Rest;
  int Cuts = 0;
};

// Sends what is left of the record: one datagram, or on a stream as many sends as the kernel
// takes, until it is delivered, fails or the socket is full. Where a datagram cannot hold it,
// `Cut` receives a cut copy that goes out instead: first to the socket's limit, then halved while
// the kernel still refuses. A record cut on an earlier connection goes out as it was cut. A plain
// function: a line that goes out at once costs no coroutine.
Sent sendNow(Sending& s) {
  for (;;) {
    const ssize_t sent = ::send(s.Socket.Fd, s.Rest.data(), s.Rest.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      s.Rest.remove_prefix(static_cast<std::size_t>(sent));
      if (s.Socket.Datagram || s.Rest.empty()) return Sent::delivered;
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return Sent::full;
    if (s.Socket.Datagram && error == EMSGSIZE && s.Cuts < requestlog::limits::kLogCutAttempts) {
      std::size_t limit = s.Rest.size() / 2;
      if (s.Cuts++ == 0) {
        if (std::size_t most = datagramLimit(s.Socket.Fd); most > 0 && most < s.Rest.size())
          limit = most;
      }
      std::string shorter = cutRecord(s.Whole, limit);
      if (!shorter.empty()) {
        s.Cut = std::move(shorter);
        s.Rest = s.Cut;
        continue;
      }
    }
    return Sent::failed;
  }
}

// The rest of a record whose socket was full: waits until it takes more, then sends on.
asio::awaitable<Sent> sendWhenWritable(Sending& s, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    {
      // Only so many sockets wait for the daemon at once, so a stalled log daemon cannot take
      // the descriptors that connections need; a line without a place waits without its socket.
      const WaitingPlace place;
      if (!place.Held) co_return Sent::noPlace;
      if (!co_await waitWritable(s.Socket.Fd, deadline)) co_return Sent::timedOut;
    }
    if (const Sent sent = sendNow(s); sent != Sent::full) co_return sent;
  }
}

// Room for the head of a record: "<p>Mmm dd hh:mm:ss ", the identity, "[pid]: ".
constexpr std::size_t kHeadBytes = 48 + kIdentity.size();

void appendDecimal(std::string& out, int v) {
  char digits[16];
  const char* end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// The bytes of a datagram line before any cut: what it takes at most.
std::size_t lineBytes(std::string_view message, const http::Request& request) {
  return request.Peer.size() + request.Method.size() + request.Host.size() + request.Target.size() +
         message.size() + 16;
}

// The most bytes of each field of a line.
struct LineBounds {
  std::size_t Peer, Method, Host, Target, Message;
};

// The line's fields, each cut to its bound (and framed when `frame`), space-separated, the code
// between the target and the message.
void appendBoundedLine(std::string& out, int code, std::string_view message,
                       const http::Request& request, const LineBounds& most, bool frame) {
  base::appendBounded(out, request.Peer, most.Peer, frame);
  out.push_back(' ');
  base::appendBounded(out, request.Method, most.Method, frame);
  out.push_back(' ');
  base::appendBounded(out, request.Host, most.Host, frame);
  out.push_back(' ');
  base::appendBounded(out, request.Target, most.Target, frame);
  out.push_back(' ');
  appendDecimal(out, code);
  out.push_back(' ');
  base::appendBounded(out, message, most.Message, frame);
}

void appendLogLine(std::string& out, int code, std::string_view message,
                   const http::Request& request) {
  if (request.Method.size() <= requestlog::limits::kRecordMethodBytes &&
      request.Host.size() <= requestlog::limits::kRecordHostBytes &&
      request.Target.size() <= requestlog::limits::kRecordTargetBytes &&
      message.size() <= requestlog::limits::kRecordMessageBytes) {
    // Every field whole, as nearly always: the line's bytes copied straight to their place.
    char codeText[16];
    const char* codeEnd = std::to_chars(codeText, codeText + sizeof codeText, code).ptr;
    const std::string_view parts[] = {
        request.Peer,
        request.Method,
        request.Host,
        request.Target,
        std::string_view(codeText, static_cast<std::size_t>(codeEnd - codeText)),
        message};
    std::size_t size = std::size(parts) - 1;  // the spaces between
    for (std::string_view part : parts) size += part.size();
    const std::size_t at = out.size();
    out.resize(at + size);
    char* to = out.data() + at;
    for (std::size_t i = 0; i < std::size(parts); ++i) {
      if (i > 0) *to++ = ' ';
      if (!parts[i].empty()) std::memcpy(to, parts[i].data(), parts[i].size());
      to += parts[i].size();
    }
    return;
  }
  appendBoundedLine(out, code, message, request,
                    {.Peer = std::numeric_limits<std::size_t>::max(),
                     .Method = requestlog::limits::kRecordMethodBytes,
                     .Host = requestlog::limits::kRecordHostBytes,
                     .Target = requestlog::limits::kRecordTargetBytes,
                     .Message = requestlog::limits::kRecordMessageBytes},
                    false);
}

void appendFramedLogLine(std::string& out, int code, std::string_view message,
                         const http::Request& request) {
  // The line ends the entry itself; a message's own final line feed would only add an empty line.
  if (message.ends_with('\n')) message.remove_suffix(1);
  appendBoundedLine(out, code, message, request,
                    {.Peer = requestlog::limits::kLinePeerBytes,
                     .Method = requestlog::limits::kLineMethodBytes,
                     .Host = requestlog::limits::kLineHostBytes,
                     .Target = requestlog::limits::kLineTargetBytes,
                     .Message = requestlog::limits::kLineMessageBytes},
                    true);
}

// "Mmm dd hh:mm:ss" of `when` in local time.
struct TimeText {
  std::array<char, 15> Text;
};

TimeText formatLocalTime(std::time_t when) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  localtime_r(&when, &local);
  // Built by hand rather than with strftime so the month names never follow the locale, and
  // rather than with snprintf, which costs more than the rest of the line.
  TimeText out;
  char* to = out.Text.data();
  auto twoDigits = [&to](int v, char pad, char after) {
    *to++ = v < 10 ? pad : static_cast<char>('0' + v / 10);
    *to++ = static_cast<char>('0' + v % 10);
    if (after != '\0') *to++ = after;
  };
  std::memcpy(to, kMonths[local.tm_mon], 3);
  to += 3;
  *to++ = ' ';
  twoDigits(local.tm_mday, ' ', ' ');
  twoDigits(local.tm_hour, '0', ':');
  twoDigits(local.tm_min, '0', ':');
  twoDigits(local.tm_sec, '0', '\0');
  return out;
}

// The text of the second this thread last stamped a line in: lines come many a second, and
// localtime_r takes a lock and walks the zone's rules every time. The zone is not looked at
// between: libc rewrites its zone globals under that lock on every conversion, so reading them
// here would race with other threads' conversions. A tzset() therefore shows from the thread's
// next second on.
struct TimeCache {
  std::time_t When = 0;
  bool Valid = false;
  TimeText Text{};
};

thread_local TimeCache timeCache;

const TimeText& localTimeText(std::time_t when) {
  TimeCache& cache = timeCache;
  if (!cache.Valid || cache.When != when) {
    cache.Text = formatLocalTime(when);
    cache.When = when;
    cache.Valid = true;
  }
  return cache.Text;
}

// "<priority>Mmm dd hh:mm:ss tolvane[pid]: " for err or info; local time.
void appendHead(std::string& out, Severity severity, std::time_t when, int pid) {
  // Put together on the stack and appended once.
  char head[kHeadBytes];
  char* to = head;
  char* const end = head + sizeof head;
  *to++ = '<';
  to = std::to_chars(to, end, kFacilityKern * 8 + static_cast<int>(severity)).ptr;
  *to++ = '>';
  const TimeText& time = localTimeText(when);
  to = std::copy(time.Text.begin(), time.Text.end(), to);
  *to++ = ' ';
  to = std::copy(kIdentity.begin(), kIdentity.end(), to);
  *to++ = '[';
  to = std::to_chars(to, end, pid).ptr;
  to = std::copy_n("]: ", 3, to);
  out.append(head, static_cast<std::size_t>(to - head));
}

// The record for either kind of socket, each made when first needed: a datagram record carries
// the line as received (its long fields cut), a stream record the line framed like standard error.
struct Records {
  Severity Level;
  int Code;
  std::string_view Message;
  const http::Request& Request;
  std::time_t When;
  std::string Datagram, Stream;

  // The head, the line and its line feed written into one string: the record takes one
  // allocation, the line no string of its own.
  const std::string& forSocket(bool datagram) {
    std::string& record = datagram ? Datagram : Stream;
    if (record.empty()) {
      if (datagram) {
        record.reserve(kHeadBytes + lineBytes(Message, Request) + 1);
        appendHead(record, Level, When, processId());
        appendLogLine(record, Code, Message, Request);
      } else {
        record.reserve(kHeadBytes + 256 +
                       std::min(Message.size(), requestlog::limits::kLineMessageBytes));
        appendHead(record, Level, When, processId());
        appendFramedLogLine(record, Code, Message, Request);
      }
      if (record.back() != '\n') record.push_back('\n');
    }
    return record;
  }
};

// Waits, holding no descriptor, until one of the places for waiting sockets is free or `deadline`
// passes; true in the first case. Looked at every kLogPlacePoll: a burst of lines waits here for
// a daemon that reads, while a stalled daemon keeps every place taken until the lines give up.
asio::awaitable<bool> waitForPlace(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (WaitingPlace::taken.load() < requestlog::limits::kLogWaitingSockets) co_return true;
    const auto next = std::chrono::steady_clock::now() + requestlog::limits::kLogPlacePoll;
    if (next >= deadline) co_return false;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

std::string logLine(int code, std::string_view message, const http::Request& request) {
  std::string line;
  line.reserve(lineBytes(message, request));
  appendLogLine(line, code, message, request);
  return line;
}

std::string framedLogLine(int code, std::string_view message, const http::Request& request) {
  std::string line;
  line.reserve(256 + std::min(message.size(), requestlog::limits::kLineMessageBytes));
  appendFramedLogLine(line, code, message, request);
  return line;
}

std::string syslogRecord(Severity severity, std::string_view text, std::time_t when, int pid) {
  if (severity != Severity::err && severity != Severity::info) return {};
  std::string record;
  record.reserve(kHeadBytes + text.size());
  appendHead(record, severity, when, pid);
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

namespace {
LogLineCounts lineCounts;
}  // namespace

const LogLineCounts& logLineCounts() {
  return lineCounts;
}

asio::awaitable<void> logger(std::span<const std::string_view> sockets, Severity severity, int code,
                             std::string_view message, const http::Request& request) {
  if (severity != Severity::err && severity != Severity::info) {
    // Nothing to write, but the connection is opened and closed as for any line.
    const LogSocket unused = connectLog(sockets);
    co_return;
  }
  Records records{severity, code, message, request, std::time(nullptr), {}, {}};
  // The record goes out (cut where a datagram cannot hold it) within the delivery time: to the
  // first socket that accepts, and after a failed send to one fresh connection for one more try,
  // with no pause between; a line that found every waiting place taken tries again, on a fresh
  // connection, once a place is free. Written out here rather than in coroutines of their own:
  // a line that goes out at once costs this coroutine alone.
  auto deadline = std::chrono::steady_clock::now() + requestlog::limits::kLogDeliveryTime;
  // During a stop, within its bound: the line waits no longer than its reply can.
  if (const auto cutAt = http::cutOffTime(request);
      cutAt != std::chrono::steady_clock::time_point::max()) {
    deadline = std::min(deadline, cutAt - requestlog::limits::kLogBeforeCutOff);
  }
  std::string cut;
  for (int attempt = 0; attempt < 2;) {
    Sent sent = Sent::failed;
    {
      const LogSocket socket = connectLog(sockets);
      if (socket.Fd < 0) break;
      std::string streamCut;  // a stream record is never cut: it is bounded already
      Sending sending{
          socket, records.forSocket(socket.Datagram), socket.Datagram ? cut : streamCut, {}, 0};
      sending.Rest = sending.Cut.empty() ? std::string_view(sending.Whole) : sending.Cut;
      sent = sendNow(sending);
      if (sent == Sent::full) sent = co_await sendWhenWritable(sending, deadline);
      if (sent == Sent::delivered) {
        (socket.Datagram ? lineCounts.Datagram : lineCounts.Stream)
            .fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (sent == Sent::delivered) co_return;
    if (sent == Sent::timedOut) break;
    if (sent == Sent::noPlace) {
      if (!co_await waitForPlace(deadline)) break;
      continue;
    }
    ++attempt;
  }
  // No log daemon took the line in time: keep it on standard error and let the reply go out.
  lineCounts.StandardError.fetch_add(1, std::memory_order_relaxed);
  base::diagnosticFramed(framedLogLine(code, message, request));
}

}  // namespace tolvane
