#include "platform/http/internal/connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "platform/base/diagnostic.hpp"
#include "platform/base/errno_text.hpp"
#include "platform/http/internal/admission.hpp"
#include "platform/http/internal/head.hpp"
#include "platform/http/internal/reply_format.hpp"
#include "platform/http/limits.hpp"

namespace tolvane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// The time limit of a connection's reads and writes. One timer per connection, whose wait ends no
// later than the limit: a limit moved later costs nothing (a wait that ends early waits again for
// the rest), only an earlier one re-arms the timer. Under keep-alive each request's limits come
// later than the last, so the timer is touched about once per limit's length, not per request
// (arming and cancelling one per read and write cost ~2,500 instructions a request). When the
// limit passes while a read or write is under way, the socket is closed and it fails with
// beast::error::timeout; one begun after the limit passed fails at once. Shared with the timer's
// pending wait, which may end after the connection has.
struct Watch {
  explicit Watch(tcp::socket& socket) : Socket(&socket), Timer(socket.get_executor()) {}

  tcp::socket* Socket;  // null once the connection is gone
  asio::steady_timer Timer;
  Clock::time_point Due = Clock::time_point::max();    // the limit; max: none
  Clock::time_point Armed = Clock::time_point::max();  // when the pending wait ends; max: none
  bool InFlight = false;                               // a read or write is under way
  bool Passed = false;  // the limit passed: the socket is closed, or closes at the next read
};

void armWatch(const std::shared_ptr<Watch>& watch);

void onWatchTimer(const std::shared_ptr<Watch>& watch, const error_code& ec) {
  // Re-armed (a newer wait took over), or the connection ended.
  if (ec == asio::error::operation_aborted || watch->Socket == nullptr) return;
  watch->Armed = Clock::time_point::max();
  if (watch->Due == Clock::time_point::max()) return;
  if (Clock::now() < watch->Due) {
    armWatch(watch);  // the limit moved later meanwhile
    return;
  }
  watch->Passed = true;
  if (watch->InFlight) {
    error_code ignored;
    watch->Socket->close(ignored);
  }
}

void armWatch(const std::shared_ptr<Watch>& watch) {
  watch->Armed = watch->Due;
  watch->Timer.expires_at(watch->Due);
  watch->Timer.async_wait([watch](const error_code& ec) { onWatchTimer(watch, ec); });
}

// Ends the watch with the connection: its pending wait, if any, finds the socket gone.
struct WatchEnd {
  Watch& Ended;
  ~WatchEnd() {
    Ended.Socket = nullptr;
    Ended.Timer.cancel();
  }
};

const boost::system::error_category& httpErrors() {
  return bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

// A read refused because the bytes held for requests across all connections would pass
// limits::kHeldBytes.
const error_code kOverBudget = make_error_code(boost::system::errc::not_enough_memory);

// A connection's share of the bytes held for request heads and bodies across all connections.
struct HeldShare {
  std::atomic<std::size_t>* Total;
  std::size_t Taken = 0;

  explicit HeldShare(std::atomic<std::size_t>& total) : Total(&total) {}
  HeldShare(const HeldShare&) = delete;
  HeldShare& operator=(const HeldShare&) = delete;
  ~HeldShare() { Total->fetch_sub(Taken, std::memory_order_relaxed); }
};

// Sets the share to `wanted` bytes; false, leaving it as it was, when that would pass the total.
bool holdBytes(HeldShare& share, std::size_t wanted) {
  if (wanted <= share.Taken) {
    share.Total->fetch_sub(share.Taken - wanted, std::memory_order_relaxed);
  } else {
    const std::size_t more = wanted - share.Taken;
    if (share.Total->fetch_add(more, std::memory_order_relaxed) + more > limits::kHeldBytes) {
      share.Total->fetch_sub(more, std::memory_order_relaxed);
      return false;
    }
  }
  share.Taken = wanted;
  return true;
}

// Where the body of the request being served stands.
enum class BodyState {
  unread,            // the endpoint has not asked for it (yet): dropped after the reply if short
  awaitingContinue,  // unread, the client waiting for "100 Continue": the connection closes after
                     // the reply
  read,              // read by the endpoint, or there was none: nothing left to drop
  failed,            // reading it failed: where the next request begins is unknown
};

struct Connection {
  tcp::socket Socket;
  std::shared_ptr<Watch> Limit;  // the time limit of the reads and writes
  HeldShare Held;
  beast::flat_buffer Buffer{};
  std::optional<RequestParser> Parser{};
  std::string Peer;
  std::size_t BodyHeld = 0;  // bytes of the request body being read, or read and handed over
  std::size_t KeptHead = 0;  // bytes of the head's fields kept for the request once admitted
  // When the reply being written must be out; set by its first write.
  std::optional<std::chrono::steady_clock::time_point> ReplyDeadline{};
  BodyState Body = BodyState::unread;  // the body of the request being served
  bool Evicted = false;                // closed by the server to admit another connection
  const std::atomic<bool>& Stopping;   // the server stops in order: this request is the last
  ConnectionCounts& Counts;
  // Set for a peer inside the trusted proxies: the networks, and the client its current request's
  // X-Forwarded-For names (empty: the peer stands as the client).
  std::span<const Network> Trusted{};
  std::string ForwardedPeer{};
};

struct AdmittedRequest;

// Says on standard error that a request was cut off at the stop's bound, when the frame holding
// it is torn down with its context rather than left by a return: one line per request, naming
// the request as far as it was read. Declared after what it names, so it goes before it.
struct CutOffNote {
  const Connection& C;
  const AdmittedRequest* Request = nullptr;  // null while the head is read
  bool Armed = true;
  ~CutOffNote();
};

// Sets the time limit of the connection's reads and writes from now on.
void limitAt(Connection& c, Clock::time_point due) {
  Watch& watch = *c.Limit;
  watch.Due = due;
  watch.Passed = false;
  if (due < watch.Armed) armWatch(c.Limit);
}

void limitAfter(Connection& c, Clock::duration length) {
  limitAt(c, Clock::now() + length);
}

// Begins a read or write under the time limit; false, closing the socket, when the limit has
// passed already.
bool beginIo(Connection& c) {
  Watch& watch = *c.Limit;
  if (watch.Passed) {
    error_code ignored;
    c.Socket.close(ignored);
    return false;
  }
  watch.InFlight = true;
  return true;
}

// Ends a read or write: its error, or beast::error::timeout when the limit passed meanwhile.
error_code endIo(Connection& c, const error_code& ec) {
  Watch& watch = *c.Limit;
  watch.InFlight = false;
  if (watch.Passed) return beast::error::timeout;
  return ec;
}

// One read of what the socket holds, under the time limit.
awaitable<std::tuple<error_code, std::size_t>> readSome(Connection& c,
                                                        asio::mutable_buffer buffer) {
  if (!beginIo(c)) co_return std::tuple(error_code(beast::error::timeout), std::size_t{0});
  auto [ec, n] = co_await c.Socket.async_read_some(buffer, kTuple);
  co_return std::tuple(endIo(c, ec), n);
}

std::string ioErrorText(const error_code& ec) {
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
      ec == asio::error::eof || ec == asio::error::connection_reset) {
    return "unexpected EOF";
  }
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == kOverBudget) return "http: request body too large";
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

// Starts the time of a piece of the reply: the whole reply, however many pieces, has
// limits::kWriteTimeout.
void armWrite(Connection& c) {
  if (!c.ReplyDeadline) c.ReplyDeadline = std::chrono::steady_clock::now() + limits::kWriteTimeout;
  limitAt(c, *c.ReplyDeadline);
}

// Writes a piece of the reply.
awaitable<error_code> writeAll(Connection& c, std::span<const asio::const_buffer> buffers) {
  armWrite(c);
  if (!beginIo(c)) co_return beast::error::timeout;
  auto [ec, n] = co_await asio::async_write(c.Socket, buffers, kTuple);
  co_return endIo(c, ec);
}

awaitable<bool> writeText(Connection& c, std::string_view text) {
  std::array<asio::const_buffer, 1> buffers{asio::buffer(text)};
  co_return !co_await writeAll(c, buffers);
}

// What the connection holds for its request, with `more` bytes about to be read.
std::size_t heldBytes(const Connection& c, std::size_t more) {
  return std::max(c.Buffer.capacity(), c.Buffer.size() + more) +
         (c.Parser ? c.Parser->heldBytes() : 0) + c.BodyHeld + c.KeptHead;
}

// Reads more bytes into the connection's buffer; at the end of the stream the parser is told.
// kOverBudget when the bytes held for requests would pass their total.
awaitable<error_code> readMore(Connection& c, RequestParser& parser) {
  const std::size_t size = beast::read_size(c.Buffer, limits::kReadBytes);
  if (!holdBytes(c.Held, heldBytes(c, size))) co_return kOverBudget;
  if (!beginIo(c)) co_return beast::error::timeout;
  auto [readResult, n] = co_await c.Socket.async_read_some(c.Buffer.prepare(size), kTuple);
  const error_code readError = endIo(c, readResult);
  if (readError == asio::error::eof) {
    if (!parser.got_some()) co_return bhttp::error::end_of_stream;
    error_code ec;
    parser.put_eof(ec);
    co_return ec;
  }
  if (readError) co_return readError;
  c.Buffer.commit(n);
  co_return error_code();
}

// Feeds the parser from the connection until the head (or the whole message, or the body room)
// is done. What is buffered already is parsed first without a coroutine (a head, and a short body
// with it, usually arrive in one read); only when more must be read does readRest's frame come in.
awaitable<error_code> readRest(Connection& c, RequestParser& parser, ReadUntil until) {
  for (;;) {
    if (error_code readError = co_await readMore(c, parser)) co_return readError;
    error_code ec = advance(parser, c.Buffer, until);
    if (ec != bhttp::error::need_more) co_return ec;
  }
}

// Whether the endpoint has had the body (or there was none): nothing of it is left to drop.
bool bodyTaken(BodyState state) {
  return state == BodyState::read || state == BodyState::failed;
}

awaitable<BodyRead> readRequestBody(Connection& c, std::size_t limit) {
  BodyRead out;
  if (!c.Parser || bodyTaken(c.Body) || c.Parser->is_done()) {
    if (!bodyTaken(c.Body)) c.Body = BodyState::read;
    co_return out;
  }
  auto& parser = *c.Parser;
  const bool sendContinue = c.Body == BodyState::awaitingContinue;
  c.Body = BodyState::read;
  auto fail = [&](std::string text) {
    c.Body = BodyState::failed;
    out.Data.clear();
    out.Error = std::move(text);
  };
  if (auto length = parser.content_length(); length && *length > limit) {
    fail("http: request body too large");
    co_return out;
  }
  if (sendContinue) {
    const bool sent = co_await writeText(c, "HTTP/1.1 100 Continue\r\n\r\n");
    c.ReplyDeadline.reset();  // the reply proper has its own time
    if (!sent) {
      fail("unexpected EOF");
      co_return out;
    }
  }
  const auto length = parser.content_length();
  if (length) out.Data.reserve(static_cast<std::size_t>(*length));
  limitAfter(c, limits::kBodyTimeout);
  while (!parser.is_done()) {
    std::size_t remaining = limit - out.Data.size();
    // One byte more than allowed, to notice a chunked body that runs over; a body of known length
    // gets no more room than it has left (the room is zero-filled before each read).
    std::size_t room =
        std::min(limits::kReadBytes, remaining == SIZE_MAX ? remaining : remaining + 1);
    if (length) room = std::min(room, static_cast<std::size_t>(*length) - out.Data.size());
    std::size_t old = out.Data.size();
    out.Data.resize(old + room);
    c.BodyHeld = out.Data.capacity();
    parser.bodyRoom(out.Data.data() + old, room);
    error_code ec = advance(parser, c.Buffer, ReadUntil::message);
    if (ec == bhttp::error::need_more) ec = co_await readRest(c, parser, ReadUntil::message);
    out.Data.resize(old + room - parser.bodyRoomLeft());
    parser.bodyRoom(nullptr, 0);
    if (ec && ec != bhttp::error::need_buffer) {
      fail(ioErrorText(ec));
      co_return out;
    }
    if (out.Data.size() > limit) {
      fail("http: request body too large");
      co_return out;
    }
  }
  co_return out;
}

// Reads and drops a body the endpoint left unread; false when it is too long or broken.
awaitable<bool> drainBody(Connection& c) {
  auto& parser = *c.Parser;
  std::uint64_t dropped = 0;
  limitAfter(c, limits::kBodyTimeout);
  for (;;) {
    error_code ec = dropBody(parser, c.Buffer, dropped);
    if (ec != bhttp::error::need_more) co_return !ec;
    if (co_await readMore(c, parser)) co_return false;
  }
}

// Whether the connection can carry another request after this reply, as far as the request's
// body is concerned.
bool mayKeepAlive(const Connection& c) {
  const auto& parser = *c.Parser;
  bool keepAlive = parser.keep_alive() && c.Body != BodyState::failed &&
                   !c.Stopping.load(std::memory_order_relaxed);
  if (!bodyTaken(c.Body) && !parser.is_done()) {
    auto length = parser.content_length();
    // A client waiting for "100 Continue" never sends the body; a long one is not worth reading.
    if (c.Body == BodyState::awaitingContinue || (length && *length > limits::kDrainBytes)) {
      keepAlive = false;
    }
  }
  return keepAlive;
}

// How a streamed reply goes out once its header block is sent.
struct StreamedReply {
  bool Chunked = false;
  bool SendsBody = false;
  bool KeepAlive = false;
};

// An admitted request on its way to its reply. It lives in serveOne's frame; the reply sender
// and the request the endpoint sees point into it.
struct AdmittedRequest {
  const Admission& Admitted;
  const bool IsHead;
  // The head fields the request still needs once the raw head is given back.
  const std::string Method;
  const std::string_view RawQuery;  // the end of Admitted.Logged, which holds it as received
  const std::string Host;
  StreamedReply Streamed{};  // set by the first piece of a streamed reply
  bool HeadSent = false;     // the streamed reply's header block is out
};

// The raw query, kept where the log's target holds it (logTarget writes it last, as received),
// so the request needs no copy of its own once the head is given back.
CutOffNote::~CutOffNote() {
  if (!Armed || !C.Counts.CuttingOff.load(std::memory_order_relaxed)) return;
  std::string line = "http: request cut off at the stop: " + C.Peer;
  if (Request == nullptr) {
    line += " (its head not read whole)";
  } else {
    line.append(" ").append(Request->Method).append(" ").append(Request->Host);
    line.append(" ").append(Request->Admitted.Logged);
  }
  base::diagnostic(line);
}

std::string_view queryKept(const Admission& admission) {
  const std::string_view logged = admission.Logged;
  return logged.substr(logged.size() - admission.RawQuery.size());
}

// The framing context of the request's reply, as the connection stands now.
ReplyContext replyContext(const Connection& c, const AdmittedRequest& x) {
  return {
      .IsHead = x.IsHead, .Http11 = x.Admitted.Http11, .KeepAlive = mayKeepAlive(c), .Date = {}};
}

// Sends the writer's held bytes: the header block first, then each flush as one chunk (or raw
// for HTTP/1.0). The error text names the peer and why the write failed.
awaitable<std::string> sendPiece(Connection& c, ReplyWriter& writer, StreamedReply& streamed,
                                 const ReplyContext& context, bool headSent) {
  std::string head;
  if (!headSent) {
    FormattedReply formatted = formatStreamHead(writer, context);
    head = std::move(formatted.Head);
    streamed = {.Chunked = formatted.Chunked,
                .SendsBody = formatted.SendsBody,
                .KeepAlive = formatted.KeepAlive};
  }
  std::string_view body = streamed.SendsBody ? std::string_view(writer.body()) : std::string_view();
  std::string_view tail;
  if (streamed.Chunked && !body.empty()) {
    head.append(chunkSizeLine(body.size()));
    tail = "\r\n";
  }
  std::array<asio::const_buffer, 3> buffers{asio::buffer(head), asio::buffer(body),
                                            asio::buffer(tail)};
  error_code ec = co_await writeAll(c, buffers);
  if (!ec) co_return std::string();
  co_return "write " + c.Peer + ": " + ioErrorText(ec);
}

// ---- Reading the request and admission --------------------------------------------------------

// Readies the connection for its next request: a fresh parser, the last request's state cleared,
// the head's time limit running.
RequestParser& beginRequest(Connection& c) {
  auto& parser = c.Parser.emplace();
  c.Body = BodyState::unread;
  c.BodyHeld = c.KeptHead = 0;
  c.ReplyDeadline.reset();
  configureParser(parser);
  limitAfter(c, limits::kHeadTimeout);
  return parser;
}

// The status of the server's own reply to a head that could not be read: 431 too large, 503 past
// the bytes held for requests, 400 malformed; 0 when the client left or fell silent mid-head,
// which gets no reply.
int headRefusal(const error_code& readError) {
  if (readError == bhttp::error::header_limit || readError == bhttp::error::buffer_overflow) {
    return 431;
  }
  if (readError == kOverBudget) return 503;
  if (readError.category() == httpErrors() && readError != bhttp::error::partial_message &&
      readError != bhttp::error::end_of_stream) {
    return 400;
  }
  return 0;
}

// What the server makes of the head the parser holds. The head now lives in the parser: a read
// buffer grown to hold it is given back first.
Admission admitHead(Connection& c, RequestParser& parser, const RouteTable& routes) {
  if (c.Buffer.capacity() > limits::kKeptBufferBytes &&
      c.Buffer.size() <= limits::kKeptBufferBytes) {
    c.Buffer.shrink_to_fit();
  }
  return admit({.Method = parser.method(),
                .Target = parser.target(),
                .Version = parser.version(),
                .HostCount = parser.hostCount(),
                .Host = parser.host(),
                .Expect = parser.expect(),
                .UnframedBody = parser.transferEncodingCount() > 0 && !parser.chunked(),
                .TransferEncoding = parser.transferEncodingCount() > 0,
                .BodyFollows = !parser.is_done()},
               routes);
}

// For a trusted proxy's request, the client its X-Forwarded-For names; read before the head is
// given back.
void noteForwardedPeer(Connection& c, const RequestParser& parser) {
  c.ForwardedPeer.clear();
  const auto spans = parser.forwardedForSpans();
  if (c.Trusted.empty() || spans.empty() || parser.forwardedForOverflow()) return;
  std::array<std::string_view, limits::kForwardedFields> values{};
  for (std::size_t i = 0; i < spans.size(); ++i) values[i] = parser.headText(spans[i]);
  if (auto client = forwardedClient(c.Trusted, std::span(values.data(), spans.size()))) {
    c.ForwardedPeer = std::move(*client);
  }
}

// Gives back the raw head of an admitted request, which has copied what it keeps into `x`, and
// notes whether the client waits for "100 Continue".
void releaseHead(Connection& c, RequestParser& parser, const AdmittedRequest& x) {
  noteForwardedPeer(c, parser);
  if (x.Admitted.ExpectContinue) c.Body = BodyState::awaitingContinue;
  parser.releaseHead();
  c.KeptHead = x.Method.capacity() + x.Host.capacity() + x.Admitted.Logged.capacity() +
               x.Admitted.Path.capacity();
  holdBytes(c.Held, heldBytes(c, 0));
}

// ---- Running the endpoint ---------------------------------------------------------------------

// Wires the endpoint to the connection: installs the writer's sender, through which each flush
// of a streamed reply goes out, and returns the request the endpoint sees, whose body is read
// from the connection.
Request connectEndpoint(Connection& c, AdmittedRequest& x, ReplyWriter& writer) {
  writer.setSender([&c, &x](ReplyWriter& w) -> awaitable<std::string> {
    const ReplyContext context = replyContext(c, x);
    std::string error = co_await sendPiece(c, w, x.Streamed, context, x.HeadSent);
    x.HeadSent = true;
    co_return error;
  });
  return {
      .Method = x.Method,
      .Target = x.Admitted.Logged,
      .Path = x.Admitted.Path,
      .RawQuery = x.RawQuery,
      .Host = x.Host,
      .Peer = c.ForwardedPeer.empty() ? std::string_view(c.Peer) : c.ForwardedPeer,
      .ReadBody = [&c](std::size_t limit) { return readRequestBody(c, limit); },
      .CutAt = &c.Counts.CutAt,
  };
}

// An endpoint that throws, or leaves a status no status line can carry, abandons its request:
// the connection closes without a reply, and the diagnostic names the peer.
void reportPanic(const Connection& c, std::string_view why) {
  base::diagnostic("http: panic serving " + c.Peer + ": " + std::string(why));
}

bool statusValid(const Connection& c, const ReplyWriter& writer) {
  if (writer.status() >= 100 && writer.status() <= 999) return true;
  reportPanic(c, "invalid status code " + std::to_string(writer.status()));
  return false;
}

// The server's own reply to a request it refuses (if there is one); the connection then closes.
awaitable<bool> refuse(Connection& c, int status, bool isHead) {
  if (status != 0) co_await writeText(c, serverErrorReply(status, isHead));
  co_return false;
}

// Sends a reply the endpoint left whole in `writer`; true when the connection may carry another
// request.
awaitable<bool> sendReply(Connection& c, const ReplyWriter& writer, const ReplyContext& context) {
  const FormattedReply reply = formatReply(writer, context);
  const std::array<asio::const_buffer, 3> buffers{
      asio::buffer(reply.Head), asio::buffer(reply.Body), asio::buffer(reply.Tail)};
  armWrite(c);
  if (!beginIo(c)) co_return false;
  auto [ec, n] = co_await asio::async_write(c.Socket, buffers, kTuple);
  co_return !endIo(c, ec) && reply.KeepAlive;
}

// Sends the last piece of a streamed reply and its end; true when the connection may carry
// another request.
awaitable<bool> endStreamedReply(Connection& c, ReplyWriter& writer,
                                 const StreamedReply& streamed) {
  // The header block went out with the first piece: what is held goes as the last one. (No
  // co_await inside a condition: g++ 12 destroys its awaitable twice there.)
  const std::string failure = co_await writer.flush();
  if (!failure.empty()) co_return false;
  if (streamed.Chunked) {
    const bool ended = co_await writeText(c, "0\r\n\r\n");
    if (!ended) co_return false;
  }
  co_return streamed.KeepAlive;
}

// Reads one request and answers it; true when the connection may carry another. The three steps
// are in one coroutine, with their work in the plain functions above, so that a request costs one
// coroutine frame here (plus those of the reads and writes). What the request needs beyond the
// frame's few locals lives in the admission and the connection: a frame larger than Asio's
// recycling allocator takes (1,020 bytes) would go to malloc, and push out a recycled one, for
// every request.
awaitable<bool> serveOne(Connection& c, const RouteTable& routes) {
  // Reading the request and admission: a head that cannot be read, or is refused, gets the
  // server's own reply (if any) and the connection closes.
  CutOffNote headNote{c};
  RequestParser& parser = beginRequest(c);
  error_code readError = advance(parser, c.Buffer, ReadUntil::head);
  if (readError == bhttp::error::need_more) {
    readError = co_await readRest(c, parser, ReadUntil::head);
  }
  const bool isHead = parser.method() == "HEAD";
  if (readError) co_return co_await refuse(c, headRefusal(readError), isHead);
  Admission admission = admitHead(c, parser, routes);
  if (admission.Decision == Admission::Kind::refuse) {
    co_return co_await refuse(c, admission.Refusal, isHead);
  }
  AdmittedRequest x{.Admitted = admission,
                    .IsHead = isHead,
                    .Method = std::string(parser.method()),
                    .RawQuery = queryKept(admission),
                    .Host = std::string(admission.Host)};
  releaseHead(c, parser, x);
  headNote.Armed = false;
  CutOffNote requestNote{c, &x};

  // Running the endpoint (the server's own answer needs none): it writes into the admission's
  // empty reply.
  ReplyWriter& writer = admission.Reply;
  if (admission.Decision == Admission::Kind::dispatch) {
    bool abandoned = false;
    try {
      co_await admission.Handler(routes.Context, writer, connectEndpoint(c, x, writer));
    } catch (const std::exception& e) {
      reportPanic(c, e.what());
      abandoned = true;
    } catch (...) {
      reportPanic(c, "unknown exception");
      abandoned = true;
    }
    if (abandoned) co_return false;
  }
  if (!statusValid(c, writer)) co_return false;

  // Finishing the reply: its framing, then a short body the endpoint left unread is dropped so
  // that the connection can carry the next request.
  const bool bodyLeft = !bodyTaken(c.Body) && !parser.is_done();
  bool again = false;
  if (writer.streaming()) {
    again = co_await endStreamedReply(c, writer, x.Streamed);
  } else {
    again = co_await sendReply(c, writer, replyContext(c, x));
  }
  if (!again) co_return false;
  if (bodyLeft) co_return co_await drainBody(c);
  co_return true;
}

// Half-closes, then reads and drops what still arrives for a moment before closing.
awaitable<void> closeConnection(Connection& c) {
  error_code ignored;
  if (c.Evicted) {
    c.Socket.close(ignored);
    co_return;
  }
  c.Socket.shutdown(tcp::socket::shutdown_send, ignored);
  c.Buffer.clear();
  c.Buffer.shrink_to_fit();
  limitAfter(c, limits::kLingerTime);
  std::size_t total = 0;
  while (total < limits::kLingerBytes) {
    auto [ec, n] = co_await readSome(c, c.Buffer.prepare(limits::kFirstReadBytes));
    if (ec) break;
    total += n;
  }
  c.Socket.close(ignored);
}

std::int64_t ticks(std::chrono::steady_clock::time_point t) {
  return t.time_since_epoch().count();
}

void publishOldest(IdleConnections& idle) {
  idle.Count.store(idle.Size, std::memory_order_relaxed);
  idle.OldestSince.store(idle.Waiting.empty() ? std::numeric_limits<std::int64_t>::max()
                                              : ticks(idle.Waiting.front().Since),
                         std::memory_order_relaxed);
}

// Closes the connection that has waited longest for its next request; false when none waits.
bool evictOldest(IdleConnections& idle) {
  if (idle.Waiting.empty()) return false;
  IdleEntry& victim = idle.Waiting.front();
  idle.Waiting.pop_front();
  --idle.Size;
  publishOldest(idle);
  *victim.Evicted = true;
  error_code ignored;
  victim.Socket->close(ignored);
  return true;
}

// Whether bytes of a next request wait on the socket already.
bool requestArriving(tcp::socket& socket) {
  error_code ec;
  return socket.available(ec) > 0 && !ec;
}

// Counts the connection as open until its coroutine ends.
struct OpenCount {
  std::atomic<std::size_t>& Open;
  ~OpenCount() { Open.fetch_sub(1, std::memory_order_relaxed); }
};

}  // namespace

void endIdleWaits(IdleConnections& idle) {
  for (IdleEntry& entry : idle.Waiting) {
    error_code ignored;
    entry.Socket->cancel(ignored);
  }
}

awaitable<void> runConnection(tcp::socket socket, const RouteTable& routes, IdleConnections& idle,
                              ConnectionCounts& counts, bool evictFirst,
                              std::span<const Network> trustedProxies) {
  OpenCount counted{counts.Open};
  if (evictFirst) {
    // The decision to evict was made before the accept, which may have waited: connections that
    // closed meanwhile may have left room (this one is counted already).
    const bool room = counts.Open.load(std::memory_order_relaxed) <= counts.Cap;
    const bool evicted = !room && evictOldest(idle);
    counts.Evicting.fetch_sub(1, std::memory_order_relaxed);
    if (evicted) counts.Evicted.fetch_add(1, std::memory_order_relaxed);
    // No room, and the idle connections began requests meanwhile: the newcomer goes.
    if (!room && !evicted) co_return;
  }
  setSocketOptions(socket);
  error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  Connection c{.Socket = std::move(socket),
               .Limit = {},
               .Held = HeldShare(counts.Held),
               .Peer = peerText(remote),
               .Stopping = counts.Stopping,
               .Counts = counts};
  if (contains(trustedProxies, remote.address())) c.Trusted = trustedProxies;
  c.Limit = std::make_shared<Watch>(c.Socket);
  const WatchEnd watchEnd{*c.Limit};
  for (;;) {
    if (c.Buffer.size() == 0) {
      // While stopping, no connection waits for a request; one already arriving is still served.
      if (counts.Stopping.load(std::memory_order_relaxed) && !requestArriving(c.Socket)) {
        break;
      }
      limitAfter(c, limits::kIdleTimeout);
      IdleEntry waiting{.Since = Clock::now(), .Socket = &c.Socket, .Evicted = &c.Evicted};
      idle.Waiting.push_back(waiting);
      ++idle.Size;
      publishOldest(idle);
      error_code readError = beast::error::timeout;
      std::size_t n = 0;
      if (beginIo(c)) {
        auto [readResult, got] =
            co_await c.Socket.async_read_some(c.Buffer.prepare(limits::kFirstReadBytes), kTuple);
        readError = endIo(c, readResult);
        n = got;
      }
      if (!c.Evicted) {
        idle.Waiting.erase(idle.Waiting.iterator_to(waiting));
        --idle.Size;
        publishOldest(idle);
      }
      // Woken by an orderly stop: look once more whether a request has begun to arrive.
      if (readError == asio::error::operation_aborted && !c.Evicted &&
          counts.Stopping.load(std::memory_order_relaxed)) {
        continue;
      }
      if (readError || c.Evicted) break;
      c.Buffer.commit(n);
    }
    bool again = co_await serveOne(c, routes);
    c.Parser.reset();
    // The request's kept fields and body are gone with it.
    c.BodyHeld = c.KeptHead = 0;
    holdBytes(c.Held, 0);
    if (!again) break;
    if (c.Buffer.capacity() > limits::kKeptBufferBytes) c.Buffer.shrink_to_fit();
  }
  co_await closeConnection(c);
}

}  // namespace tolvane::http
