// The request-target of a request line taken apart: its form, the host of an absolute target, the
// path (raw, decoded, canonical, re-escaped) and the raw query. Pure functions, no I/O.
//
//   auto t = http::parseTarget("/a//b/../c?x=1", false);  // path "/a//b/../c", query "x=1"
//   http::canonicalPath("/a//b/../c");                     // "/a/c"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::http {

enum class TargetForm { origin, absolute, asterisk, authority };

struct RequestTarget {
  TargetForm Form = TargetForm::origin;
  std::string_view SchemeAndHost;  // "http://host" as sent, absolute form only
  std::string_view Host;           // absolute form: the host; authority form: "host:port"
  std::string_view RawPath;        // still escaped; empty for "*" and authority form
  std::string_view RawQuery;       // without the "?"
  bool ForceQuery = false;         // the target ended in a lone "?"
};

// Splits a request-target; nullopt when it has none of the four forms ("host:port" is accepted
// only when `isConnect`).
std::optional<RequestTarget> parseTarget(std::string_view target, bool isConnect);

// Percent-decodes a path; nullopt on a "%" not followed by two hex digits.
std::optional<std::string> decodePath(std::string_view raw);

// The canonical form of a decoded path: "//" collapsed, "." and ".." resolved (never above the
// root), a trailing "/" kept (also after a final "." or ".."), "" -> "/".
std::string canonicalPath(std::string_view path);

// True when canonicalPath(path) == path: no segment is empty, "." or "..". Copies nothing.
bool isCanonicalPath(std::string_view path);

// Escapes a decoded path for use in a URL: every byte outside the path's safe set becomes %XX.
std::string escapePath(std::string_view path);

// The path in escaped form: the client's raw form when it is a valid encoding of `decoded`, else
// `decoded` escaped afresh.
std::string escapedPath(std::string_view raw, std::string_view decoded);

// The target as logs show it: scheme and host of an absolute target, the escaped path, then "?"
// and the raw query when the query is non-empty or the target ended in a lone "?".
std::string logTarget(const RequestTarget& target, std::string_view decodedPath);

}  // namespace tolvane::http
