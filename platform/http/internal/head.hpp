// A request read the way the server reads it off a connection: Beast's parser core with a
// compact head of our own (the raw bytes once, plus offsets of the few fields the server uses),
// fed by one step function that enforces every bound on buffered input. The server's read loop
// and the pure helpers below (for tests and fuzzers) run the same step.
//
//   const std::string_view arrivals[] = {"GET /x HTTP/1.1\r\nHo", "st: a\r\n\r\n"};
//   http::ParsedHead head = http::readHead(arrivals);  // complete, method "GET", target "/x"
#pragma once

#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/limits.hpp"

namespace tolvane::http {

// Where a piece of the head lies in the raw head bytes.
struct HeadSpan {
  std::uint32_t Begin = 0;
  std::uint32_t Size = 0;
};

// The parser of one request. Keeps the head's bytes once and, of the fields, only what the
// server reads (Host, Expect, how many Transfer-Encoding); Beast itself tracks the framing fields. The body
// goes into the room the reader sets with bodyRoom().
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  std::string_view method() const { return at(method_); }
  std::string_view target() const { return at(target_); }
  unsigned version() const { return version_; }
  std::size_t hostCount() const { return hostCount_; }
  std::string_view host() const { return at(host_); }  // the first Host field's value
  std::string_view expect() const { return at(expect_); }
  std::size_t transferEncodingCount() const { return transferEncodingCount_; }
  // The X-Forwarded-For field values, at most limits::kForwardedFields of them (in order), and
  // whether there were more.
  std::span<const HeadSpan> forwardedForSpans() const {
    return {forwardedFor_.data(), forwardedForCount_};
  }
  bool forwardedForOverflow() const { return forwardedForOverflow_; }
  std::string_view headText(HeadSpan s) const { return at(s); }
  // Head bytes the parser used so far, the blank line included.
  std::size_t headBytes() const { return raw_.size(); }
  // Bytes held for the head, for memory accounting.
  std::size_t heldBytes() const { return raw_.capacity(); }
  // Gives back the head's bytes once the request has copied what it needs: method(), target(),
  // host() and expect() are empty from then on.
  void releaseHead();

  // Where the next body bytes go; need_buffer once it is full.
  void bodyRoom(char* data, std::size_t size) {
    bodyData_ = data;
    bodyRoom_ = size;
  }
  std::size_t bodyRoomLeft() const { return bodyRoom_; }

  // Gives the buffered bytes to the parser once and returns how many it used. Errors: the
  // parser's own, bad_value for a folded field line (obs-fold), header_limit for a head or trailer
  // block over the head limit, bad_chunk for a chunk-size line over its limit.
  std::size_t putBuffered(std::string_view buffered, boost::system::error_code& ec);

 private:
  std::string_view at(HeadSpan s) const { return std::string_view(raw_).substr(s.Begin, s.Size); }
  HeadSpan spanOf(boost::beast::string_view piece) const;

  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::system::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameString,
                     boost::beast::string_view value, boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                            boost::system::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::system::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}

  std::string raw_;
  // The bytes handed to the current put(), and how much of the head came before them.
  const char* putBase_ = nullptr;
  std::size_t putSize_ = 0;
  HeadSpan method_, target_, host_, expect_;
  std::array<HeadSpan, limits::kForwardedFields> forwardedFor_{};
  std::size_t forwardedForCount_ = 0;
  bool forwardedForOverflow_ = false;
  unsigned version_ = 0;
  std::size_t hostCount_ = 0;
  std::size_t transferEncodingCount_ = 0;
  char* bodyData_ = nullptr;
  std::size_t bodyRoom_ = 0;
};

// Where advance() stops: once the head is parsed, or once the whole message is.
enum class ReadUntil { head, message };

// One step of reading a message: hands the parser what is buffered until it needs more bytes,
// the head (ReadUntil::head) or the message is done, or the body room is full, and consumes what
// it used. Returns need_more when the caller must read, need_buffer when the body room is full, an
// error, or success. Nothing is buffered past the bounds: a caller that reads at most
// limits::kReadBytes at a time holds at most that much beyond them.
boost::system::error_code advance(RequestParser& parser, boost::beast::flat_buffer& buffered,
                                  ReadUntil until);

// Drops the body of a request whose head is read, counting the bytes into `dropped`; a step like
// advance(): need_more when the caller must read, body_limit past limits::kDrainBytes.
boost::system::error_code dropBody(RequestParser& parser, boost::beast::flat_buffer& buffered,
                                   std::uint64_t& dropped);

enum class HeadEnd {
  complete,    // the blank line was reached
  incomplete,  // the bytes ended first: the server closes without a reply
  malformed,   // the server answers 400
  tooLarge,    // over the head limit: the server answers 431
};

struct ParsedHead {
  HeadEnd End = HeadEnd::incomplete;
  std::size_t HeadBytes = 0;  // bytes of the head the parser used, the blank line included
  // The fields below are set only when End is complete.
  std::string Method;
  std::string Target;
  unsigned Version = 0;       // 11 for HTTP/1.1
  std::size_t HostCount = 0;  // Host fields
  std::string Host;           // the first Host field's value
  bool KeepAlive = false;
  bool Chunked = false;
  std::optional<std::uint64_t> ContentLength;
};

// Sets the server's limits on a fresh parser: the head limit, and no body limit of its own
// (endpoints choose theirs).
void configureParser(RequestParser& parser);

// Parses one request head from the bytes as they arrived (each piece one read), stopping at its
// end as the server does; bytes after the head are left alone.
ParsedHead readHead(std::span<const std::string_view> arrivals);

enum class BodyEnd {
  complete,    // the body ended where its framing says: the connection may carry another request
  incomplete,  // the bytes ended first
  broken,      // malformed framing, or a bound passed: the connection ends
  tooLong,     // longer than the drain limit: the connection ends
};

struct DrainedMessage {
  ParsedHead Head;
  BodyEnd End = BodyEnd::incomplete;
  std::uint64_t BodyBytes = 0;
  std::size_t MostBuffered = 0;  // the largest number of unparsed bytes held at once
};

// Reads a request head and then drops its body as the server does for an endpoint that left it
// unread, taking the arrivals in reads of at most limits::kReadBytes.
DrainedMessage readAndDrain(std::span<const std::string_view> arrivals);

}  // namespace tolvane::http
