#include "requestlog/logger.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/http/diagnostic.hpp"

namespace tolvane {
namespace {

constexpr std::string_view kIdentity = "tolvane";
constexpr int kFacilityKern = 0;

// Closes the log connection on every way out of a call.
struct Socket {
  int fd = -1;
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(-1); }
  void reset(int next) {
    if (fd >= 0) ::close(fd);
    fd = next;
  }
};

// The first local log socket that accepts a connection: every path as a datagram socket, then
// every path as a stream socket. -1 when none does.
int connectLog(std::span<const std::string_view> paths) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (std::string_view path : paths) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (path.empty() || path.size() >= sizeof address.sun_path) continue;
      std::memcpy(address.sun_path, path.data(), path.size());
      int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return fd;
      }
      ::close(fd);
    }
  }
  return -1;
}

// Sends the whole record: one datagram, or on a stream as many writes as the kernel needs.
// MSG_NOSIGNAL because a log daemon that went away must not end the process with SIGPIPE.
bool sendRecord(int fd, std::string_view record) {
  while (!record.empty()) {
    ssize_t sent = ::send(fd, record.data(), record.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    record.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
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

void logger(Severity severity, int code, std::string_view message, const http::Request& request) {
  logger(severity, code, message, request, kSyslogPaths);
}

void logger(Severity severity, int code, std::string_view message, const http::Request& request,
            std::span<const std::string_view> socketPaths) {
  std::string text = logLine(code, message, request);
  Socket socket;
  socket.reset(connectLog(socketPaths));
  if (socket.fd < 0) {
    // No log daemon to take the line: keep it on standard error and let the reply go out. The
    // diagnostic ends the line itself, so a message's own final line feed would leave a blank one.
    std::string_view line = text;
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (severity == Severity::err || severity == Severity::info) http::diagnostic(line);
    return;
  }
  std::string record =
      syslogRecord(severity, text, std::time(nullptr), static_cast<int>(::getpid()));
  if (record.empty()) return;
  if (!sendRecord(socket.fd, record)) {
    // One fresh connection and one more try; a second failure loses the line silently.
    socket.reset(-1);
    socket.reset(connectLog(socketPaths));
    if (socket.fd >= 0) sendRecord(socket.fd, record);
  }
}

}  // namespace tolvane
