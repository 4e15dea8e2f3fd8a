#include "platform/http/internal/head.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "platform/base/ascii.hpp"
#include "platform/base/spare_rooms.hpp"
#include "platform/http/limits.hpp"

namespace tolvane::http {

namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Where a field line is folded onto the next (a line feed followed by a space or a tab): the
// offset just past that line feed, or npos.
std::size_t foldAt(std::string_view head) {
  for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') return at + 1;
  }
  return std::string_view::npos;
}

std::string_view buffered(const boost::beast::flat_buffer& buffer) {
  auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

}  // namespace

RequestParser::RequestParser() {
  header_limit(static_cast<std::uint32_t>(limits::kHeadBytes));
}

HeadSpan RequestParser::spanOf(boost::beast::string_view piece) const {
  return {
      static_cast<std::uint32_t>(raw_.size() + static_cast<std::size_t>(piece.data() - putBase_)),
      static_cast<std::uint32_t>(piece.size())};
}

void RequestParser::on_request_impl(bhttp::verb, boost::beast::string_view method,
                                    boost::beast::string_view target, int version, error_code&) {
  method_ = spanOf(method);
  target_ = spanOf(target);
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(bhttp::field name, boost::beast::string_view nameString,
                                  boost::beast::string_view value, error_code&) {
  // Trailer fields are not the head's.
  if (is_header_done()) return;
  // A folded value is joined outside the input; putBuffered refuses such heads.
  if (value.data() < putBase_ || value.data() + value.size() > putBase_ + putSize_) return;
  switch (name) {
    case bhttp::field::host:
      if (hostCount_++ == 0) host_ = spanOf(value);
      break;
    case bhttp::field::expect:
      if (expect_.Size == 0) expect_ = spanOf(value);
      break;
    case bhttp::field::transfer_encoding:
      ++transferEncodingCount_;
      break;
    case bhttp::field::unknown:
      // Beast has no code of its own for this field name.
      if (!base::equalsIgnoreCase(std::string_view(nameString.data(), nameString.size()),
                                  "X-Forwarded-For")) {
        break;
      }
      if (forwardedForCount_ < forwardedFor_.size()) {
        forwardedFor_[forwardedForCount_++] = spanOf(value);
      } else {
        forwardedForOverflow_ = true;
      }
      break;
    default:
      break;
  }
}

void RequestParser::releaseHead() {
  base::giveRoom(raw_);
  method_ = target_ = host_ = expect_ = {};
  forwardedForCount_ = 0;
  forwardedForOverflow_ = false;
}

void RequestParser::on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                                         error_code& ec) {
  // Only CRLF ends a chunk line. The parser's grammar lets a bare LF through inside a quoted
  // extension when the whole line is there; when the line comes in pieces, putBuffered refuses
  // it. Refused here too, the message ends the same way however it arrives.
  if (extensions.find('\n') != boost::beast::string_view::npos) ec = bhttp::error::bad_chunk;
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, error_code& ec) {
  std::size_t n = std::min(bodyRoom_, body.size());
  // No buffer: the body is being dropped.
  if (bodyData_ != nullptr) {
    std::memcpy(bodyData_, body.data(), n);
    bodyData_ += n;
  }
  bodyRoom_ -= n;
  if (n < body.size()) ec = bhttp::error::need_buffer;
  return n;
}

std::size_t RequestParser::putBuffered(std::string_view bytes, error_code& ec) {
  const bool inHead = !is_header_done();
  putBase_ = bytes.data();
  putSize_ = bytes.size();
  std::size_t used = put(asio::buffer(bytes.data(), bytes.size()), ec);
  putBase_ = nullptr;
  putSize_ = 0;
  if (inHead) {
    // The parser joins folded lines with a space; a proxy in front may read such a field
    // otherwise, so they are refused, at any length. The parser uses a field only once it has
    // seen the next line's first byte, so a fold never straddles two calls. It gives up with
    // header_limit on a folded value longer than its own fold buffer, without consuming it: that
    // fold lies in the unconsumed bytes, ahead of the head's end.
    std::string_view parsed = bytes.substr(0, used);
    if (ec == bhttp::error::header_limit) parsed = bytes.substr(0, bytes.find("\r\n\r\n"));
    if (std::size_t fold = foldAt(parsed); fold != std::string_view::npos) {
      raw_.append(bytes.substr(0, fold));
      ec = bhttp::error::bad_value;
      return used;
    }
    // The head's bytes go into a kept room, which grows twofold when a head arrives in pieces.
    if (raw_.capacity() - raw_.size() < used) {
      std::string room = base::takeRoom(std::max(2 * raw_.capacity(), raw_.size() + used));
      room.append(raw_);
      raw_.swap(room);
    }
    raw_.append(bytes.substr(0, used));
    // Unfinished, every buffered byte belongs to the head.
    std::size_t seen = is_header_done() ? raw_.size() : raw_.size() + bytes.size() - used;
    if (seen > limits::kHeadBytes) ec = bhttp::error::header_limit;
    return used;
  }
  if (ec == bhttp::error::need_more && chunked()) {
    // The parser waits for a whole chunk-size line, and after the last chunk for the whole
    // trailer block, holding the bytes meanwhile: both are bounded here. A chunk's data ends in a
    // line break that the parser reads with the next chunk-size line.
    std::string_view rest = bytes.substr(used);
    std::size_t lineStart = rest.starts_with("\r\n") ? 2 : 0;
    std::size_t lineEnd = rest.find('\n', lineStart);
    if (lineEnd != std::string_view::npos && (lineEnd == lineStart || rest[lineEnd - 1] != '\r')) {
      // Only CRLF ends a chunk line; the parser would read past a bare LF, holding what follows.
      ec = bhttp::error::bad_chunk;
    } else if (lineEnd == std::string_view::npos) {
      // The line's own carriage return may already be here.
      if (rest.size() - lineStart > limits::kChunkLineBytes + 1) ec = bhttp::error::bad_chunk;
    } else if (rest.size() - lineEnd - 1 > limits::kHeadBytes) {
      ec = bhttp::error::header_limit;
    }
  }
  return used;
}

void configureParser(RequestParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(limits::kHeadBytes));
  parser.body_limit(boost::none);
}

error_code advance(RequestParser& parser, boost::beast::flat_buffer& buffer, ReadUntil until) {
  for (;;) {
    if (until == ReadUntil::head ? parser.is_header_done() : parser.is_done()) return {};
    if (buffer.size() == 0) return bhttp::error::need_more;
    error_code ec;
    std::size_t used = parser.putBuffered(buffered(buffer), ec);
    buffer.consume(used);
    if (ec) return ec;
    if (used == 0) return bhttp::error::need_more;
  }
}

ParsedHead readHead(std::span<const std::string_view> arrivals) {
  ParsedHead out;
  RequestParser parser;
  configureParser(parser);
  boost::beast::flat_buffer buffer;
  error_code ec = bhttp::error::need_more;
  for (std::string_view piece : arrivals) {
    // An empty piece may have no bytes behind it at all.
    if (!piece.empty()) {
      auto room = buffer.prepare(piece.size());
      std::memcpy(room.data(), piece.data(), piece.size());
      buffer.commit(piece.size());
    }
    ec = advance(parser, buffer, ReadUntil::head);
    if (ec != bhttp::error::need_more) break;
  }
  out.HeadBytes = parser.headBytes();
  if (ec == bhttp::error::need_more) return out;
  if (ec) {
    out.End = ec == bhttp::error::header_limit ? HeadEnd::tooLarge : HeadEnd::malformed;
    return out;
  }
  out.End = HeadEnd::complete;
  out.Method = parser.method();
  out.Target = parser.target();
  out.Version = parser.version();
  out.HostCount = parser.hostCount();
  out.Host = parser.host();
  out.KeepAlive = parser.keep_alive();
  out.Chunked = parser.chunked();
  if (auto length = parser.content_length()) out.ContentLength = *length;
  return out;
}

error_code dropBody(RequestParser& parser, boost::beast::flat_buffer& buffer,
                    std::uint64_t& dropped) {
  if (auto length = parser.content_length(); length && *length > limits::kDrainBytes) {
    return bhttp::error::body_limit;
  }
  for (;;) {
    // One byte more than allowed, to notice a chunked body that runs over.
    const std::size_t room = limits::kDrainBytes + 1 - static_cast<std::size_t>(dropped);
    parser.bodyRoom(nullptr, room);
    error_code ec = advance(parser, buffer, ReadUntil::message);
    dropped += room - parser.bodyRoomLeft();
    if (dropped > limits::kDrainBytes) return bhttp::error::body_limit;
    if (ec != bhttp::error::need_buffer) return ec;
  }
}

DrainedMessage readAndDrain(std::span<const std::string_view> arrivals) {
  DrainedMessage out;
  RequestParser parser;
  configureParser(parser);
  boost::beast::flat_buffer buffer;
  bool inHead = true;
  error_code ec = bhttp::error::need_more;
  auto step = [&] {
    if (inHead) {
      ec = advance(parser, buffer, ReadUntil::head);
      if (ec) return;
      inHead = false;
    }
    ec = dropBody(parser, buffer, out.BodyBytes);
  };
  for (std::string_view piece : arrivals) {
    while (!piece.empty() && ec == bhttp::error::need_more) {
      std::size_t n = std::min(piece.size(), limits::kReadBytes);
      auto room = buffer.prepare(n);
      std::memcpy(room.data(), piece.data(), n);
      buffer.commit(n);
      piece.remove_prefix(n);
      out.MostBuffered = std::max(out.MostBuffered, buffer.size());
      step();
    }
  }
  out.Head.HeadBytes = parser.headBytes();
  if (inHead) {
    if (ec && ec != bhttp::error::need_more) {
      out.Head.End = ec == bhttp::error::header_limit ? HeadEnd::tooLarge : HeadEnd::malformed;
    }
    return out;
  }
  out.Head.End = HeadEnd::complete;
  out.Head.Chunked = parser.chunked();
  if (auto length = parser.content_length()) out.Head.ContentLength = *length;
  if (!ec) {
    out.End = BodyEnd::complete;
  } else if (ec == bhttp::error::need_more) {
    out.End = BodyEnd::incomplete;
  } else if (ec == bhttp::error::body_limit) {
    out.End = BodyEnd::tooLong;
  } else {
    out.End = BodyEnd::broken;
  }
  return out;
}

}  // namespace tolvane::http
