#include "requestlog/logger.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/limits.hpp"
#include "platform/base/testing/run_to_end.hpp"
#include "platform/testing/test_request.hpp"
#include "requestlog/limits.hpp"
#include "requestlog/testing/log_socket.hpp"

namespace tolvane {
namespace {

using fixtures::kRequest;

int openFds() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

// A temporary directory holding local sockets the tests listen on.
class LogSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    char pattern[] = "/tmp/tolvane-log-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    for (const std::string& path : paths_) ::unlink(path.c_str());
    ::rmdir(dir_.c_str());
  }

  // Binds a socket of the type at dir/name (listening when it is a stream); returns its fd.
  int bindSocket(const std::string& name, int type) {
    std::string path = dir_ + "/" + name;
    int fd = fixtures::bindLocalSocket(path, type);
    EXPECT_GE(fd, 0) << path;
    fds_.push_back(fd);
    paths_.push_back(path);
    return fd;
  }
  // The path of dir/name, kept alive for the whole test.
  std::string_view path(const std::string& name) { return names_.emplace_back(dir_ + "/" + name); }

  static std::string receiveDatagram(int fd) {
    return fixtures::receiveDatagram(fd).value_or(std::string());
  }
  static std::string acceptAndReadAll(int listener) {
    pollfd ready{.fd = listener, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 0) != 1) return "<no connection>";
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return "<no connection>";
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      all.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return all;
  }

  // The expected record for "now" (one of two seconds), on a datagram or a stream socket.
  std::pair<std::string, std::string> expected(Severity severity, int code,
                                               std::string_view message, std::time_t before,
                                               bool stream = false) {
    std::string text =
        stream ? framedLogLine(code, message, kRequest) : logLine(code, message, kRequest);
    int pid = static_cast<int>(::getpid());
    return {syslogRecord(severity, text, before, pid),
            syslogRecord(severity, text, before + 1, pid)};
  }

  std::string dir_;
  std::vector<int> fds_;
  std::vector<std::string> paths_;
  std::deque<std::string> names_;
};

TEST(LogLine, FieldsInOrder) {
  EXPECT_EQ(
      logLine(404, "Invalid request, someone probing?", kRequest),
      "[2001:db8::1]:50522 GET autoconfig.b.example "
      "/mail/config-v1.1.xml?emailaddress=a%40b.example 404 Invalid request, someone probing?");
  const fixtures::TestRequest bare(
      {.Method = "POST", .Target = "/x", .Host = "h", .Peer = "192.0.2.1:5678"});
  EXPECT_EQ(logLine(100, "", bare), "192.0.2.1:5678 POST h /x 100 ");
  // A field of exactly its bound goes whole; one byte more is cut.
  const std::string atBound(requestlog::limits::kRecordHostBytes, 'h');
  const std::string overBound(requestlog::limits::kRecordHostBytes + 1, 'h');
  const fixtures::TestRequest full(
      {.Method = "POST", .Target = "/x", .Host = atBound, .Peer = "192.0.2.1:5678"});
  EXPECT_EQ(logLine(200, "m", full), "192.0.2.1:5678 POST " + atBound + " /x 200 m");
  const fixtures::TestRequest over(
      {.Method = "POST", .Target = "/x", .Host = overBound, .Peer = "192.0.2.1:5678"});
  EXPECT_EQ(logLine(200, "m", over),
            "192.0.2.1:5678 POST " + std::string(requestlog::limits::kRecordHostBytes - 20, 'h') +
                "... [21 bytes cut] /x 200 m");
}

TEST(SyslogRecord, ExactBytes) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::time_t dec6 = 1796526245;   // 2026-12-06 03:04:05 UTC
  const std::time_t nov16 = 1794836000;  // 2026-11-16 13:33:20 UTC
  struct {
    Severity Level;
    std::time_t When;
    std::string_view Text, Want;
  } cases[] = {
      {Severity::err, dec6, "a b", "<3>Dec  6 03:04:05 tolvane[812]: a b\n"},
      {Severity::info, nov16, "x 200 :-) /t/", "<6>Nov 16 13:33:20 tolvane[812]: x 200 :-) /t/\n"},
      {Severity::err, dec6, "ends\n", "<3>Dec  6 03:04:05 tolvane[812]: ends\n"},
      {Severity::err, dec6, "one\ntwo\n\nthree",
       "<3>Dec  6 03:04:05 tolvane[812]: one\ntwo\n\nthree\n"},
      {Severity::err, dec6, "", "<3>Dec  6 03:04:05 tolvane[812]: \n"},
      {static_cast<Severity>(4), dec6, "warn", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(syslogRecord(c.Level, c.Text, c.When, 812), c.Want);
  }
}

TEST(CutRecord, KeepsTheHeadAndCountsWhatWasLeftOut) {
  const std::string head = "<3>Dec  6 03:04:05 tolvane[812]: ";
  const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  // Room for the head, ten bytes of text and a marker with a two-digit count.
  const std::size_t limit = head.size() + 10 + 19;
  struct {
    std::string Record;
    std::size_t Limit;
    std::string Want;
  } cases[] = {
      {head + forty + "\n", 200, head + forty + "\n"},
      {head + forty + "\n", limit, head + "0123456789... [30 bytes cut]\n"},
      // A message's own final line feed counts as a byte left out.
      {head + forty.substr(1) + "\n\n", limit, head + "123456789a... [30 bytes cut]\n"},
      // Never half a UTF-8 sequence: "\xC3\xA9" is one character.
      {head + "012345678\xC3\xA9" + forty.substr(10) + "\n", limit,
       head + "012345678... [32 bytes cut]\n"},
      // No room for any text after the head.
      {head + forty + "\n", head.size() + 17, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Record);
    std::string got = cutRecord(c.Record, c.Limit);
    EXPECT_EQ(got, c.Want);
    EXPECT_LE(got.size(), c.Limit);
  }
}

// On a thread of its own: a thread keeps the text of the second it last stamped, and this second
// was stamped in UTC above.
TEST(SyslogRecord, TimeStampIsLocalTime) {
  ::setenv("TZ", "JST-9", 1);
  ::tzset();
  std::string record;
  std::thread([&record] { record = syslogRecord(Severity::err, "t", 1796526245, 1); }).join();
  EXPECT_EQ(record, "<3>Dec  6 12:04:05 tolvane[1]: t\n");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

TEST_F(LogSocketTest, DatagramRecordsForErrAndInfo) {
  int fd = bindSocket("log", SOCK_DGRAM);
  const std::string_view paths[] = {path("log")};
  struct {
    Severity Level;
    int Code;
    std::string_view Message;
  } cases[] = {
      {Severity::err, 404, "Invalid request, someone probing?"},
      {Severity::info, 200, ":-) /usr/share/tolvane/templates/"},
      {Severity::err, 503, "open x.template: no such file or directory\n"},
      {Severity::err, 100, "<?xml version=\"1.0\"?>\r\n<Autodiscover>\n</Autodiscover>"},
      {Severity::err, 100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    std::time_t before = std::time(nullptr);
    fixtures::runToEnd(logger(paths, c.Level, c.Code, c.Message, kRequest));
    auto [a, b] = expected(c.Level, c.Code, c.Message, before);
    std::string got = receiveDatagram(fd);
    EXPECT_TRUE(got == a || got == b) << got;
    EXPECT_EQ(receiveDatagram(fd), "") << "one datagram per line";
  }
}

TEST_F(LogSocketTest, SeverityNeitherErrNorInfoWritesNothing) {
  int fd = bindSocket("log", SOCK_DGRAM);
  const std::string_view paths[] = {path("log")};
  fixtures::runToEnd(logger(paths, static_cast<Severity>(5), 404, "x", kRequest));
  EXPECT_EQ(receiveDatagram(fd), "");
}

TEST_F(LogSocketTest, SearchTriesEveryDatagramPathBeforeAnyStream) {
  int stream = bindSocket("stream", SOCK_STREAM);
  int dgram = bindSocket("dgram", SOCK_DGRAM);
  const std::string_view paths[] = {path("missing"), path("stream"), path("dgram")};
  fixtures::runToEnd(logger(paths, Severity::err, 404, "m", kRequest));
  EXPECT_NE(receiveDatagram(dgram), "");
  EXPECT_EQ(acceptAndReadAll(stream), "<no connection>");
}

TEST_F(LogSocketTest, FallsThroughToStreamSocketAndClosesIt) {
  int stream = bindSocket("stream", SOCK_STREAM);
  const std::string_view paths[] = {path("missing"), path("stream")};
  std::time_t before = std::time(nullptr);
  fixtures::runToEnd(logger(paths, Severity::err, 404, "one\ntwo", kRequest));
  auto [a, b] = expected(Severity::err, 404, "one\ntwo", before, true);
  EXPECT_TRUE(a.ends_with(" 404 one\\x0atwo\n")) << a;
  // Reading to end of file shows the connection was closed after the one record.
  std::string got = acceptAndReadAll(stream);
  EXPECT_TRUE(got == a || got == b) << got;
}

// On a stream socket a record is one line, framed and cut like standard error's: a body's line
// feeds are escaped, so they cannot start records of their own, and a long one cannot be split
// into pieces.
TEST_F(LogSocketTest, StreamRecordIsOneFramedLineWithinTheBound) {
  int stream = bindSocket("stream", SOCK_STREAM);
  const std::string_view paths[] = {path("stream")};
  std::string message = "<a/>\n<6>Dec  6 03:04:05 tolvane[1]: x GET h / 200 :-) /t/\n";
  message += std::string(300000, 'x');
  int fds = openFds();
  fixtures::runToEnd(logger(paths, Severity::err, 100, message, kRequest));
  const std::string got = acceptAndReadAll(stream);
  EXPECT_LE(got.size(), base::limits::kLineBytes);
  EXPECT_TRUE(got.starts_with("<3>")) << got.substr(0, 100);
  EXPECT_TRUE(got.ends_with(" bytes cut]\n")) << got.substr(got.size() - 100);
  EXPECT_NE(got.find(" 100 <a/>\\x0a<6>Dec  6 03:04:05 tolvane[1]: "), std::string::npos);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1);
  EXPECT_EQ(openFds(), fds);
}

// Each long field is cut on its own, so every record still shows the code and the message; the
// record then fits one datagram and is never cut at its end.
TEST_F(LogSocketTest, LongFieldsAreCutEachSoTheRecordKeepsItsOutcome) {
  int fd = bindSocket("log", SOCK_DGRAM);
  const std::string_view paths[] = {path("log")};
  const std::string host(300000, 'h');
  const std::string target = "/" + std::string(300000, 't');
  const std::string body(4 << 20, 'b');
  // What is kept of a field is its bound less the marker's room: 16 bytes and the digits of the
  // field's length.
  struct {
    std::string_view Host, Target, Message;
    std::string Want;
  } cases[] = {
      {host, "/x", "Not a Quenmark MX",
       std::string(requestlog::limits::kRecordHostBytes - 22, 'h') +
           "... [298998 bytes cut] /x 404 Not a Quenmark MX\n"},
      {"h", target, "Not a Quenmark MX",
       "/" + std::string(requestlog::limits::kRecordTargetBytes - 23, 't') +
           "... [283639 bytes cut] 404 Not a Quenmark MX\n"},
      {"h", "/x", body,
       " h /x 404 " + std::string(requestlog::limits::kRecordMessageBytes - 23, 'b') +
           "... [4096023 bytes cut]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Want.substr(c.Want.size() - 40));
    http::Request request = kRequest;
    request.Host = c.Host;
    request.Target = c.Target;
    testing::internal::CaptureStderr();
    fixtures::runToEnd(logger(paths, Severity::err, 404, c.Message, request));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::string got = receiveDatagram(fd);
    EXPECT_TRUE(got.ends_with(c.Want))
        << got.substr(got.size() - std::min<std::size_t>(got.size(), 100));
    EXPECT_LT(got.size(), 120000u);
    EXPECT_EQ(receiveDatagram(fd), "") << "one datagram";
  }
}

// Fills the receive queue of the datagram socket at `path` from sockets of its own, so that the
// next sender finds it full; returns the filling sockets, to be closed after the test.
std::vector<int> fillQueue(const std::string& path) {
  std::vector<int> fillers;
  for (int round = 0; round < 64; ++round) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      break;
    }
    fillers.push_back(fd);
    int sent = 0;
    while (::send(fd, "f", 1, 0) == 1) ++sent;
    // Refused on the first datagram: the receiver's queue, not this sender's buffer, is full.
    if (sent == 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return fillers;
  }
  ADD_FAILURE() << "could not fill the receive queue of " << path;
  return fillers;
}

// Runs `task` on an io_context together with a 10 ms ticker; returns how often it ticked.
int runCountingTicks(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  int ticks = 0;
  boost::asio::steady_timer ticker(io);
  std::function<void(boost::system::error_code)> tick = [&](boost::system::error_code) {
    ++ticks;
    ticker.expires_after(std::chrono::milliseconds(10));
    ticker.async_wait(tick);
  };
  tick({});
  // Stops the ticker with the io_context once the task ends.
  fixtures::runToEnd(io, std::move(task));
  return ticks;
}

TEST_F(LogSocketTest, StalledReceiverNeitherHoldsTheThreadNorLosesTheLine) {
  int fd = bindSocket("log", SOCK_DGRAM);
  const std::string_view paths[] = {path("log")};
  std::vector<int> fillers = fillQueue(std::string(path("log")));
  int fds = openFds();
  testing::internal::CaptureStderr();
  auto started = std::chrono::steady_clock::now();
  int ticks = runCountingTicks(logger(paths, Severity::err, 404, "stalled\n<0>forged", kRequest));
  auto took = std::chrono::steady_clock::now() - started;
  std::string err = testing::internal::GetCapturedStderr();
  // The thread ran other work while the line waited; the line gave up at the bound, on stderr.
  EXPECT_GT(ticks, 20);
  EXPECT_GE(took, requestlog::limits::kLogDeliveryTime);
  EXPECT_TRUE(err.ends_with(logLine(404, "stalled\\x0a<0>forged", kRequest) + "\n")) << err;
  EXPECT_EQ(openFds(), fds);
  for (int filler : fillers) ::close(filler);
  std::vector<std::string> queued;
  while (std::optional<std::string> record = fixtures::receiveDatagram(fd))
    queued.push_back(*record);
  EXPECT_FALSE(std::any_of(queued.begin(), queued.end(),
                           [](const std::string& r) { return r.find("stalled") != r.npos; }));
}

// With the log stalled, at most kLogWaitingSockets lines hold a socket while they wait; the rest
// wait without one, so the descriptors connections need stay free, and every line ends on
// standard error.
TEST_F(LogSocketTest, WaitingSocketsAreBoundedTheRestGoToStandardError) {
  bindSocket("log", SOCK_DGRAM);
  const std::string_view paths[] = {path("log")};
  std::vector<int> fillers = fillQueue(std::string(path("log")));
  const int lines = 3 * requestlog::limits::kLogWaitingSockets;
  std::vector<std::string> messages;
  for (int i = 0; i < lines; ++i) messages.push_back("waiting " + std::to_string(i));
  boost::asio::io_context io;
  boost::asio::steady_timer sampler(io);
  int finished = 0;
  int most = 0;
  testing::internal::CaptureStderr();
  // After the io_context's own descriptors and the capture's file.
  const int before = openFds();
  for (const std::string& message : messages) {
    boost::asio::co_spawn(io, logger(paths, Severity::err, 404, message, kRequest),
                          [&](std::exception_ptr) { ++finished; });
  }
  std::function<void(boost::system::error_code)> sample = [&](boost::system::error_code) {
    most = std::max(most, openFds() - before);
    if (finished == lines) return;
    sampler.expires_after(std::chrono::milliseconds(10));
    sampler.async_wait(sample);
  };
  sample({});
  io.run_for(std::chrono::seconds(10));
  const std::string err = testing::internal::GetCapturedStderr();
  for (int filler : fillers) ::close(filler);
  EXPECT_EQ(finished, lines);
  EXPECT_LE(most, requestlog::limits::kLogWaitingSockets);
  EXPECT_GT(most, 0);
  for (const std::string& message : messages) {
    EXPECT_NE(err.find(" 404 " + message + "\n"), std::string::npos) << message;
  }
  EXPECT_LE(openFds(), before);
}

// Where no log socket exists (a container), the search is not repeated per line; a socket that
// appears later (a host's /dev/log mounted) is used after the pause.
TEST_F(LogSocketTest, AbsentLogIsSearchedAgainOnlyAfterThePause) {
  const std::string_view paths[] = {path("log")};
  testing::internal::CaptureStderr();
  fixtures::runToEnd(logger(paths, Severity::err, 404, "first", kRequest));
  int fd = bindSocket("log", SOCK_DGRAM);
  fixtures::runToEnd(logger(paths, Severity::err, 404, "second", kRequest));
  std::this_thread::sleep_for(requestlog::limits::kLogSearchPause + std::chrono::milliseconds(100));
  fixtures::runToEnd(logger(paths, Severity::err, 404, "third", kRequest));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" 404 first\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" 404 second\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("third"), std::string::npos) << err;
  EXPECT_TRUE(receiveDatagram(fd).ends_with(" 404 third\n"));
  EXPECT_EQ(receiveDatagram(fd), "");
}

TEST_F(LogSocketTest, ReceiverThatCatchesUpGetsTheRecord) {
  int fd = bindSocket("log", SOCK_DGRAM);
  const std::string_view paths[] = {path("log")};
  std::vector<int> fillers = fillQueue(std::string(path("log")));
  std::vector<std::string> received;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until && ::poll(&ready, 1, 100) >= 0) {
      if (std::optional<std::string> record = fixtures::receiveDatagram(fd)) {
        received.push_back(*record);
        if (record->find(" caught up") != std::string::npos) return;
      }
    }
  });
  testing::internal::CaptureStderr();
  fixtures::runToEnd(logger(paths, Severity::err, 404, "caught up", kRequest));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  reader.join();
  for (int filler : fillers) ::close(filler);
  ASSERT_FALSE(received.empty());
  EXPECT_TRUE(received.back().ends_with(" 404 caught up\n")) << received.back();
}

TEST_F(LogSocketTest, RefusedSendPutsTheLineOnStandardErrorOnce) {
  int fd = bindSocket("log", SOCK_DGRAM);
  // A receiver shut for reading accepts connections but refuses every datagram (EPIPE), so the
  // reconnect and retry fail too.
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
  const std::string_view paths[] = {path("log")};
  int fds = openFds();
  testing::internal::CaptureStderr();
  fixtures::runToEnd(logger(paths, Severity::err, 404, "refused", kRequest));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.ends_with(" 404 refused\n")) << err;
  EXPECT_EQ(err.find(" 404 refused"), err.rfind(" 404 refused")) << "once, not per attempt";
  EXPECT_EQ(openFds(), fds) << "the log connection is closed on the failure path too";
}

TEST_F(LogSocketTest, NoSocketWritesTheLineToStandardError) {
  const std::string_view paths[] = {path("missing"), path("also-missing")};
  int fds = openFds();
  testing::internal::CaptureStderr();
  fixtures::runToEnd(
      logger(paths, Severity::err, 404, "Invalid request, someone probing?", kRequest));
  std::string err = testing::internal::GetCapturedStderr();
  // "YYYY/MM/DD hh:mm:ss " then the line text.
  EXPECT_EQ(err.substr(20), logLine(404, "Invalid request, someone probing?", kRequest) + "\n");
  EXPECT_EQ(err.size() > 20 ? err.substr(4, 1) + err.substr(7, 1) + err.substr(13, 1) : "", "//:");
  EXPECT_EQ(openFds(), fds);
}

TEST_F(LogSocketTest, NoSocketLineEndsInOneLineFeedWhateverTheMessage) {
  const std::string_view paths[] = {path("missing")};
  // Error texts and the decoded-record trace arrive with their own line feed.
  const struct {
    std::string_view Message;
    std::string_view Tail;
  } cases[] = {
      {"EOF\n", " 503 EOF\n"},
      {"{{ Autodiscover}  a@b}\n", " 503 {{ Autodiscover}  a@b}\n"},
      {"two\nlines", " 503 two\\x0alines\n"},
      // A body forging an entry of its own, with a tab-led continuation or without: one line.
      {"<a/>\n<0>forged\n", " 503 <a/>\\x0a<0>forged\n"},
      {"<a/>\n\tGET / 200 :-)", " 503 <a/>\\x0a\tGET / 200 :-)\n"},
      {std::string_view("a\0<0>b\r\n\x1b[1m", 12), " 503 a\\x00<0>b\\x0d\\x0a\\x1b[1m\n"},
      {"ends in two\n\n", " 503 ends in two\\x0a\n"},
      {"", " 503 \n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    fixtures::runToEnd(logger(paths, Severity::err, 503, c.Message, kRequest));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.ends_with(c.Tail)) << err;
    EXPECT_FALSE(err.ends_with(std::string(c.Tail) + "\n")) << err;
  }
}

}  // namespace
}  // namespace tolvane
