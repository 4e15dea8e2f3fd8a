// The bytes of a reply: the header block the server builds around what an endpoint wrote (date,
// sniffed type, Content-Length or chunked or close-delimited framing), and the server's own
// replies. Pure functions; the connection only writes what they return.
//
//   auto r = http::formatReply(writer, {.IsHead = false, .Http11 = true, .KeepAlive = true});
//   // gather-write r.Head, r.Body, r.Tail
#pragma once

#include <string>
#include <string_view>

#include "platform/http/reply_writer.hpp"

namespace tolvane::http {

struct ReplyContext {
  bool IsHead = false;    // header fields as for GET, no body
  bool Http11 = true;     // the request's version is 1.1 (else 1.0)
  bool KeepAlive = true;  // the connection is meant to stay open after this reply
  std::string_view Date;  // IMF-fixdate; empty -> the current time
};

struct FormattedReply {
  std::string Head;        // status line, fields, blank line (and the chunk-size line if chunked)
  std::string_view Body;   // view into the writer's body; empty when none is sent
  std::string_view Tail;   // "\r\n0\r\n\r\n" after a chunked body
  bool KeepAlive = true;   // false: close the connection after writing
  bool Chunked = false;    // the body goes out in chunks
  bool SendsBody = false;  // body bytes go out at all (not for HEAD, 1xx, 204, 304)
};

// The standard reason phrase of a status code; empty for codes without one.
std::string_view reasonPhrase(int status);

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted once a second
// per thread.
std::string_view httpDate();

// The reply to send for what the endpoint left in `writer`.
FormattedReply formatReply(const ReplyWriter& writer, const ReplyContext& context);

// The header block of a reply whose body goes out in pieces while it is written: chunked
// (HTTP/1.1) or up to the connection's end (HTTP/1.0). Uses the body held so far for sniffing;
// `body` and `tail` stay empty.
FormattedReply formatStreamHead(const ReplyWriter& writer, const ReplyContext& context);

// One piece of a chunked body: the chunk-size line before it, and "\r\n" after it.
std::string chunkSizeLine(std::size_t size);

// A reply the server sends on its own before closing: status line, plain-text type,
// "Connection: close" and, unless the request is HEAD, the body "<code> <reason>".
std::string serverErrorReply(int status, bool isHead = false);

}  // namespace tolvane::http
