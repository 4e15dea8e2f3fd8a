#include "platform/http/internal/target.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/base/ascii.hpp"
#include "platform/url/percent.hpp"

namespace tolvane::http {
namespace {

using base::isAlpha;
using base::isDigit;

// Bytes a path carries unescaped when we escape it ourselves.
constexpr bool safeInPathByte(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Looked up in a table: the paths of every request are scanned byte by byte.
constexpr auto kSafeInPath = base::byteTable(safeInPathByte);

bool safeInPath(char c) {
  return kSafeInPath[static_cast<unsigned char>(c)];
}

// Bytes a client's raw path may hold and still count as a valid encoding: the pchar set of
// RFC 3986 plus "/" and the brackets browsers leave alone.
constexpr bool acceptableRawByte(char c) {
  switch (c) {
    case '!':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return safeInPathByte(c);
  }
}

// A table: every byte of a logged path is looked at.
constexpr auto kAcceptableRaw = base::byteTable(acceptableRawByte);

bool acceptableRaw(char c) {
  return kAcceptableRaw[static_cast<unsigned char>(c)];
}

// A scheme per RFC 3986: a letter, then letters, digits, "+", "-" or ".".
bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

void splitQuery(std::string_view rest, RequestTarget& t) {
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    t.RawPath = rest.substr(0, q);
    t.RawQuery = rest.substr(q + 1);
    t.ForceQuery = t.RawQuery.empty();
  } else {
    t.RawPath = rest;
  }
}

}  // namespace

std::optional<RequestTarget> parseTarget(std::string_view target, bool isConnect) {
  RequestTarget t;
  if (target.empty()) return std::nullopt;
  if (target == "*") {
    t.Form = TargetForm::asterisk;
    return t;
  }
  if (target[0] == '/') {
    splitQuery(target, t);
    return t;
  }
  if (auto colon = target.find("://");
      colon != std::string_view::npos && validScheme(target.substr(0, colon))) {
    std::size_t hostStart = colon + 3;
    std::size_t hostEnd = target.find_first_of("/?", hostStart);
    if (hostEnd == std::string_view::npos) hostEnd = target.size();
    t.Form = TargetForm::absolute;
    t.SchemeAndHost = target.substr(0, hostEnd);
    t.Host = target.substr(hostStart, hostEnd - hostStart);
    splitQuery(target.substr(hostEnd), t);
    return t;
  }
  if (isConnect) {
    // "host:port": a port after the last colon, and nothing that belongs to a path or query.
    auto colon = target.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == target.size()) {
      return std::nullopt;
    }
    if (target.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
    for (char c : target.substr(colon + 1)) {
      if (!isDigit(c)) return std::nullopt;
    }
    t.Form = TargetForm::authority;
    t.Host = target;
    return t;
  }
  return std::nullopt;
}

std::optional<std::string> decodePath(std::string_view raw) {
  // Unlike a query, a path keeps "+" as it is.
  return url::percentDecode(raw, url::Plus::kept);
}

bool isCanonicalPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t segmentStart = 1;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string_view segment = path.substr(segmentStart, i - segmentStart);
    // An empty last segment is the trailing slash, which the canonical form keeps.
    if ((segment.empty() && i < path.size()) || segment == "." || segment == "..") return false;
    segmentStart = i + 1;
  }
  return true;
}

std::string canonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  if (isCanonicalPath(path)) return std::string(path);
  std::vector<std::string_view> segments;
  bool trailingSlash = false;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(pos, end - pos);
    bool last = end == path.size();
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    if (last) {
      trailingSlash = segment.empty() || segment == "." || segment == "..";
      break;
    }
    pos = end + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  if (out.empty() || trailingSlash) out.push_back('/');
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (safeInPath(c)) {
      out.push_back(c);
    } else {
      auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

namespace {

// Whether the raw path may be logged as it came: bytes a path may carry as they are, decoding to
// exactly the path served (it did not if the path was changed).
bool rawPathLogs(std::string_view raw, std::string_view decoded) {
  if (!std::ranges::all_of(raw, acceptableRaw)) return false;
  // Without a "%" it decodes to itself.
  if (raw.find('%') == std::string_view::npos) return raw == decoded;
  const auto again = decodePath(raw);
  return again && *again == decoded;
}

}  // namespace

std::string escapedPath(std::string_view raw, std::string_view decoded) {
  return rawPathLogs(raw, decoded) ? std::string(raw) : escapePath(decoded);
}

std::string logTarget(const RequestTarget& target, std::string_view decodedPath) {
  std::string out;
  out.reserve(target.SchemeAndHost.size() + target.RawPath.size() + target.RawQuery.size() + 1);
  out.append(target.SchemeAndHost);
  // Appended in place: the usual raw path needs no string of its own.
  if (rawPathLogs(target.RawPath, decodedPath)) {
    out.append(target.RawPath);
  } else {
    out.append(escapePath(decodedPath));
  }
  if (!target.RawQuery.empty() || target.ForceQuery) {
    out.push_back('?');
    out.append(target.RawQuery);
  }
  return out;
}

}  // namespace tolvane::http
