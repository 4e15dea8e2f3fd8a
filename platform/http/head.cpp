#include "platform/http/head.hpp"

#include <boost/beast/core/string.hpp>
#include <iterator>
#include <stdexcept>

#include "platform/http/limits.hpp"

namespace tolvane::http {

namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

namespace {

std::string_view view(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

// Where a field line is folded onto the next (a line feed followed by a space or a tab): the
// offset just past that line feed, or npos.
std::size_t foldAt(std::string_view head) {
  for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') return at + 1;
  }
  return std::string_view::npos;
}

}  // namespace

void configureParser(RequestParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(limits::kHeadBytes));
  parser.body_limit(boost::none);
}

std::size_t putBuffered(RequestParser& parser, asio::const_buffer buffered, std::size_t& headBytes,
                        boost::system::error_code& ec) {
  const bool inHead = !parser.is_header_done();
  std::size_t used = 0;
  try {
    used = parser.put(buffered, ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
    return 0;
  }
  if (inHead) {
    // The parser joins folded lines with a space; a proxy in front may read such a field
    // otherwise, so they are refused. The parser uses a field only once it has seen the next
    // line's first byte, so a fold never straddles two calls.
    if (ec != bhttp::error::header_limit) {
      std::size_t fold = foldAt({static_cast<const char*>(buffered.data()), used});
      if (fold != std::string_view::npos) {
        headBytes += fold;
        ec = bhttp::error::bad_value;
        return used;
      }
    }
    // The parser consumes finished fields as it goes, so its own limit only bounds one read's
    // worth: the whole head is counted here.
    headBytes += used;
    // Unfinished, every buffered byte belongs to the head.
    std::size_t seen = parser.is_header_done() ? headBytes : headBytes + buffered.size() - used;
    if (seen > limits::kHeadBytes) ec = bhttp::error::header_limit;
  }
  return used;
}

ParsedHead readHead(std::span<const std::string_view> arrivals) {
  ParsedHead out;
  RequestParser parser;
  configureParser(parser);
  std::string buffered;
  for (std::string_view piece : arrivals) {
    buffered.append(piece);
    // The same steps as readMessage: put until the parser needs more bytes or the head is done.
    while (!buffered.empty() && !parser.is_header_done()) {
      boost::system::error_code ec;
      std::size_t used = putBuffered(parser, asio::buffer(buffered), out.headBytes, ec);
      buffered.erase(0, used);
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        out.end = HeadEnd::tooLarge;
        return out;
      }
      if (ec == bhttp::error::need_more || (!ec && used == 0)) break;
      if (ec) {
        out.end = HeadEnd::malformed;
        return out;
      }
    }
    if (parser.is_header_done()) break;
  }
  if (!parser.is_header_done()) return out;

  const auto& header = parser.get();
  out.end = HeadEnd::complete;
  out.method = view(header.method_string());
  out.target = view(header.target());
  out.version = header.version();
  auto hosts = header.equal_range(bhttp::field::host);
  out.hostCount = static_cast<std::size_t>(std::distance(hosts.first, hosts.second));
  if (out.hostCount > 0) out.host = view(hosts.first->value());
  out.keepAlive = parser.keep_alive();
  out.chunked = parser.chunked();
  if (auto length = parser.content_length()) out.contentLength = *length;
  return out;
}

}  // namespace tolvane::http
