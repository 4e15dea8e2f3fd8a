// A request head read the way the server reads it off a connection: Beast's request parser with
// the server's limits, fed the bytes as they arrived, with the whole head counted against its
// limit. Pure (no socket), so the head parsing can be tested and fuzzed on its own.
//
//   const std::string_view arrivals[] = {"GET /x HTTP/1.1\r\nHo", "st: a\r\n\r\n"};
//   http::ParsedHead head = http::readHead(arrivals);  // complete, method "GET", target "/x"
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::http {

enum class HeadEnd {
  complete,    // the blank line was reached
  incomplete,  // the bytes ended first: the server closes without a reply
  malformed,   // the server answers 400
  tooLarge,    // over the head limit, or a field the parser cannot store: the server answers 431
};

struct ParsedHead {
  HeadEnd end = HeadEnd::incomplete;
  std::size_t headBytes = 0;  // bytes of the head the parser used, the blank line included
  // The rest only when complete.
  std::string method;
  std::string target;
  unsigned version = 0;       // 11 for HTTP/1.1
  std::size_t hostCount = 0;  // Host fields
  std::string host;           // the first Host field's value
  bool keepAlive = false;
  bool chunked = false;
  std::optional<std::uint64_t> contentLength;
};

// The parser of one request as the server uses it; the body goes into the endpoint's buffers.
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Sets the server's limits on a fresh parser: the head limit, and no body limit of its own
// (endpoints choose theirs).
void configureParser(RequestParser& parser);

// Gives the buffered bytes to the parser once and returns how many it used; `headBytes` counts
// the head across calls. Errors: the parser's own, bad_value for a folded field line (obs-fold),
// or header_limit when the whole head passes its limit or the parser throws on a field longer
// than its field store takes.
std::size_t putBuffered(RequestParser& parser, boost::asio::const_buffer buffered,
                        std::size_t& headBytes, boost::system::error_code& ec);

// Parses one request head from the bytes as they arrived (each piece one read), stopping at its
// end as the server does; bytes after the head are left alone.
ParsedHead readHead(std::span<const std::string_view> arrivals);

}  // namespace tolvane::http
