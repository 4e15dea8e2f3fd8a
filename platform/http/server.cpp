/*
 * Accepts TCP connections on one listening socket and answers HTTP/1.x requests on them with
 * coroutines. openServer must come first: it builds the io_contexts and binds the listener on
 * contexts[0]; serve then runs acceptLoop there, hands new sockets to the contexts in rotation and
 * blocks until stop. runConnection waits for bytes and calls serveOne per request, with Connection
 * carrying leftover input and body state between them. serveOne checks the head, lets the routed
 * endpoint fill a ReplyWriter, sends the reply and drains an unread body so the next request
 * starts at the right byte. An accept failure that ends serving comes back through
 * Server::failure.
 */
#include "platform/http/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http/diagnostic.hpp"
#include "platform/http/errno_text.hpp"
#include "platform/http/head.hpp"
#include "platform/http/reply_format.hpp"
#include "platform/http/target.hpp"

namespace tolvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
// Awaited operations hand back the error code as a value instead of throwing, so timeouts and
// disconnects are handled as ordinary results.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

struct Server {
  // Running connections hold a reference to the routes in here. Declared first, it is destroyed
  // last, after the contexts have destroyed any coroutines still suspended.
  ServerSettings settings;
  // Declared before the acceptor: the acceptor (on contexts[0]) must go first.
  std::vector<std::unique_ptr<asio::io_context>> contexts{};
  // Optional because it needs contexts[0], which does not exist until openServer has filled the
  // vector.
  std::optional<tcp::acceptor> acceptor{};
  std::string address{};  // "[::]:8080" or "0.0.0.0:8080", for accept diagnostics
  // Written by handlers on contexts[0], which serve's calling thread runs, and returned by that
  // same thread, so it needs no lock.
  std::string failure{};
};

// Defined here because Server is an incomplete type for users of the header, and delete needs the
// full one.
void ServerDeleter::operator()(Server* server) const {
  delete server;
}

namespace {

// First read of an idle connection; small, so idle connections stay small.
constexpr std::size_t kFirstRead = 1024;
// A buffer grown beyond this by a large request is given back after it.
constexpr std::size_t kKeptBufferBytes = 4096;
// Read size while reading a body.
constexpr std::size_t kBodyChunk = 16 * 1024;
// How long a closing connection keeps reading (and dropping) what the client still sends, so
// that the reply is not destroyed by a reset.
constexpr std::chrono::milliseconds kLingerTime{500};
// Bounds the linger by volume as kLingerTime bounds it by time; whichever is reached first ends
// it.
constexpr std::size_t kLingerBytes = 256 * 1024;

// Accept retries wait 5, 10, 20, 40, 80, 160, 320, 640 and then 1000 ms, until an accept succeeds.
constexpr std::chrono::milliseconds kFirstAcceptDelay{5};
constexpr std::chrono::milliseconds kMaxAcceptDelay{1000};

// Takes the category from a sample error code, so that callers can tell parser errors from socket
// errors.
const boost::system::error_category& httpErrors() {
  return bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

// Copies nothing: the result is valid while the parser that owns the characters lives.
std::string_view view(beast::string_view s) {
  return {s.data(), s.size()};
}

// Compares without regard to ASCII case. The length test must come first, since std::equal is
// given no end for b.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Lives in runConnection's coroutine frame and is passed by reference to the coroutines it awaits.
// The four flags describe the current request, and serveOne resets them.
struct Connection {
  beast::tcp_stream stream;
  // Bytes received but not yet parsed. It may already hold the start of a pipelined request, so it
  // outlives the parser.
  beast::flat_buffer buffer{};
  // Made anew for each request, since a Beast parser handles one message. The body type makes the
  // reader supply the memory that body bytes go into.
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser{};
  std::string peer;
  bool expectContinue = false;
  bool continueSent = false;
  bool bodyConsumed = false;  // read by the endpoint (or failed): nothing left to drain
  bool bodyFailed = false;    // the body read failed: the stream position is unknown
};

std::string ioErrorText(const boost::system::error_code& ec) {
  // These codes, and body_limit below, are tested before the category check, because the parser's
  // own codes would otherwise get Beast's message text there.
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
      ec == asio::error::eof || ec == asio::error::connection_reset) {
    return "unexpected EOF";
  }
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == bhttp::error::body_limit) return "http: request body too large";
  if (ec.category() == httpErrors()) {
    if (ec == bhttp::error::bad_chunk || ec == bhttp::error::bad_chunk_extension) {
      return "malformed chunked encoding";
    }
    return ec.message();
  }
  return errnoText(ec.value());
}

void setSocketOptions(tcp::socket& socket) {
  boost::system::error_code ignored;
  // Sends small replies without waiting to fill a packet. Failures of these options are ignored,
  // as the connection works without them.
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  // One value serves both as the quiet time before the first keep-alive probe and as the gap
  // between probes.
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

awaitable<bool> writeAll(Connection& c, std::span<const asio::const_buffer> buffers) {
  // Sets a new deadline that covers the whole write, and replaces whatever deadline the caller had
  // set.
  c.stream.expires_after(limits::kWriteTimeout);
  auto [ec, n] = co_await asio::async_write(c.stream, buffers, kTuple);
  co_return !ec;
}

awaitable<bool> writeText(Connection& c, std::string_view text) {
  // The array lives in this coroutine's frame, so the write is awaited here rather than its
  // awaitable returned. The text is not copied and must stay valid until then.
  std::array<asio::const_buffer, 1> buffers{asio::buffer(text)};
  co_return co_await writeAll(c, buffers);
}

// Feeds the parser from the connection until the header (or the whole message, or the body
// buffer) is done: Beast's own read loop around putBuffered.
awaitable<boost::system::error_code> readMessage(Connection& c, RequestParser& parser,
                                                 bool headerOnly) {
  std::size_t headBytes = 0;
  for (;;) {
    // Tested before any read, so a message completed by buffered bytes does not wait on the
    // socket. With headerOnly, body bytes stay in the buffer for a later call.
    if (headerOnly ? parser.is_header_done() : parser.is_done()) {
      co_return boost::system::error_code();
    }
    boost::system::error_code ec;
    if (c.buffer.size() > 0) {
      std::size_t used = putBuffered(parser, c.buffer.data(), headBytes, ec);
      if (ec == bhttp::error::header_limit) co_return ec;
      c.buffer.consume(used);
      // The caller's body space is full, which body readers treat as progress. It is returned
      // after consume, so the bytes used are not parsed twice.
      if (ec == bhttp::error::need_buffer) co_return ec;
      if (ec && ec != bhttp::error::need_more) co_return ec;
      // Progress goes back to the completion test. Without progress the loop falls through to a
      // read, as parsing the same bytes again would spin.
      if (!ec && used > 0) continue;
    }
    // Sets no deadline of its own: the caller's expires_after covers all reads made by this loop.
    auto [readError, n] = co_await c.stream.async_read_some(
        c.buffer.prepare(beast::read_size(c.buffer, 65536)), kTuple);
    // A close before any byte of the message is a normal end of the connection. Later, put_eof
    // decides whether the message was complete or cut off.
    if (readError == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      parser.put_eof(ec);
      if (ec) co_return ec;
      continue;
    }
    if (readError) co_return readError;
    c.buffer.commit(n);
  }
}

awaitable<BodyRead> readRequestBody(Connection& c, std::size_t limit) {
  BodyRead out;
  // No body, or a second call: the result is empty data and no error.
  if (!c.parser || c.bodyConsumed || c.parser->is_done()) {
    c.bodyConsumed = true;
    co_return out;
  }
  auto& parser = *c.parser;
  // Set before reading, so that a failed read also counts as consumed and serveOne does not try to
  // drain the rest.
  c.bodyConsumed = true;
  // Drops partial data, so the endpoint gets either a complete body or an error text.
  auto fail = [&](std::string text) {
    c.bodyFailed = true;
    out.data.clear();
    out.error = std::move(text);
  };
  // Refuses a declared length before "100 Continue" goes out, so a waiting client is not invited
  // to send it: 17 bytes against a limit of 16 fail here.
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
  // The length was checked against the limit above, so a client cannot make this reserve more than
  // the endpoint allows.
  if (auto length = parser.content_length()) out.data.reserve(static_cast<std::size_t>(*length));
  // Set after the interim reply, whose write replaced the deadline. It covers the whole body, not
  // each read.
  c.stream.expires_after(limits::kBodyTimeout);
  while (!parser.is_done()) {
    // Cannot wrap below zero, because a pass that ends over the limit returns at the bottom of the
    // loop.
    std::size_t remaining = limit - out.data.size();
    // One byte more than allowed, to notice a chunked body that runs over.
    std::size_t room = std::min(kBodyChunk, remaining == SIZE_MAX ? remaining : remaining + 1);
    std::size_t old = out.data.size();
    out.data.resize(old + room);
    // Set again on each pass, because resize may have moved the storage.
    parser.get().body().data = out.data.data() + old;
    parser.get().body().size = room;
    auto ec = co_await readMessage(c, parser, false);
    // The parser leaves the unused space in size. With old 0, room 17 and 5 bytes received, size
    // is 12 and the data is cut to 5.
    out.data.resize(old + room - parser.get().body().size);
    parser.get().body().data = nullptr;
    if (ec && ec != bhttp::error::need_buffer) {
      fail(ioErrorText(ec));
      co_return out;
    }
    // Reached by chunked bodies, which declare no length: with a limit of 16, the seventeenth byte
    // fits in the extra room and is caught here.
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
  if (auto length = parser.content_length(); length && *length > limits::kDrainBytes) {
    co_return false;
  }
  // Allocated on the heap to keep 16 KiB out of the coroutine frame; each pass overwrites it.
  auto scratch = std::make_unique<char[]>(kBodyChunk);
  std::size_t total = 0;
  c.stream.expires_after(limits::kBodyTimeout);
  while (!parser.is_done()) {
    parser.get().body().data = scratch.get();
    parser.get().body().size = kBodyChunk;
    auto ec = co_await readMessage(c, parser, false);
    // Counts the filled part of the scratch space. This is what bounds a chunked body, as declared
    // lengths were checked above.
    total += kBodyChunk - parser.get().body().size;
    parser.get().body().data = nullptr;
    if ((ec && ec != bhttp::error::need_buffer) || total > limits::kDrainBytes) co_return false;
  }
  co_return true;
}

// Reads one request and answers it; true when the connection may carry another.
awaitable<bool> serveOne(Connection& c, const RouteTable& routes) {
  // Views taken from the header below point into this parser, so it must stay until the reply is
  // sent; runConnection resets it afterwards.
  auto& parser = c.parser.emplace();
  c.expectContinue = c.continueSent = c.bodyConsumed = c.bodyFailed = false;
  configureParser(parser);
  c.stream.expires_after(limits::kHeadTimeout);
  // Stops at the end of the head, leaving the endpoint to decide whether the body is read.
  auto readError = co_await readMessage(c, parser, true);
  if (readError) {
    // An oversized head gets 431 and malformed syntax 400. Timeouts, socket errors and clients
    // that hung up get no reply.
    if (readError == bhttp::error::header_limit || readError == bhttp::error::buffer_overflow) {
      co_await writeText(c, serverErrorReply(431));
    } else if (readError.category() == httpErrors() && readError != bhttp::error::partial_message &&
               readError != bhttp::error::end_of_stream) {
      co_await writeText(c, serverErrorReply(400));
    }
    co_return false;
  }

  const auto& header = parser.get();
  // The version is a two-digit number, so 11 and 10 pass while 20 gives 2 and is refused.
  if (header.version() / 10 != 1) {
    co_await writeText(c, serverErrorReply(505));
    co_return false;
  }
  const bool http11 = header.version() >= 11;
  const std::string_view method = view(header.method_string());
  const bool isConnect = method == "CONNECT";
  auto hosts = header.equal_range(bhttp::field::host);
  const auto hostCount = std::distance(hosts.first, hosts.second);
  // More than one Host is refused for any request. A missing one is allowed for HTTP/1.0 and for
  // CONNECT.
  if (hostCount > 1 || (http11 && hostCount == 0 && !isConnect)) {
    co_await writeText(c, serverErrorReply(400));
    co_return false;
  }
  // Transfer codings that do not end in chunked leave the body's length unknowable: its bytes
  // would otherwise be read as the next request.
  if (header.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()) {
    co_await writeText(c, serverErrorReply(400));
    co_return false;
  }
  auto target = parseTarget(view(header.target()), isConnect);
  if (!target) {
    co_await writeText(c, serverErrorReply(400));
    co_return false;
  }
  // Filled for origin and absolute targets. The asterisk and authority branches below must stay
  // ahead of the first use of *decoded.
  std::optional<std::string> decoded;
  if (target->form == TargetForm::origin || target->form == TargetForm::absolute) {
    decoded = decodePath(target->rawPath);
    if (!decoded) {
      co_await writeText(c, serverErrorReply(400));
      co_return false;
    }
  }
  c.expectContinue =
      http11 && !parser.is_done() && sameName(view(header[bhttp::field::expect]), "100-continue");

  ReplyWriter writer;
  bool abandoned = false;
  if (target->form == TargetForm::asterisk) {
    writer.writeHeader(method == "OPTIONS" ? 200 : 400);
  } else if (target->form == TargetForm::authority) {
    sendError(writer, 404, "404 page not found");
  } else if (std::string canonical = canonicalPath(*decoded); !isConnect && canonical != *decoded) {
    // The canonical path is in decoded form and is escaped again, while the query is appended as
    // received: "//a/./x/../b?q=1" redirects to "/a/b?q=1".
    std::string location = escapePath(canonical);
    if (!target->rawQuery.empty()) {
      location.push_back('?');
      location.append(target->rawQuery);
    }
    writeRedirect(writer, location, method);
  } else {
    std::string logged = logTarget(*target, *decoded);
    // Holds views into the parser, decoded, logged and the connection, which stay valid while the
    // endpoint is awaited here. For an absolute target, its host takes the place of the Host
    // field.
    Request request{
        .method = method,
        .target = logged,
        .path = *decoded,
        .rawQuery = target->rawQuery,
        .host =
            target->form == TargetForm::absolute ? target->host : view(header[bhttp::field::host]),
        .peer = c.peer,
        .readBody = [&c](std::size_t limit) { return readRequestBody(c, limit); },
    };
    // An exception from an endpoint costs this one connection; the thread and its other
    // connections go on.
    try {
      co_await findEndpoint(routes, *decoded)(writer, request);
    } catch (const std::exception& e) {
      diagnostic("http: panic serving " + c.peer + ": " + e.what());
      abandoned = true;
    } catch (...) {
      diagnostic("http: panic serving " + c.peer + ": unknown exception");
      abandoned = true;
    }
  }
  // The writer's content has not been sent yet, so the client sees the connection end instead of a
  // partial reply.
  if (abandoned) co_return false;
  if (writer.status() < 100 || writer.status() > 999) {
    diagnostic("http: panic serving " + c.peer + ": invalid status code " +
               std::to_string(writer.status()));
    co_return false;
  }

  // After a failed body read it is unknown where the next request would start, so the connection
  // cannot be reused.
  bool keepAlive = parser.keep_alive() && !c.bodyFailed;
  const bool bodyLeft = !c.bodyConsumed && !parser.is_done();
  // Decided before the reply is formatted, so that its head can already announce the close.
  if (bodyLeft) {
    auto length = parser.content_length();
    // A client waiting for "100 Continue" never sends the body; a long one is not worth reading.
    if ((c.expectContinue && !c.continueSent) || (length && *length > limits::kDrainBytes)) {
      keepAlive = false;
    }
  }
  FormattedReply reply = formatReply(
      writer, {.isHead = method == "HEAD", .http11 = http11, .keepAlive = keepAlive, .date = {}});
  std::array<asio::const_buffer, 3> buffers{asio::buffer(reply.head), asio::buffer(reply.body),
                                            asio::buffer(reply.tail)};
  if (!co_await writeAll(c, buffers) || !reply.keepAlive) co_return false;
  // Drained after the reply, so the client's answer does not wait for it. If draining fails, the
  // next request's start is unknown and the connection ends.
  if (bodyLeft && !co_await drainBody(c)) co_return false;
  co_return true;
}

// Half-closes, then reads and drops what still arrives for a moment before closing.
awaitable<void> closeConnection(Connection& c) {
  boost::system::error_code ignored;
  // The client sees the end of the reply while this side can still receive.
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Clearing comes first, since shrink_to_fit keeps the memory that unread bytes occupy.
  c.buffer.clear();
  c.buffer.shrink_to_fit();
  // Set once, so the whole loop shares this time however often data arrives.
  c.stream.expires_after(kLingerTime);
  std::size_t total = 0;
  while (total < kLingerBytes) {
    // Nothing is committed, so each read overwrites the same space and memory stays small.
    auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(kFirstRead), kTuple);
    if (ec) break;
    total += n;
  }
  c.stream.close();
}

awaitable<void> runConnection(tcp::socket socket, const RouteTable& routes) {
  setSocketOptions(socket);
  boost::system::error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  // The peer is already gone; the socket closes as it is destroyed.
  if (ec) co_return;
  Connection c{.stream = beast::tcp_stream(std::move(socket)), .peer = peerText(remote)};
  for (;;) {
    // Bytes left from a pipelined request skip the idle wait. Otherwise the idle limit runs until
    // the first bytes come, and serveOne then starts the head limit.
    if (c.buffer.size() == 0) {
      c.stream.expires_after(limits::kIdleTimeout);
      auto [readError, n] = co_await c.stream.async_read_some(c.buffer.prepare(kFirstRead), kTuple);
      if (readError) break;
      c.buffer.commit(n);
    }
    bool again = co_await serveOne(c, routes);
    // Frees the parsed head before the connection goes idle; nothing may use views into it after
    // this.
    c.parser.reset();
    if (!again) break;
    // Unread bytes survive the shrink, so a pipelined request is not lost.
    if (c.buffer.capacity() > kKeptBufferBytes) c.buffer.shrink_to_fit();
  }
  co_await closeConnection(c);
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  // Numbers from other categories may coincide with errno values and mean something else.
  if (ec.category() != boost::system::system_category()) return false;
  // Covers shortages of descriptors or memory, which may pass, and errors of a single connection
  // or the network. Other errors end accepting for good.
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case ENONET:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

// Whole seconds are shown as such: 1000 gives "1s", 640 gives "640ms" and 1500 gives "1500ms".
std::string formatDelay(std::chrono::milliseconds delay) {
  if (delay >= std::chrono::seconds(1) && delay.count() % 1000 == 0) {
    return std::to_string(delay.count() / 1000) + "s";
  }
  return std::to_string(delay.count()) + "ms";
}

awaitable<void> acceptLoop(Server& server) {
  std::size_t next = 0;
  std::chrono::milliseconds delay{0};
  for (;;) {
    // Chosen before accepting, because the new socket is created on the context that will serve
    // it.
    asio::io_context& target = *server.contexts[next];
    auto [ec, socket] = co_await server.acceptor->async_accept(target, kTuple);
    // A cancelled accept ends the loop without recording a failure.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      std::string what = "accept tcp " + server.address + ": accept4: " + errnoText(ec.value());
      if (!temporaryAcceptError(ec)) {
        server.failure = what;
        co_return;
      }
      delay = delay.count() == 0 ? kFirstAcceptDelay : std::min(delay * 2, kMaxAcceptDelay);
      diagnostic("http: accept error: " + what + "; retrying in " + formatDelay(delay));
      // A timer, not a sleep: this thread also serves the connections on contexts[0].
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(kTuple);
      continue;
    }
    delay = std::chrono::milliseconds{0};
    // Advances after a success, so a failed accept retries with the same context.
    next = (next + 1) % server.contexts.size();
    // The coroutine runs on target's thread from its start. The handler reports an escaped
    // exception instead of letting it reach the context's run loop.
    asio::co_spawn(target, runConnection(std::move(socket), server.settings.routes),
                   [](std::exception_ptr failure) {
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       diagnostic(std::string("http: connection failed: ") + e.what());
                     } catch (...) {
                       diagnostic("http: connection failed");
                     }
                   });
  }
}

// Opens, configures, binds and listens; the failing call's name and error on failure.
std::optional<std::pair<std::string_view, boost::system::error_code>> openAcceptor(
    tcp::acceptor& acceptor, bool v6, std::uint16_t port) {
  boost::system::error_code ec;
  acceptor.open(v6 ? tcp::v6() : tcp::v4(), ec);
  if (ec) return std::pair{std::string_view("socket"), ec};
  if (v6) {
    // Lets the IPv6 socket take IPv4 connections too; it has to be set before bind.
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return std::pair{std::string_view("setsockopt"), ec};
  }
  // Allows a restart to bind while connections of the previous run are still in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return std::pair{std::string_view("setsockopt"), ec};
  acceptor.bind(tcp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::any())
                                 : asio::ip::address(asio::ip::address_v4::any()),
                              port),
                ec);
  if (ec) return std::pair{std::string_view("bind"), ec};
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::pair{std::string_view("listen"), ec};
  return std::nullopt;
}

}  // namespace

OpenedServer openServer(const ServerSettings& settings) {
  // Owned by the handle from the start, so the failure return below frees the contexts and the
  // socket.
  ServerHandle server(new Server{.settings = settings});
  unsigned threads = settings.threads != 0 ? settings.threads : std::thread::hardware_concurrency();
  // hardware_concurrency may return 0, and contexts[0] must exist.
  threads = std::max(threads, 1u);
  for (unsigned i = 0; i < threads; ++i) {
    // Concurrency hint 1: each context is run by exactly one thread.
    server->contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  tcp::acceptor& acceptor = server->acceptor.emplace(*server->contexts[0]);
  bool v6 = true;
  auto failed = openAcceptor(acceptor, true, settings.port);
  // No IPv6 on this system: listen on IPv4 alone.
  if (failed && (failed->second.value() == EAFNOSUPPORT ||
                 (failed->first == "bind" && failed->second.value() == EADDRNOTAVAIL))) {
    boost::system::error_code ignored;
    // The first attempt may have failed after opening its socket, and an open acceptor cannot be
    // opened again.
    acceptor.close(ignored);
    v6 = false;
    failed = openAcceptor(acceptor, false, settings.port);
  }
  if (failed) {
    return {nullptr, "listen tcp :" + std::to_string(settings.port) + ": " +
                         std::string(failed->first) + ": " + errnoText(failed->second.value())};
  }
  // Asks the socket for its port, so that a requested port 0 shows the one the system chose.
  server->address = (v6 ? "[::]:" : "0.0.0.0:") + std::to_string(boundPort(*server));
  return {std::move(server), {}};
}

// Needs the acceptor that openServer creates. If the query fails, the result is port 0.
std::uint16_t boundPort(const Server& server) {
  boost::system::error_code ec;
  return server.acceptor->local_endpoint(ec).port();
}

namespace {

// Runs a context until it is stopped. An exception escaping a handler is reported and the context
// run again: one bad connection must not take the server down.
void runContext(asio::io_context& context) {
  for (;;) {
    try {
      // Returns once the context is stopped, as serve's guards keep it from running out of work.
      // After an exception it may be called again without a restart.
      context.run();
      return;
    } catch (const std::exception& e) {
      diagnostic(std::string("http: handler failed: ") + e.what());
    } catch (...) {
      diagnostic("http: handler failed");
    }
  }
}

}  // namespace

std::string serve(Server& server) {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  // The other contexts start with no work, so without guards their threads would return before the
  // first connection was handed to them.
  std::vector<Guard> guards;
  for (auto& context : server.contexts) guards.emplace_back(context->get_executor());
  asio::co_spawn(*server.contexts[0], acceptLoop(server), [&server](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        server.failure = std::string("accept: ") + e.what();
      } catch (...) {
        server.failure = "accept: unknown failure";
      }
    }
    // The accept loop only ends for good on a failure, or when the server is stopped.
    stop(server);
  });
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread runs contexts[0] itself.
  for (std::size_t i = 1; i < server.contexts.size(); ++i) {
    threads.emplace_back([&context = *server.contexts[i]] { runContext(context); });
  }
  runContext(*server.contexts[0]);
  // Repeating a stop does no harm, and it makes sure the other threads leave their contexts before
  // the joins.
  stop(server);
  for (auto& thread : threads) thread.join();
  return server.failure;
}

// Does not wait for anything: coroutines in progress stay suspended until the contexts are
// destroyed. The contexts remain stopped, so a later serve on this server would return at once.
void stop(Server& server) {
  for (auto& context : server.contexts) context->stop();
}

}  // namespace tolvane::http
