#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace tolvane::http {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

boost::asio::awaitable<void> echo(const void*, ReplyWriter& w, const Request& r) {
  std::string out;
  for (std::string_view part : {r.Method, r.Target, r.Path, r.RawQuery, r.Host}) {
    out.append(part);
    out.push_back('|');
  }
  w.write(out);
  co_return;
}

// Writes as many bytes as the query names.
boost::asio::awaitable<void> sized(const void*, ReplyWriter& w, const Request& r) {
  w.write(std::string(std::stoul(std::string(r.RawQuery)), 'x'));
  co_return;
}

boost::asio::awaitable<void> body(const void*, ReplyWriter& w, const Request& r) {
  BodyRead read = co_await r.ReadBody(16);
  w.write(read.Error.empty() ? "got:" + read.Data : "err:" + read.Error);
}

boost::asio::awaitable<void> xml(const void*, ReplyWriter& w, const Request&) {
  w.write("\n<?xml version=\"1.0\"?><a/>");
  co_return;
}

boost::asio::awaitable<void> empty(const void*, ReplyWriter&, const Request&) {
  co_return;
}

boost::asio::awaitable<void> throws(const void*, ReplyWriter& w, const Request&) {
  w.write("never sent");
  throw std::runtime_error("boom");
  co_return;
}

boost::asio::awaitable<void> twice(const void*, ReplyWriter& w, const Request&) {
  w.write("partial");
  sendError(w, 503, "late");
  co_return;
}

boost::asio::awaitable<void> notFound(const void*, ReplyWriter& w, const Request&) {
  sendError(w, 404, "Not Found");
  co_return;
}

// Answers after a moment, as a request waiting for its DNS answer does.
boost::asio::awaitable<void> slow(const void*, ReplyWriter& w, const Request&) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  std::chrono::milliseconds(300));
  co_await timer.async_wait(boost::asio::use_awaitable);
  w.write("late");
}

// The route table's context, which every endpoint is handed; each test's server has its own. The
// streaming endpoint reports what it did there, for the test thread.
struct Probe {
  const std::string Greeting = "hello from the context";
  // Body bytes of the last streamed reply so far.
  mutable std::atomic<std::size_t> Written{0};
  // The most a writer held, over all streamed replies.
  mutable std::atomic<std::size_t> MostHeld{0};
  // A streamed reply was written to its end.
  mutable std::atomic<bool> StreamDone{false};
};

// Writes as many bytes as the query names in slices of 4 KiB, flushing whenever the writer is
// full, as renderers do; a query ending in "!" ends with a late error reply instead.
boost::asio::awaitable<void> streamed(const Probe& probe, ReplyWriter& w, const Request& r) {
  std::string query(r.RawQuery);
  const bool failLate = query.ends_with("!");
  std::size_t total = std::stoul(query);
  const std::string slice(4096, 's');
  std::size_t written = 0;
  probe.Written = 0;
  while (written < total) {
    w.write(std::string_view(slice).substr(0, std::min(slice.size(), total - written)));
    written += std::min(slice.size(), total - written);
    probe.Written = written;
    probe.MostHeld = std::max<std::size_t>(probe.MostHeld, w.body().size());
    if (w.full() && !(co_await w.flush()).empty()) break;
  }
  if (failLate) sendError(w, 503, "late");
  probe.StreamDone = true;
}

boost::asio::awaitable<void> greet(const Probe& probe, ReplyWriter& w, const Request&) {
  w.write(probe.Greeting);
  co_return;
}

const Route kRoutes[] = {
    {"/echo", echo},
    {"/a/b", echo},
    {"/sized", sized},
    {"/body", body},
    {"/xml", xml},
    {"/empty", empty},
    {"/throw", throws},
    {"/twice", twice},
    {"/stream", withContext<Probe, streamed>},
    {"/greet", withContext<Probe, greet>},
    {"/slow", slow},
};

// Decodes a chunked body; nullopt when the framing is broken.
std::optional<std::string> dechunk(std::string_view body) {
  std::string out;
  for (;;) {
    std::size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    body.remove_prefix(eol + 2);
    if (size == 0) return body == "\r\n" ? std::optional(out) : std::nullopt;
    if (body.size() < size + 2 || body.substr(size, 2) != "\r\n") return std::nullopt;
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = openServer(
        {.Port = 0, .Routes = {kRoutes, notFound, &probe_}, .Threads = 2, .MaxConnections = cap_});
    ASSERT_TRUE(opened.Handle) << opened.Error;
    server_ = std::move(opened.Handle);
    port_ = boundPort(*server_);
    thread_ = std::thread([this] { serve(*server_); });
  }
  void TearDown() override {
    if (!server_) return;
    stop(*server_);
    if (thread_.joinable()) thread_.join();
  }

  // A loopback connection with a receive time limit, so a broken server fails the test.
  int connectClient() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  static void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Everything until the server closes (or the time limit).
  static std::string readUntilClose(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Reads until `out` holds `size` bytes.
  static std::string readExactly(int fd, std::size_t size) {
    std::string out;
    char buffer[4096];
    while (out.size() < size) {
      ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - out.size()), 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  static bool closedWithin(int fd, int milliseconds) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, milliseconds) != 1) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK) == 0;
  }

  std::string exchange(std::string_view request) {
    int fd = connectClient();
    sendAll(fd, request);
    std::string reply = readUntilClose(fd);
    ::close(fd);
    return reply;
  }

  // The reply with its Date field taken out, for exact comparisons.
  static std::string withoutDate(std::string reply) {
    for (std::size_t at; (at = reply.find("Date: ")) != std::string::npos;) {
      reply.erase(at, reply.find("\r\n", at) + 2 - at);
    }
    return reply;
  }

  Probe probe_;          // outlives the server, whose endpoints report into it
  std::size_t cap_ = 0;  // 0: from the descriptor limit
  ServerHandle server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(ServerTest, RoutesAndFallback) {
  EXPECT_EQ(withoutDate(exchange("GET /echo?x=%41&y HTTP/1.1\r\nHost: Mail.Example\r\n"
                                 "Connection: close\r\n\r\n")),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 45\r\nConnection: close\r\n\r\n"
            "GET|/echo?x=%41&y|/echo|x=%41&y|Mail.Example|");
  EXPECT_EQ(withoutDate(exchange("POST /Echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
            "Not Found\n");
  // Escaped path bytes are decoded before routing; the log target keeps the client's form.
  EXPECT_THAT(exchange("GET /%61/b? HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"),
              HasSubstr("GET|/%61/b?|/a/b||h|"));
  EXPECT_THAT(exchange("GET http://Other.Host:81/echo?q HTTP/1.1\r\nHost: h\r\n"
                       "Connection: close\r\n\r\n"),
              HasSubstr("GET|http://Other.Host:81/echo?q|/echo|q|Other.Host:81|"));
  EXPECT_THAT(exchange("GET /echo/ HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"),
              StartsWith("HTTP/1.1 404 Not Found\r\n"));
  // Every endpoint gets the table's context.
  EXPECT_THAT(exchange("GET /greet HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"),
              HasSubstr("\r\n\r\nhello from the context"));
}

TEST_F(ServerTest, RedirectsToCanonicalPath) {
  EXPECT_EQ(withoutDate(exchange("GET //a/./x/../b?q=1 HTTP/1.1\r\nHost: h\r\n"
                                 "Connection: close\r\n\r\n")),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b?q=1\r\n"
            "Content-Type: text/html; charset=utf-8\r\nContent-Length: 43\r\n"
            "Connection: close\r\n\r\n<a href=\"/a/b?q=1\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(withoutDate(exchange("HEAD /a//b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b\r\n"
            "Content-Type: text/html; charset=utf-8\r\nContent-Length: 39\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(withoutDate(exchange("POST /a/b/.. HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_THAT(exchange("GET /a/%2e%2E/c%20d HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"),
              HasSubstr("Location: /c%20d\r\n"));
}

TEST_F(ServerTest, AsteriskAndConnect) {
  EXPECT_EQ(withoutDate(exchange("OPTIONS * HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(withoutDate(exchange("GET * HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(withoutDate(exchange("CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n"
                                 "Connection: close\r\n\r\n")),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
            "404 page not found\n");
}

TEST_F(ServerTest, MalformedRequestsGet400AndClose) {
  const std::string bad400 =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n400 Bad Request";
  for (std::string_view request : {
           "GET /echo HTTP/1.1\r\n\r\n",                             // no Host
           "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",       // two Hosts
           "GET echo HTTP/1.1\r\nHost: h\r\n\r\n",                   // not a target
           "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n",                  // bad escape in the path
           "GET /echo HTTP/1.1\r\nHost: h\r\nBad Field: x\r\n\r\n",  // space in a field name
           "GET /echo HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n",
           "GET /echo HTTP/1.1 x\r\nHost: h\r\n\r\n",
           "GET  /echo HTTP/1.1\r\nHost: h\r\n\r\n",
           // The body's length cannot be known unless chunked is the last coding.
           "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nabc",
           "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\nabc",
           // A folded field line is refused, not joined.
           "GET /echo HTTP/1.1\r\nHost: h\r\nX: one\r\n two\r\n\r\n",
       }) {
    SCOPED_TRACE(request);
    EXPECT_EQ(exchange(request), bad400);
  }
  // Unsupported versions are refused by the parser itself.
  EXPECT_EQ(exchange("GET /echo HTTP/2.0\r\nHost: h\r\n\r\n"), bad400);
  EXPECT_EQ(exchange("GET /echo HTTP/0.9\r\nHost: h\r\n\r\n"), bad400);
  // HTTP/1.0 needs no Host.
  EXPECT_THAT(exchange("GET /echo HTTP/1.0\r\n\r\n"), HasSubstr("GET|/echo|/echo|||"));
}

TEST_F(ServerTest, HeadLimit) {
  // Request line and fields together, the final blank line included.
  // Many fields, padded to an exact total.
  auto head = [](std::size_t total) {
    std::string out = "GET /empty HTTP/1.1\r\nHost: h\r\nConnection: close\r\n";
    const std::string field(50000, 'p');
    while (total - out.size() - 2 > field.size() + 20) out += "X-Pad: " + field + "\r\n";
    out += "X-End: " + std::string(total - out.size() - 2 - 9, 'e') + "\r\n";
    return out + "\r\n";
  };
  ASSERT_EQ(head(limits::kHeadBytes).size(), limits::kHeadBytes);
  EXPECT_THAT(exchange(head(limits::kHeadBytes)), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(exchange(head(limits::kHeadBytes + 1)),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
}

TEST_F(ServerTest, OneFieldMayFillTheHead) {
  auto head = [](std::size_t total) {
    std::string out = "GET /empty HTTP/1.1\r\nHost: h\r\nConnection: close\r\nX-Big: ";
    return out + std::string(total - out.size() - 4, 'b') + "\r\n\r\n";
  };
  EXPECT_THAT(exchange(head(limits::kHeadBytes)), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(exchange(head(limits::kHeadBytes + 1)),
              StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
}

// HEAD gets the header block of the reply GET would get, and never a body: not on the server's
// own refusals, not on error replies, not on a streamed document.
TEST_F(ServerTest, HeadGetsNoBodyOnAnyReply) {
  const std::string closing =
      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  struct {
    std::string Request;
    std::string Reply;
  } cases[] = {
      {"HEAD /echo HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n" + closing},
      {"HEAD /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n" + closing},
      {"HEAD /echo HTTP/1.1\r\nHost: h\r\nX: " + std::string(limits::kHeadBytes, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n" + closing},
      {"HEAD /nowhere HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"},
      {"HEAD /stream?200000 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Request.substr(0, 40));
    EXPECT_EQ(withoutDate(exchange(c.Request)), c.Reply);
  }
}

// A long reply goes out while it is written; a client that does not read holds the writer up
// with a bounded part of the reply held, and gets all of it once it reads.
TEST_F(ServerTest, StreamingWaitsForTheClient) {
  constexpr std::size_t kTotal = 64u << 20;
  int fd = connectClient();
  sendAll(fd, "GET /stream?" + std::to_string(kTotal) +
                  " HTTP/1.1\r\nHost: h\r\n"
                  "Connection: close\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(probe_.Written.load(), kTotal / 2);  // what the sockets hold, not the document
  EXPECT_FALSE(probe_.StreamDone.load());
  std::string reply = readUntilClose(fd);
  ::close(fd);
  EXPECT_TRUE(probe_.StreamDone.load());
  EXPECT_LE(probe_.MostHeld.load(), limits::kReplyBufferBytes);
  std::size_t bodyAt = reply.find("\r\n\r\n") + 4;
  EXPECT_THAT(reply.substr(0, bodyAt), HasSubstr("Transfer-Encoding: chunked\r\n"));
  std::optional<std::string> body = dechunk(std::string_view(reply).substr(bodyAt));
  ASSERT_TRUE(body) << reply.size();
  EXPECT_EQ(body->size(), kTotal);

  // HTTP/1.0: the same bytes, delimited by the connection's end.
  std::string plain = exchange("GET /stream?100000 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(plain.size() - (plain.find("\r\n\r\n") + 4), 100000u);
  EXPECT_THAT(plain, testing::Not(HasSubstr("chunked")));
}

// An error after the first bytes went out keeps the status; its text follows in the body.
TEST_F(ServerTest, ErrorAfterStreamingStarted) {
  testing::internal::CaptureStderr();
  std::string reply =
      exchange("GET /stream?100000! HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string diagnostics = testing::internal::GetCapturedStderr();
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, testing::Not(HasSubstr("nosniff")));
  std::optional<std::string> body =
      dechunk(std::string_view(reply).substr(reply.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, std::string(100000, 's') + "late\n");
  EXPECT_THAT(diagnostics, HasSubstr("http: superfluous writeHeader call from streamed "
                                     "(server_test.cpp:"));
}

TEST_F(ServerTest, BodyFraming) {
  auto get = [&](std::string_view version, std::size_t size, std::string_view method = "GET") {
    return withoutDate(exchange(std::string(method) + " /sized?" + std::to_string(size) + " " +
                                std::string(version) + "\r\nHost: h\r\nConnection: close\r\n\r\n"));
  };
  const std::string type = "Content-Type: text/plain; charset=utf-8\r\n";
  EXPECT_EQ(get("HTTP/1.1", 2048), "HTTP/1.1 200 OK\r\n" + type +
                                       "Content-Length: 2048\r\nConnection: close\r\n\r\n" +
                                       std::string(2048, 'x'));
  EXPECT_EQ(get("HTTP/1.1", 2049), "HTTP/1.1 200 OK\r\n" + type +
                                       "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                       "801\r\n" +
                                       std::string(2049, 'x') + "\r\n0\r\n\r\n");
  EXPECT_EQ(get("HTTP/1.0", 2049), "HTTP/1.1 200 OK\r\n" + type + "\r\n" + std::string(2049, 'x'));
  EXPECT_EQ(get("HTTP/1.1", 2049, "HEAD"),
            "HTTP/1.1 200 OK\r\n" + type + "Connection: close\r\n\r\n");
  EXPECT_EQ(get("HTTP/1.1", 10, "HEAD"),
            "HTTP/1.1 200 OK\r\n" + type + "Content-Length: 10\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(withoutDate(exchange("GET /empty HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(exchange("GET /xml HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"),
              HasSubstr("Content-Type: text/xml; charset=utf-8\r\n"));
  EXPECT_THAT(exchange("GET /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"),
              testing::ContainsRegex("\r\nDate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
                                     "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n"));
}

TEST_F(ServerTest, KeepAlive) {
  // HTTP/1.1: open until "Connection: close"; pipelined requests answered in order.
  std::string reply = exchange(
      "GET /echo?1 HTTP/1.1\r\nHost: h\r\n\r\nGET /echo?2 HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /echo?3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\nGET /echo?4 HTTP/1.1\r\n"
      "Host: h\r\n\r\n");
  EXPECT_THAT(reply, HasSubstr("|1|h|"));
  EXPECT_THAT(reply, HasSubstr("|2|h|"));
  EXPECT_THAT(reply, HasSubstr("|3|h|"));
  EXPECT_THAT(reply, testing::Not(HasSubstr("|4|h|")));

  // HTTP/1.0 stays open only when asked, and says so.
  int fd = connectClient();
  sendAll(fd, "GET /empty HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string first = withoutDate(readExactly(
      fd,
      std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n").size() +
          37));
  EXPECT_EQ(first, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_FALSE(closedWithin(fd, 100));
  sendAll(fd, "GET /empty HTTP/1.0\r\n\r\n");
  EXPECT_EQ(withoutDate(readUntilClose(fd)), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ::close(fd);
}

TEST_F(ServerTest, ContinueOnlyWhenTheEndpointReads) {
  int fd = connectClient();
  sendAll(fd,
          "POST /body HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(readExactly(fd, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  sendAll(fd, "hello");
  sendAll(fd, "GET /empty HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string rest = readUntilClose(fd);
  EXPECT_THAT(rest, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(rest, HasSubstr("\r\n\r\ngot:helloHTTP/1.1 200 OK\r\n"));
  ::close(fd);

  // An endpoint that does not read: no "100 Continue", and the connection closes after the reply.
  std::string reply = exchange(
      "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(reply, testing::Not(HasSubstr("100 Continue")));

  // A declared length over what the endpoint takes: refused without "100 Continue", and as the
  // body may still come, the connection closes after the reply.
  std::string refused = exchange(
      "POST /body HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 17\r\n\r\n");
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(refused, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(refused, HasSubstr("\r\n\r\nerr:http: request body too large"));
  EXPECT_THAT(refused, testing::Not(HasSubstr("100 Continue")));
}

TEST_F(ServerTest, BodyReading) {
  EXPECT_THAT(exchange("POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                       "Connection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
              HasSubstr("\r\n\r\ngot:abcde"));
  // Over the endpoint's limit of 16: an error, and the connection is not reused.
  std::string tooLong = exchange(
      "POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n12345678901234567"
      "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(tooLong, HasSubstr("err:http: request body too large"));
  EXPECT_THAT(tooLong, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(tooLong, testing::Not(HasSubstr("GET|")));
  EXPECT_THAT(exchange("POST /body HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "11\r\n12345678901234567\r\n0\r\n\r\n"),
              HasSubstr("err:http: request body too large"));

  // The client hangs up halfway through the body.
  int fd = connectClient();
  sendAll(fd, "POST /body HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  ::shutdown(fd, SHUT_WR);
  EXPECT_THAT(readUntilClose(fd), HasSubstr("err:unexpected EOF"));
  ::close(fd);
}

TEST_F(ServerTest, UnreadBodyIsDrainedOrTheConnectionClosed) {
  // A small unread body is skipped; its bytes are not taken for the next request.
  std::string reply = exchange(
      "POST /echo?1 HTTP/1.1\r\nHost: h\r\nContent-Length: 22\r\n\r\nGET /echo?x HTTP/1.1\r\n"
      "POST /echo?2 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nGET \r\n0\r\n\r\nGET /echo?3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(reply, HasSubstr("POST|/echo?1|"));
  EXPECT_THAT(reply, HasSubstr("POST|/echo?2|"));
  EXPECT_THAT(reply, HasSubstr("GET|/echo?3|"));
  EXPECT_THAT(reply, testing::Not(HasSubstr("?x")));
  EXPECT_THAT(reply, testing::Not(HasSubstr("400")));

  // A long one is not read: the reply says close, and the connection ends.
  int fd = connectClient();
  sendAll(fd, "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\nxxxx");
  std::string closing = readUntilClose(fd);
  EXPECT_THAT(closing, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(closing, HasSubstr("Connection: close\r\n"));
  ::close(fd);
}

TEST_F(ServerTest, ThrowingEndpointClosesWithoutReply) {
  testing::internal::CaptureStderr();
  int fd = connectClient();
  sendAll(fd, "GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(readUntilClose(fd), "");
  ::close(fd);
  std::string diagnostics = testing::internal::GetCapturedStderr();
  EXPECT_THAT(diagnostics,
              testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} http: panic serving "
                                    "127\\.0\\.0\\.1:[0-9]+: boom\n"));
  // The server goes on serving.
  EXPECT_THAT(exchange("GET /empty HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"),
              StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST_F(ServerTest, StatusSetTwiceWarns) {
  testing::internal::CaptureStderr();
  std::string reply = exchange("GET /twice HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string diagnostics = testing::internal::GetCapturedStderr();
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\n\r\npartiallate\n"));
  EXPECT_THAT(reply, testing::Not(HasSubstr("nosniff")));
  EXPECT_THAT(diagnostics, HasSubstr("http: superfluous writeHeader call from twice "
                                     "(server_test.cpp:"));
}

TEST_F(ServerTest, PeerTextForIpv6) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port_);
  address.sin6_addr = in6addr_loopback;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  testing::internal::CaptureStderr();
  sendAll(fd, "GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  readUntilClose(fd);
  ::close(fd);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("serving [::1]:"));
}

// An orderly stop refuses new connections and closes idle ones at once, lets a request in
// progress finish with "Connection: close", then lets serve() return.
TEST_F(ServerTest, StopInOrder) {
  const std::string reply0 =
      "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n";
  int idle = connectClient();
  sendAll(idle, "GET /empty HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(readExactly(idle, reply0.size()).size(), reply0.size());
  int busy = connectClient();
  sendAll(busy, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto started = std::chrono::steady_clock::now();
  stopInOrder(*server_);

  EXPECT_TRUE(closedWithin(idle, 200));
  int late = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(late, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  std::string reply = readUntilClose(busy);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(reply, testing::EndsWith("\r\n\r\nlate"));
  for (int fd : {idle, busy, late}) ::close(fd);
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

class CappedServerTest : public ServerTest {
 protected:
  void SetUp() override {
    cap_ = 3;
    ServerTest::SetUp();
  }
};

// At the cap, a new connection is admitted by closing the one that has waited longest for its
// next request, whichever thread serves it.
TEST_F(CappedServerTest, NewConnectionEvictsTheLongestIdle) {
  const std::string keepAlive = "GET /empty HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::size_t replySize =
      std::string(
          "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n")
          .size();
  int served = connectClient();
  sendAll(served, keepAlive);
  ASSERT_EQ(readExactly(served, replySize).size(), replySize);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int quiet1 = connectClient();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int quiet2 = connectClient();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // The newcomer stays: the server remains at its cap.
  int newcomer = connectClient();
  sendAll(newcomer, keepAlive);
  EXPECT_EQ(readExactly(newcomer, replySize).size(), replySize);
  EXPECT_TRUE(closedWithin(served, 1000));
  EXPECT_FALSE(closedWithin(quiet1, 100));
  // The next newcomer takes the next-longest idle one, which never sent a request.
  EXPECT_THAT(exchange("GET /empty HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"),
              StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(closedWithin(quiet1, 1000));
  EXPECT_FALSE(closedWithin(quiet2, 100));
  for (int fd : {served, quiet1, quiet2, newcomer}) ::close(fd);
}

// The listener decides to evict while it waits to accept; when the idle connections close
// meanwhile, the newcomer is admitted into the room they left, not closed unanswered.
TEST_F(CappedServerTest, RoomMadeWhileWaitingToAcceptAdmitsWithoutEviction) {
  std::vector<int> idle;
  for (std::size_t i = 0; i < cap_; ++i) idle.push_back(connectClient());
  // At the cap with idle connections: the next accept is set to evict one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int fd : idle) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_THAT(exchange("GET /empty HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"),
              StartsWith("HTTP/1.1 200 OK\r\n"));
}

// Runs in a child process: lowers the descriptor limit so that accepting fails, then lifts it.
[[noreturn]] void acceptWithoutDescriptors() {
  auto opened = openServer({.Port = 0, .Routes = {kRoutes, notFound}, .Threads = 1});
  if (!opened.Handle) _exit(3);
  std::uint16_t port = boundPort(*opened.Handle);
  std::thread serving([&] { serve(*opened.Handle); });
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // Fill any lower gaps, so the accepted socket would need a descriptor above `client`.
  for (int fd = ::dup(0); fd >= 0 && fd < client; fd = ::dup(0)) {
  }
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(client + 1);
  ::setrlimit(RLIMIT_NOFILE, &tight);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  const char request[] = "GET /empty HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ::send(client, request, sizeof request - 1, MSG_NOSIGNAL);
  char reply[16] = {};
  ::recv(client, reply, 15, MSG_WAITALL);
  _exit(std::string_view(reply) == "HTTP/1.1 200 OK" ? 0 : 5);
}

TEST(AcceptErrors, RetriedWithGrowingDelay) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtime needs descriptors of its own to check memory; starving it misreports.
  GTEST_SKIP() << "descriptor starvation confuses the sanitizer runtime";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      acceptWithoutDescriptors(), testing::ExitedWithCode(0),
      "[0-9/]{10} [0-9:]{8} http: accept error: accept tcp (\\[::\\]|0\\.0\\.0\\.0):[0-9]+: "
      "accept4: too many open files; retrying in 5ms\n"
      ".*http: accept error: .*; retrying in 10ms\n");
}

TEST(OpenServer, TakenPortGivesListenErrorText) {
  auto first = openServer({.Port = 0, .Routes = {}, .Threads = 1});
  ASSERT_TRUE(first.Handle) << first.Error;
  std::uint16_t port = boundPort(*first.Handle);
  auto second = openServer({.Port = port, .Routes = {}, .Threads = 1});
  EXPECT_FALSE(second.Handle);
  EXPECT_EQ(second.Error, "listen tcp :" + std::to_string(port) + ": bind: address already in use");
}

}  // namespace
}  // namespace tolvane::http
