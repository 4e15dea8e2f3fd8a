// What an endpoint writes its reply into. The server sends it once the endpoint returns: a body of
// at most 2048 bytes goes out with Content-Length, a longer one chunked (HTTP/1.1) or
// close-delimited (HTTP/1.0); a missing Content-Type is found by content sniffing.
//
//   w.write("<?xml version=\"1.0\"?>...");          // status 200 from the first byte on
//   http::sendError(w, 404, "404 page not found");  // the plain-text error reply
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Body bytes held before the header block is sent; a body that fits gets Content-Length.
inline constexpr std::size_t kHeldBodyBytes = 2048;

class ReplyWriter {
 public:
  // Sets (replaces) a header field; has no effect once the status is set.
  void setHeader(std::string_view name, std::string_view value);
  // Removes a header field; has no effect once the status is set.
  void removeHeader(std::string_view name);
  // Fixes the status and the header fields. A second call changes nothing and writes a warning
  // to standard error naming the caller.
  void writeHeader(int status, std::source_location where = std::source_location::current());
  // Appends body bytes; the first write fixes status 200 if none was set.
  void write(std::string_view bytes);

  bool headerWritten() const { return status_ != 0; }
  // The status to send: 200 when the endpoint wrote nothing at all.
  int status() const { return status_ == 0 ? 200 : status_; }
  // The header fields as fixed by writeHeader (or as they stand if it was never called).
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  Headers headers_;  // frozen once the status is set: setHeader and removeHeader then do nothing
  std::string body_;
  int status_ = 0;
};

// Finds a header field by case-insensitive name; nullptr when absent.
const std::string* findHeader(const Headers& headers, std::string_view name);

// The error reply: status, "text/plain; charset=utf-8", "nosniff", and the message plus a line
// feed.
void sendError(ReplyWriter& w, int status, std::string_view message,
               std::source_location where = std::source_location::current());

// Content type of a body by the WHATWG MIME Sniffing Standard; looks at the first 512 bytes.
std::string_view sniffContentType(std::string_view body);

}  // namespace tolvane::http
