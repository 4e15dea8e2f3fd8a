#include "platform/base/diagnostic.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

namespace tolvane::base {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

void setNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// Writes until not even one more byte fits, then leaves the descriptor blocking again, as a
// service's standard error is.
void fill(int fd) {
  setNonBlocking(fd, true);
  std::string chunk(4096, 'x');
  for (std::size_t size = chunk.size(); size > 0; size /= 2) {
    while (::write(fd, chunk.data(), size) > 0) {
    }
  }
  setNonBlocking(fd, false);
}

std::string drain(int fd) {
  setNonBlocking(fd, true);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Standard error pointed at `fd` for the test's lifetime.
struct StderrTo {
  explicit StderrTo(int fd) : Saved(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  ~StderrTo() {
    ::dup2(Saved, STDERR_FILENO);
    ::close(Saved);
  }
  int Saved;
};

// A full pipe or stream socket (a journal that stopped reading) neither blocks the caller nor
// gets part of a line; once there is room again, lines go out whole.
TEST(Diagnostic, FullStandardErrorDropsTheLineWithoutBlocking) {
  enum class Kind { pipe, socket };
  for (Kind kind : {Kind::pipe, Kind::socket}) {
    SCOPED_TRACE(kind == Kind::pipe ? "pipe" : "socket");
    int fds[2];
    if (kind == Kind::pipe) {
      ASSERT_EQ(::pipe(fds), 0);
    } else {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      std::swap(fds[0], fds[1]);  // fds[0] reads, fds[1] writes, as for the pipe
    }
    fill(fds[1]);
    bool returned = false;
    {
      StderrTo redirected(fds[1]);
      auto call = std::async(std::launch::async, [] { diagnostic("while full"); });
      // Not a timing figure: a blocked call would otherwise hang the test for good.
      returned = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      if (!returned) drain(fds[0]);
      call.wait();
    }
    EXPECT_TRUE(returned) << "diagnostic blocked on a full standard error";
    EXPECT_THAT(drain(fds[0]), Not(HasSubstr("while full")));

    {
      StderrTo redirected(fds[1]);
      diagnostic("with room");
    }
    EXPECT_THAT(drain(fds[0]),
                MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} with room\n"));
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace tolvane::base
