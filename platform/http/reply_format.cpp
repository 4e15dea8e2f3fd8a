#include "platform/http/reply_format.hpp"

#include <cstdio>
#include <ctime>

#include "platform/base/ascii.hpp"
#include "platform/http/sniff.hpp"

namespace tolvane::http {
namespace {

// Fields the server owns: the framing must match what is actually sent.
bool serverOwned(std::string_view name) {
  return base::equalsIgnoreCase(name, "Content-Length") ||
         base::equalsIgnoreCase(name, "Transfer-Encoding") ||
         base::equalsIgnoreCase(name, "Connection");
}

bool hasCloseToken(std::string_view value) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
      token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (base::equalsIgnoreCase(token, "close")) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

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
  out.append(std::to_string(status));
  out.push_back(' ');
  out.append(reasonPhrase(status));
  out.append("\r\n");
}

}  // namespace

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string_view httpDate() {
  // Per thread, so formatting needs no lock; reformatted when the second changes.
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[32];
  thread_local std::size_t cachedLength = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc{};
    gmtime_r(&now, &utc);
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

// The reply's header block; `whole`: the writer holds the complete body.
FormattedReply formatHead(const ReplyWriter& writer, const ReplyContext& context, bool whole) {
  FormattedReply out;
  const int status = writer.status();
  const Headers& fields = writer.headers();
  std::string_view body =
      bodyAllowed(status) ? std::string_view(writer.body()) : std::string_view();
  bool keepAlive = context.keepAlive;
  if (const std::string* connection = findHeader(fields, "Connection");
      connection != nullptr && hasCloseToken(*connection)) {
    keepAlive = false;
  }
  const bool fits = whole && body.size() <= kHeldBodyBytes;
  const bool chunked = !fits && context.http11 && !context.isHead;
  // HTTP/1.0 has no chunking: a long body ends where the connection does.
  if (!fits && !context.http11 && !context.isHead) keepAlive = false;

  std::string& head = out.head;
  head.reserve(256);
  appendStatusLine(head, status);
  for (const auto& [name, value] : fields) {
    if (!serverOwned(name)) appendField(head, name, value);
  }
  if (!body.empty() && findHeader(fields, "Content-Type") == nullptr) {
    appendField(head, "Content-Type", sniffContentType(body));
  }
  if (findHeader(fields, "Date") == nullptr) {
    appendField(head, "Date", context.date.empty() ? httpDate() : context.date);
  }
  if (bodyAllowed(status)) {
    if (fits) {
      appendField(head, "Content-Length", std::to_string(body.size()));
    } else if (chunked) {
      appendField(head, "Transfer-Encoding", "chunked");
    }
  }
  if (context.http11 && !keepAlive) appendField(head, "Connection", "close");
  if (!context.http11 && keepAlive) appendField(head, "Connection", "keep-alive");
  head.append("\r\n");
  out.keepAlive = keepAlive;
  out.chunked = chunked && bodyAllowed(status);
  out.sendsBody = bodyAllowed(status) && !context.isHead;
  return out;
}

}  // namespace

FormattedReply formatReply(const ReplyWriter& writer, const ReplyContext& context) {
  FormattedReply out = formatHead(writer, context, true);
  if (out.sendsBody && !writer.body().empty()) {
    out.body = writer.body();
    if (out.chunked) {
      out.head.append(chunkSizeLine(out.body.size()));
      out.tail = "\r\n0\r\n\r\n";
    }
  }
  return out;
}

FormattedReply formatStreamHead(const ReplyWriter& writer, const ReplyContext& context) {
  return formatHead(writer, context, false);
}

std::string chunkSizeLine(std::size_t size) {
  char line[20];
  int n = std::snprintf(line, sizeof line, "%zx\r\n", size);
  return std::string(line, static_cast<std::size_t>(n));
}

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

void writeRedirect(ReplyWriter& writer, std::string_view location, std::string_view method) {
  writer.setHeader("Location", location);
  const bool withBody = method == "GET" || method == "HEAD";
  if (withBody) writer.setHeader("Content-Type", "text/html; charset=utf-8");
  writer.writeHeader(301);
  // HEAD gets the same header fields as GET; the server drops the body itself.
  if (withBody) {
    std::string body = "<a href=\"";
    body.append(htmlEscape(location));
    body.append("\">Moved Permanently</a>.\n\n");
    writer.write(body);
  }
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace tolvane::http
