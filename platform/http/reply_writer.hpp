// What an endpoint writes its reply into. Small replies are sent once the endpoint returns: a body
// of at most 2048 bytes goes out with Content-Length; a missing Content-Type is found by content
// sniffing. A long body is streamed: once more than 2048 bytes are held, flush() sends the header
// block and what is held, chunked (HTTP/1.1) or close-delimited (HTTP/1.0), and waits while the
// client is slow to take it, so a writer holds a bounded part of the reply.
//
//   w.write("<?xml version=\"1.0\"?>...");          // status 200 from the first byte on
//   if (w.full()) error = co_await w.flush();       // "" or why the client cannot take it
//   http::sendError(w, 404, "404 page not found");  // the plain-text error reply
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/limits.hpp"

namespace tolvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The longest body sent with Content-Length; a longer one is streamed, chunked (HTTP/1.1) or
// close-delimited (HTTP/1.0).
inline constexpr std::size_t kMaxContentLengthBody = 2048;

class ReplyWriter;

// Sends what a writer holds on to its client; the server installs one per reply. Returns the
// error text when the client cannot take it, else empty.
using ReplySender = std::function<boost::asio::awaitable<std::string>(ReplyWriter&)>;

class ReplyWriter {
 public:
  ReplyWriter() = default;
  ReplyWriter(const ReplyWriter&) = default;
  ReplyWriter(ReplyWriter&&) = default;
  ReplyWriter& operator=(const ReplyWriter&) = default;
  ReplyWriter& operator=(ReplyWriter&&) = default;
  // Leaves the room of a short body to the thread's next writer.
  ~ReplyWriter();

  // Sets (replaces) a header field; has no effect once the status is set.
  void setHeader(std::string_view name, std::string_view value);
  // Removes a header field; has no effect once the status is set.
  void removeHeader(std::string_view name);
  // Fixes the status and the header fields. A second call changes nothing and writes a warning
  // to standard error naming the caller.
  void writeHeader(int status, std::source_location where = std::source_location::current());
  // Appends body bytes; the first write fixes status 200 if none was set. Dropped once sending
  // failed.
  void write(std::string_view bytes) {
    // Inline for the usual case, a body with room for the bytes: a document is written in many
    // small pieces.
    if (status_ != 0 && failure_.empty() && body_.capacity() - body_.size() >= bytes.size()) {
      body_.append(bytes);
      return;
    }
    writeSlowly(bytes);
  }
  // True when the held bytes should be flushed before more are written: with writes of at most
  // kReplyBufferBytes / 2 each, a writer that flushes when full holds at most kReplyBufferBytes.
  bool full() const { return body_.size() >= limits::kReplyBufferBytes / 2; }
  // How many bytes more can be written before the writer is full.
  std::size_t roomBeforeFull() const {
    return full() ? 0 : limits::kReplyBufferBytes / 2 - body_.size();
  }
  // Appends `size` body bytes for the caller to fill in, as write() would append that many: the
  // first fixes status 200; null once sending failed, the bytes then dropped. For a piece whose
  // size is known before its bytes are put together: one step instead of a write per part.
  char* extend(std::size_t size);
  // Sends the held bytes once more than kMaxContentLengthBody were written (before, the reply may
  // still fit a Content-Length), waiting until the client takes them. Returns the error text when
  // the client cannot, empty otherwise; without a sender (no connection) it keeps everything.
  boost::asio::awaitable<std::string> flush();
  // Takes `body` as the complete body, sent with Content-Length whatever its size: for a document
  // the endpoint had to hold whole anyway (a signed one). Status 200 unless one was set.
  void writeWhole(std::string body);

  // Installs the sender (the server does, before the endpoint runs).
  void setSender(ReplySender sender) { sender_ = std::move(sender); }
  // True once the header block went out: the rest of the body follows in pieces.
  bool streaming() const { return streaming_; }
  // Forgets the held body bytes once the sender has sent them.
  void clearBody();

  bool headerWritten() const { return status_ != 0; }
  // The status to send: 200 when the endpoint wrote nothing at all.
  int status() const { return status_ == 0 ? 200 : status_; }
  // The header fields as fixed by writeHeader (or as they stand if it was never called).
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  // True when the body came from writeWhole.
  bool whole() const { return whole_; }

 private:
  // write() when the status is still to be fixed, sending failed, or the body needs more room.
  void writeSlowly(std::string_view bytes);
  // Gives the body room for a whole short reply at once: a room a finished writer of this thread
  // left, else a new one.
  void reserveBody();

  Headers headers_;  // frozen once the status is set: setHeader and removeHeader then do nothing
  std::string body_;
  int status_ = 0;
  ReplySender sender_;
  bool streaming_ = false;
  bool whole_ = false;
  std::string failure_;  // why the client could not take the reply; later bytes are dropped
};

// Finds a header field by case-insensitive name; nullptr when absent.
const std::string* findHeader(const Headers& headers, std::string_view name);

// The error reply: status, "text/plain; charset=utf-8", "nosniff", and the message plus a line
// feed.
void sendError(ReplyWriter& w, int status, std::string_view message,
               std::source_location where = std::source_location::current());

// Fills `writer` with the 301 redirect to `location` (HTML link body for GET and HEAD).
void writeRedirect(ReplyWriter& writer, std::string_view location, std::string_view method);

// "&<>\"'" as HTML entities.
std::string htmlEscape(std::string_view text);

}  // namespace tolvane::http
