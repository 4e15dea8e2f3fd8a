#include "platform/base/diagnostic.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace tolvane::base {
namespace {

// One write without waiting for the reader. A line goes out whole or not at all: a unix stream
// socket queues a short send as one buffer, and a pipe takes up to PIPE_BUF bytes at once.
void writeWithoutWaiting(std::string_view out) {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    // Under systemd standard error is the journal's stream socket.
    while (::send(STDERR_FILENO, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
           errno == EINTR) {
    }
    return;
  }
  if (S_ISFIFO(st.st_mode)) {
    // O_NONBLOCK on descriptor 2 itself would change the pipe for every process sharing it; a
    // descriptor of our own, opened anew through /proc, can be non-blocking alone.
    int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    while (::write(fd, out.data(), out.size()) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return;
  }
  // A terminal or a file takes the line without waiting on a reader.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, out.data(), out.size());
}

}  // namespace

void diagnostic(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out(stamp, n);
  out.append(line);
  out.push_back('\n');
  // One write, so concurrent lines do not interleave.
  writeWithoutWaiting(out);
}

}  // namespace tolvane::base
