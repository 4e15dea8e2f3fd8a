#include "platform/base/diagnostic.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "platform/base/limits.hpp"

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

std::string withoutFiller(std::string s) {
  return s.substr(std::min(s.find_first_not_of('x'), s.size()));
}

// Reads `fd` on a thread of its own until stopped, as a journal that caught up would.
struct Reader {
  explicit Reader(int fd)
      : Thread([this, fd] {
          setNonBlocking(fd, true);
          char buffer[4096];
          for (;;) {
            pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
            const bool stopping = Stop.load();
            if (::poll(&ready, 1, 20) == 1) {
              ssize_t n = ::read(fd, buffer, sizeof buffer);
              if (n > 0) Got.append(buffer, static_cast<std::size_t>(n));
              if (n > 0) continue;
            }
            if (stopping) return;
          }
        }) {}
  std::string stop() {
    Stop = true;
    Thread.join();
    return withoutFiller(Got);
  }
  std::atomic<bool> Stop{false};
  std::string Got;
  std::thread Thread;
};

const char* const kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// A full pipe or stream socket (a journal that stopped reading) neither blocks the caller nor gets
// part of a line; the line waits and goes out whole once there is room.
TEST(Diagnostic, FullStandardErrorHoldsTheLineWithoutBlocking) {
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
    {
      StderrTo redirected(fds[1]);
      auto call = std::async(std::launch::async, [] { diagnostic("while full"); });
      // Not a timing figure: a blocked call would otherwise hang the test for good.
      const bool returned = call.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      EXPECT_TRUE(returned) << "diagnostic blocked on a full standard error";
      Reader reader(fds[0]);
      call.wait();
      EXPECT_TRUE(flushDiagnostics(std::chrono::seconds(10)));
      EXPECT_THAT(reader.stop(), MatchesRegex(std::string(kStamp) + "while full\n"));
      diagnostic("with room");
      EXPECT_TRUE(flushDiagnostics(std::chrono::seconds(10)));
    }
    EXPECT_THAT(drain(fds[0]), MatchesRegex(std::string(kStamp) + "with room\n"));
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// Beyond the queue's bound, entries are dropped whole and counted; what goes out is whole lines
// only, and the count follows once standard error takes lines again.
TEST(Diagnostic, OverflowDropsWholeEntriesAndReportsTheCount) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  fill(fds[1]);
  const int total = 2 * static_cast<int>(limits::kStandardErrorQueueBytes / 4000);
  std::string out;
  {
    StderrTo redirected(fds[1]);
    for (int i = 0; i < total; ++i) {
      diagnostic("entry " + std::to_string(1000 + i) + " " + std::string(3980, 'y'));
    }
    Reader reader(fds[0]);
    EXPECT_TRUE(flushDiagnostics(std::chrono::seconds(10)));
    out = reader.stop();
  }
  ::close(fds[0]);
  ::close(fds[1]);
  std::istringstream lines(out);
  int entries = 0;
  int dropped = -1;
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line.substr(0, 40));
    if (line.find("log: ") == 20) {
      dropped = std::stoi(line.substr(25));
      EXPECT_THAT(line,
                  MatchesRegex(std::string(kStamp) +
                               "log: [0-9]+ lines dropped: standard error did not take them"));
      continue;
    }
    EXPECT_EQ(dropped, -1) << "the count comes last";
    EXPECT_THAT(line, MatchesRegex(std::string(kStamp) + "entry [0-9]{4} y{3980}"));
    ++entries;
  }
  EXPECT_GT(entries, 0);
  EXPECT_LT(entries, total);
  EXPECT_EQ(entries + dropped, total);
}

// A pipe owned by another user cannot be reopened non-blocking (a supervisor that hands its own
// pipe to a service it drops to an unprivileged user): with its reader stalled, callers still
// never wait, the lines beyond the queue are dropped and counted, and once the reader comes back
// every line that went out is whole and the count follows. Runs in a child of its own, which
// gives up root.
bool stalledForeignPipe(int total) {
  // A hang here means a caller blocked: fail instead of hanging the test run.
  ::alarm(30);
  int fds[2];
  if (::pipe(fds) != 0) return false;
  ::dup2(fds[1], STDERR_FILENO);
  const int report = ::dup(STDOUT_FILENO);
  auto fail = [report](std::string_view why) {
    (void)!::write(report, why.data(), why.size());
    return false;
  };
  if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
    return fail("setresuid failed\n");
  if (::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK) >= 0)
    return fail("the pipe could be reopened\n");
  for (int i = 0; i < total; ++i) {
    diagnostic("entry " + std::to_string(1000 + i) + " " + std::string(3980, 'y'));
  }
  if (flushDiagnostics(std::chrono::milliseconds(50))) return fail("nothing waited\n");
  Reader reader(fds[0]);
  if (!flushDiagnostics(std::chrono::seconds(30))) return fail("never flushed\n");
  std::istringstream lines(reader.stop());
  int entries = 0;
  int dropped = -1;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("log: ") == 20 && dropped == -1) {
      dropped = std::stoi(line.substr(25));
    } else if (dropped != -1 || line.size() != 20 + 11 + 3980 || line.find("entry ") != 20) {
      return fail("broken or late line: " + line.substr(0, 60) + "\n");
    } else {
      ++entries;
    }
  }
  if (entries == 0 || dropped <= 0 || entries + dropped != total)
    return fail("counts: " + std::to_string(entries) + " + " + std::to_string(dropped) + "\n");
  return true;
}

TEST(DiagnosticDeathTest, BlockingStandardErrorIsWrittenByTheWriterAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a pipe to another user";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int total = 2 * static_cast<int>(limits::kStandardErrorQueueBytes / 4000);
  EXPECT_EXIT(std::_Exit(stalledForeignPipe(total) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(Diagnostic, FramesAndCutsTheLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct {
    std::string Line;
    std::string Want;  // a regular expression after the stamp
  } cases[] = {
      // One entry, one line: a line feed inside is escaped, even one that leads a tab.
      {"a\nb\x01", "a\\\\x0ab\\\\x01\n"},
      {"a\n\tforged 200\n", "a\\\\x0a\tforged 200\\\\x0a\n"},
      {std::string(20000, 'z'), "z{8150}\\.\\.\\. \\[11850 bytes cut\\]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Want);
    Reader reader(fds[0]);
    {
      StderrTo redirected(fds[1]);
      diagnostic(c.Line);
      EXPECT_TRUE(flushDiagnostics(std::chrono::seconds(10)));
    }
    const std::string got = reader.stop();
    EXPECT_LE(got.size(), limits::kLineBytes);
    EXPECT_THAT(got, MatchesRegex(std::string(kStamp) + c.Want));
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tolvane::base
