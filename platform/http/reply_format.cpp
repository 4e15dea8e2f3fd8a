/*
 * Turns what a ReplyWriter holds into the bytes of an HTTP reply. formatHead chooses the framing
 * and builds the header block for two callers: formatReply takes the held body as complete and
 * adds it, formatStreamHead takes it as a first part and returns the head alone. Fields set by the
 * endpoint are copied, except the framing ones, which are derived from status, body size and
 * context. serverErrorReply needs no writer. The one thing kept between calls is the date text in
 * httpDate, per thread.
 */
#include "platform/http/internal/reply_format.hpp"

#include <cstdio>
#include <ctime>

#include "platform/base/ascii.hpp"
#include "platform/http/internal/sniff.hpp"

namespace tolvane::http {
namespace {

// Fields the server owns: the framing must match what is actually sent.
bool serverOwned(std::string_view name) {
  // Field names are case-insensitive, so "content-length" is held back too. Of an endpoint's
  // Connection field only a "close" has an effect, through hasCloseToken.
  return base::equalsIgnoreCase(name, "Content-Length") ||
         base::equalsIgnoreCase(name, "Transfer-Encoding") ||
         base::equalsIgnoreCase(name, "Connection");
}

// Splits the comma-separated list and compares whole trimmed tokens: "keep-alive, Close" matches
// at its second token, "closed" does not match.
bool hasCloseToken(std::string_view value) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
      token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (base::equalsIgnoreCase(token, "close")) return true;
    // Without this exit, npos + 1 would wrap to 0, nothing would be removed and the loop would not
    // end.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// HTTP gives 1xx, 204 and 304 replies no body, so these get no length, no chunking and no body
// bytes, whatever the endpoint wrote.
bool bodyAllowed(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

void appendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  // For 404 the digits are 404 / 100 = 4, 40 % 10 = 0 and 404 % 10 = 4. Outside three digits this
  // arithmetic would yield other characters (1000 / 100 is 10), so those values take the general
  // conversion.
  if (status >= 100 && status <= 999) {
    const char digits[] = {static_cast<char>('0' + status / 100),
                           static_cast<char>('0' + status / 10 % 10),
                           static_cast<char>('0' + status % 10)};
    out.append(digits, sizeof digits);
  } else {
    out.append(std::to_string(status));
  }
  // The space is written even when the phrase is empty, because the status line needs it: 299
  // gives "HTTP/1.1 299 " and the line end.
  out.push_back(' ');
  out.append(reasonPhrase(status));
  out.append("\r\n");
}

struct ReasonPhrase {
  int Status;
  std::string_view Text;
};

// The registered codes, in order.
constexpr ReasonPhrase kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string_view reasonPhrase(int status) {
  for (const ReasonPhrase& phrase : kReasonPhrases) {
    if (phrase.Status == status) return phrase.Text;
  }
  return "";
}

// The result views this thread's buffer, so a later call on the same thread can change the text
// under it. Copy it to keep it longer.
std::string_view httpDate() {
  // Per thread, so formatting needs no lock; reformatted when the second changes.
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[32];
  thread_local std::size_t cachedLength = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    // Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January). The header needs English names,
    // whereas strftime would follow the locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int n = std::snprintf(cached, sizeof cached, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900,
                          utc.tm_hour, utc.tm_min, utc.tm_sec);
    cachedLength = n > 0 ? static_cast<std::size_t>(n) : 0;
    cachedSecond = now;
  }
  return {cached, cachedLength};
}

namespace {

// Whether the writer holds the complete body, or the first part of one that is streamed.
enum class Held { wholeBody, firstPart };

// The reply's header block.
FormattedReply formatHead(const ReplyWriter& writer, const ReplyContext& context, Held held) {
  FormattedReply out;
  const int status = writer.status();
  const Headers& fields = writer.headers();
  // With a status that forbids a body the held bytes count as absent, so they are neither measured
  // nor sniffed for a Content-Type.
  std::string_view body =
      bodyAllowed(status) ? std::string_view(writer.body()) : std::string_view();
  bool keepAlive = context.KeepAlive;
  // An endpoint can turn keep-alive off here but cannot turn it on.
  if (const std::string* connection = findHeader(fields, "Connection");
      connection != nullptr && hasCloseToken(*connection)) {
    keepAlive = false;
  }
  // A first part never fits, because the final length is still unknown. A complete body fits up to
  // 2048 bytes, or at any size when it came from writeWhole.
  const bool fits =
      held == Held::wholeBody && (body.size() <= kMaxContentLengthBody || writer.whole());
  // A HEAD reply has no body to delimit, so a long one gets neither framing field and leaves
  // keep-alive as it was.
  const bool chunked = !fits && context.Http11 && !context.IsHead;
  // HTTP/1.0 has no chunking: a long body ends where the connection does.
  if (!fits && !context.Http11 && !context.IsHead) keepAlive = false;

  std::string& head = out.Head;
  head.reserve(256);
  appendStatusLine(head, status);
  for (const auto& [name, value] : fields) {
    if (!serverOwned(name)) appendField(head, name, value);
  }
  // For a streamed reply the guess rests on the first part alone.
  if (!body.empty() && findHeader(fields, "Content-Type") == nullptr) {
    appendField(head, "Content-Type", sniffContentType(body));
  }
  if (findHeader(fields, "Date") == nullptr) {
    appendField(head, "Date", context.Date.empty() ? httpDate() : context.Date);
  }
  if (bodyAllowed(status)) {
    if (fits) {
      appendField(head, "Content-Length", std::to_string(body.size()));
    } else if (chunked) {
      appendField(head, "Transfer-Encoding", "chunked");
    }
  }
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones close by default, so only a
  // departure from the default is announced.
  if (context.Http11 && !keepAlive) appendField(head, "Connection", "close");
  if (!context.Http11 && keepAlive) appendField(head, "Connection", "keep-alive");
  head.append("\r\n");
  out.KeepAlive = keepAlive;
  // The status is tested again because a first part with status 204 makes `chunked` true although
  // no Transfer-Encoding was written.
  out.Chunked = chunked && bodyAllowed(status);
  out.SendsBody = bodyAllowed(status) && !context.IsHead;
  return out;
}

}  // namespace

FormattedReply formatReply(const ReplyWriter& writer, const ReplyContext& context) {
  FormattedReply out = formatHead(writer, context, Held::wholeBody);
  if (out.SendsBody && !writer.body().empty()) {
    out.Body = writer.body();
    if (out.Chunked) {
      // The whole body travels as one chunk. Its size line ends Head, and Tail closes the chunk
      // data and adds the zero-size last chunk with no trailers.
      out.Head.append(chunkSizeLine(out.Body.size()));
      out.Tail = "\r\n0\r\n\r\n";
    }
  }
  return out;
}

// Body and Tail stay unset, so sending the held bytes, framed as Chunked says, is left to the
// caller.
FormattedReply formatStreamHead(const ReplyWriter& writer, const ReplyContext& context) {
  return formatHead(writer, context, Held::firstPart);
}

// The size is in hexadecimal: 2049 gives "801" and the line end. A 64-bit size needs at most 16
// digits, which with CR, LF and the terminating zero makes 19 of the 20 bytes.
std::string chunkSizeLine(std::size_t size) {
  char line[20];
  int n = std::snprintf(line, sizeof line, "%zx\r\n", size);
  return std::string(line, static_cast<std::size_t>(n));
}

// No Content-Length is sent: the body ends where the connection does, so the caller has to close
// it after sending. With isHead the result stops after the blank line.
std::string serverErrorReply(int status, bool isHead) {
  std::string out;
  appendStatusLine(out, status);
  out.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  if (isHead) return out;
  out.append(std::to_string(status));
  out.push_back(' ');
  out.append(reasonPhrase(status));
  return out;
}

}  // namespace tolvane::http
