#include "platform/http/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <string>

#include "platform/base/diagnostic.hpp"
#include "platform/base/errno_text.hpp"
#include "platform/http/admission.hpp"
#include "platform/http/head.hpp"
#include "platform/http/limits.hpp"
#include "platform/http/reply_format.hpp"

namespace tolvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// First read of an idle connection; small, so idle connections stay small.
constexpr std::size_t kFirstRead = 1024;
// A buffer grown beyond this by a large request is given back after it.
constexpr std::size_t kKeptBufferBytes = 4096;
// How long a closing connection keeps reading (and dropping) what the client still sends, so
// that the reply is not destroyed by a reset.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kLingerBytes = 256 * 1024;

const boost::system::error_category& httpErrors() {
  return bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

struct Connection {
  beast::tcp_stream stream;
  beast::flat_buffer buffer{};
  std::optional<RequestParser> parser{};
  std::string peer;
  bool expectContinue = false;
  bool continueSent = false;
  bool bodyConsumed = false;  // read by the endpoint (or failed): nothing left to drain
  bool bodyFailed = false;    // the body read failed: the stream position is unknown
  bool evicted = false;       // closed by the server to admit another connection
};

std::string ioErrorText(const error_code& ec) {
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
      ec == asio::error::eof || ec == asio::error::connection_reset) {
    return "unexpected EOF";
  }
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == bhttp::error::body_limit) return "http: request body too large";
  if (ec.category() == httpErrors()) {
    if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension ||
        ec == bhttp::error::header_limit) {
      return "malformed chunked encoding";
    }
    return ec.message();
  }
  return base::errnoText(ec.value());
}

void setSocketOptions(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int seconds = limits::kKeepAliveSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

std::string peerText(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::string port = std::to_string(endpoint.port());
  if (address.is_v4()) return address.to_string() + ":" + port;
  return "[" + address.to_string() + "]:" + port;
}

awaitable<error_code> writeAll(Connection& c, std::span<const asio::const_buffer> buffers) {
  c.stream.expires_after(limits::kWriteTimeout);
  auto [ec, n] = co_await asio::async_write(c.stream, buffers, kTuple);
  co_return ec;
}

awaitable<bool> writeText(Connection& c, std::string_view text) {
  std::array<asio::const_buffer, 1> buffers{asio::buffer(text)};
  co_return !co_await writeAll(c, buffers);
}

// Reads more bytes into the connection's buffer; at the end of the stream the parser is told.
awaitable<error_code> readMore(Connection& c, RequestParser& parser) {
  auto [readError, n] = co_await c.stream.async_read_some(
      c.buffer.prepare(beast::read_size(c.buffer, limits::kReadBytes)), kTuple);
  if (readError == asio::error::eof) {
    if (!parser.got_some()) co_return bhttp::error::end_of_stream;
    error_code ec;
    parser.put_eof(ec);
    co_return ec;
  }
  if (readError) co_return readError;
  c.buffer.commit(n);
  co_return error_code();
}

// Feeds the parser from the connection until the head (or the whole message, or the body room)
// is done.
awaitable<error_code> readMessage(Connection& c, RequestParser& parser, ReadUntil until) {
  for (;;) {
    error_code ec = advance(parser, c.buffer, until);
    if (ec != bhttp::error::need_more) co_return ec;
    if (error_code readError = co_await readMore(c, parser)) co_return readError;
  }
}

awaitable<BodyRead> readRequestBody(Connection& c, std::size_t limit) {
  BodyRead out;
  if (!c.parser || c.bodyConsumed || c.parser->is_done()) {
    c.bodyConsumed = true;
    co_return out;
  }
  auto& parser = *c.parser;
  c.bodyConsumed = true;
  auto fail = [&](std::string text) {
    c.bodyFailed = true;
    out.data.clear();
    out.error = std::move(text);
  };
  if (auto length = parser.content_length(); length && *length > limit) {
    fail("http: request body too large");
    co_return out;
  }
  if (c.expectContinue && !c.continueSent) {
    c.continueSent = true;
    if (!co_await writeText(c, "HTTP/1.1 100 Continue\r\n\r\n")) {
      fail("unexpected EOF");
      co_return out;
    }
  }
  if (auto length = parser.content_length()) out.data.reserve(static_cast<std::size_t>(*length));
  c.stream.expires_after(limits::kBodyTimeout);
  while (!parser.is_done()) {
    std::size_t remaining = limit - out.data.size();
    // One byte more than allowed, to notice a chunked body that runs over.
    std::size_t room =
        std::min(limits::kReadBytes, remaining == SIZE_MAX ? remaining : remaining + 1);
    std::size_t old = out.data.size();
    out.data.resize(old + room);
    parser.bodyRoom(out.data.data() + old, room);
    auto ec = co_await readMessage(c, parser, ReadUntil::message);
    out.data.resize(old + room - parser.bodyRoomLeft());
    parser.bodyRoom(nullptr, 0);
    if (ec && ec != bhttp::error::need_buffer) {
      fail(ioErrorText(ec));
      co_return out;
    }
    if (out.data.size() > limit) {
      fail("http: request body too large");
      co_return out;
    }
  }
  co_return out;
}

// Reads and drops a body the endpoint left unread; false when it is too long or broken.
awaitable<bool> drainBody(Connection& c) {
  auto& parser = *c.parser;
  std::uint64_t dropped = 0;
  c.stream.expires_after(limits::kBodyTimeout);
  for (;;) {
    error_code ec = dropBody(parser, c.buffer, dropped);
    if (ec != bhttp::error::need_more) co_return !ec;
    if (co_await readMore(c, parser)) co_return false;
  }
}

// Whether the connection can carry another request after this reply, as far as the request's
// body is concerned.
bool mayKeepAlive(const Connection& c) {
  const auto& parser = *c.parser;
  bool keepAlive = parser.keep_alive() && !c.bodyFailed;
  if (!c.bodyConsumed && !parser.is_done()) {
    auto length = parser.content_length();
    // A client waiting for "100 Continue" never sends the body; a long one is not worth reading.
    if ((c.expectContinue && !c.continueSent) || (length && *length > limits::kDrainBytes)) {
      keepAlive = false;
    }
  }
  return keepAlive;
}

// How a streamed reply goes out once its header block is sent.
struct Stream {
  bool chunked = false;
  bool sendsBody = false;
  bool keepAlive = false;
};

// Sends the writer's held bytes: the header block first, then each flush as one chunk (or raw
// for HTTP/1.0). The error text names the peer and why the write failed.
awaitable<std::string> sendPiece(Connection& c, ReplyWriter& writer, Stream& stream,
                                 const ReplyContext& context, bool headSent) {
  std::string head;
  if (!headSent) {
    FormattedReply formatted = formatStreamHead(writer, context);
    head = std::move(formatted.head);
    stream = {.chunked = formatted.chunked,
              .sendsBody = formatted.sendsBody,
              .keepAlive = formatted.keepAlive};
  }
  std::string_view body = stream.sendsBody ? std::string_view(writer.body()) : std::string_view();
  std::string_view tail;
  if (stream.chunked && !body.empty()) {
    head.append(chunkSizeLine(body.size()));
    tail = "\r\n";
  }
  std::array<asio::const_buffer, 3> buffers{asio::buffer(head), asio::buffer(body),
                                            asio::buffer(tail)};
  error_code ec = co_await writeAll(c, buffers);
  if (!ec) co_return std::string();
  co_return "write " + c.peer + ": " + ioErrorText(ec);
}

// Reads one request and answers it; true when the connection may carry another.
awaitable<bool> serveOne(Connection& c, const RouteTable& routes) {
  auto& parser = c.parser.emplace();
  c.expectContinue = c.continueSent = c.bodyConsumed = c.bodyFailed = false;
  configureParser(parser);
  c.stream.expires_after(limits::kHeadTimeout);
  auto readError = co_await readMessage(c, parser, ReadUntil::head);
  const bool isHead = parser.method() == "HEAD";
  if (readError) {
    if (readError == bhttp::error::header_limit || readError == bhttp::error::buffer_overflow) {
      co_await writeText(c, serverErrorReply(431, isHead));
    } else if (readError.category() == httpErrors() && readError != bhttp::error::partial_message &&
               readError != bhttp::error::end_of_stream) {
      co_await writeText(c, serverErrorReply(400, isHead));
    }
    co_return false;
  }
  // The head now lives in the parser: a buffer grown to hold it is given back.
  if (c.buffer.capacity() > kKeptBufferBytes && c.buffer.size() <= kKeptBufferBytes) {
    c.buffer.shrink_to_fit();
  }

  Admission admission =
      admit({.method = parser.method(),
             .target = parser.target(),
             .version = parser.version(),
             .hostCount = parser.hostCount(),
             .host = parser.host(),
             .expect = parser.expect(),
             .unframedBody = parser.transferEncodingCount() > 0 && !parser.chunked(),
             .bodyFollows = !parser.is_done()},
            routes);
  if (admission.kind == Admission::Kind::refuse) {
    co_await writeText(c, serverErrorReply(admission.refusal, isHead));
    co_return false;
  }
  c.expectContinue = admission.expectContinue;
  const std::string_view method = parser.method();

  ReplyWriter dispatched;
  ReplyWriter& writer = admission.kind == Admission::Kind::answer ? admission.answer : dispatched;
  Stream stream;
  bool headSent = false;
  bool abandoned = false;
  if (admission.kind == Admission::Kind::dispatch) {
    writer.setSender([&](ReplyWriter& w) -> awaitable<std::string> {
      const ReplyContext context{
          .isHead = isHead, .http11 = admission.http11, .keepAlive = mayKeepAlive(c), .date = {}};
      std::string error = co_await sendPiece(c, w, stream, context, headSent);
      headSent = true;
      co_return error;
    });
    Request request{
        .method = method,
        .target = admission.logged,
        .path = admission.path,
        .rawQuery = admission.rawQuery,
        .host = admission.host,
        .peer = c.peer,
        .readBody = [&c](std::size_t limit) { return readRequestBody(c, limit); },
    };
    try {
      co_await admission.endpoint(routes.context, writer, request);
    } catch (const std::exception& e) {
      base::diagnostic("http: panic serving " + c.peer + ": " + e.what());
      abandoned = true;
    } catch (...) {
      base::diagnostic("http: panic serving " + c.peer + ": unknown exception");
      abandoned = true;
    }
  }
  if (abandoned) co_return false;
  if (writer.status() < 100 || writer.status() > 999) {
    base::diagnostic("http: panic serving " + c.peer + ": invalid status code " +
                     std::to_string(writer.status()));
    co_return false;
  }

  const bool bodyLeft = !c.bodyConsumed && !parser.is_done();
  if (writer.streaming()) {
    // The header block went out with the first piece: what is held goes as the last one.
    if (!(co_await writer.flush()).empty()) co_return false;
    if (stream.chunked && !co_await writeText(c, "0\r\n\r\n")) co_return false;
    if (!stream.keepAlive) co_return false;
  } else {
    FormattedReply reply = formatReply(
        writer,
        {.isHead = isHead, .http11 = admission.http11, .keepAlive = mayKeepAlive(c), .date = {}});
    std::array<asio::const_buffer, 3> buffers{asio::buffer(reply.head), asio::buffer(reply.body),
                                              asio::buffer(reply.tail)};
    if (co_await writeAll(c, buffers) || !reply.keepAlive) co_return false;
  }
  if (bodyLeft && !co_await drainBody(c)) co_return false;
  co_return true;
}

// Half-closes, then reads and drops what still arrives for a moment before closing.
awaitable<void> closeConnection(Connection& c) {
  if (c.evicted) {
    c.stream.close();
    co_return;
  }
  error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.buffer.clear();
  c.buffer.shrink_to_fit();
  c.stream.expires_after(kLingerTime);
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(kFirstRead), kTuple);
    if (ec) break;
    total += n;
  }
  c.stream.close();
}

std::int64_t ticks(std::chrono::steady_clock::time_point t) {
  return t.time_since_epoch().count();
}

void publishOldest(IdleConnections& idle) {
  idle.count.store(idle.waiting.size(), std::memory_order_relaxed);
  idle.oldestSince.store(idle.waiting.empty() ? std::numeric_limits<std::int64_t>::max()
                                              : ticks(idle.waiting.front().since),
                         std::memory_order_relaxed);
}

// Closes the connection that has waited longest for its next request; false when none waits.
bool evictOldest(IdleConnections& idle) {
  if (idle.waiting.empty()) return false;
  IdleEntry victim = idle.waiting.front();
  idle.waiting.pop_front();
  publishOldest(idle);
  *victim.evicted = true;
  error_code ignored;
  victim.socket->close(ignored);
  return true;
}

// Counts the connection as open until its coroutine ends.
struct OpenCount {
  std::atomic<std::size_t>& open;
  ~OpenCount() { open.fetch_sub(1, std::memory_order_relaxed); }
};

}  // namespace

awaitable<void> runConnection(tcp::socket socket, const RouteTable& routes, IdleConnections& idle,
                              ConnectionCounts& counts, bool evictFirst) {
  OpenCount counted{counts.open};
  if (evictFirst) {
    evictOldest(idle);
    counts.evicting.fetch_sub(1, std::memory_order_relaxed);
  }
  setSocketOptions(socket);
  error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  Connection c{.stream = beast::tcp_stream(std::move(socket)), .peer = peerText(remote)};
  for (;;) {
    if (c.buffer.size() == 0) {
      c.stream.expires_after(limits::kIdleTimeout);
      auto waiting = idle.waiting.insert(
          idle.waiting.end(), {std::chrono::steady_clock::now(), &c.stream.socket(), &c.evicted});
      publishOldest(idle);
      auto [readError, n] = co_await c.stream.async_read_some(c.buffer.prepare(kFirstRead), kTuple);
      if (!c.evicted) {
        idle.waiting.erase(waiting);
        publishOldest(idle);
      }
      if (readError || c.evicted) break;
      c.buffer.commit(n);
    }
    bool again = co_await serveOne(c, routes);
    c.parser.reset();
    if (!again) break;
    if (c.buffer.capacity() > kKeptBufferBytes) c.buffer.shrink_to_fit();
  }
  co_await closeConnection(c);
}

}  // namespace tolvane::http
