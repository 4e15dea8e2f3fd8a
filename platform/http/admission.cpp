#include "platform/http/internal/admission.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "platform/base/ascii.hpp"
#include "platform/http/internal/target.hpp"
#include "platform/http/reply_writer.hpp"

namespace tolvane::http {
namespace {

void refuse(Admission& out, int status, bool http11) {
  out.Decision = Admission::Kind::refuse;
  out.Refusal = status;
  out.Http11 = http11;
}

// A byte a Host value may hold: those of a host name, an IP literal in brackets (IPv6, IPvFuture)
// and a port (RFC 3986 reg-name, IP-literal, port). Anything else (a space, a control byte, '/',
// '@', non-ASCII) would let one field carry more than a host into the log line.
constexpr bool hostByte(char c) {
  return base::isAlnum(c) ||
         std::string_view("-._~%!$&'()*+,;=:[]").find(c) != std::string_view::npos;
}

// Looked up in a table: the Host value of every request is scanned byte by byte.
constexpr auto kHostBytes = base::byteTable(hostByte);

bool isHostByte(char c) {
  return kHostBytes[static_cast<unsigned char>(c)];
}

// Fills `out` with what the server does with the request.
void decide(Admission& out, const HeadFacts& head, const RouteTable& routes) {
  if (head.Version / 10 != 1) return refuse(out, 505, false);
  const bool http11 = head.Version >= 11;
  const bool isConnect = head.Method == "CONNECT";
  if (head.HostCount > 1 || (http11 && head.HostCount == 0 && !isConnect)) {
    return refuse(out, 400, http11);
  }
  if (!std::all_of(head.Host.begin(), head.Host.end(), isHostByte)) return refuse(out, 400, http11);
  // Transfer codings that do not end in chunked leave the body's length unknowable: its bytes
  // would otherwise be read as the next request.
  if (head.UnframedBody) return refuse(out, 400, http11);
  // An HTTP/1.0 peer (or a proxy before it) may not know Transfer-Encoding and frame the body
  // by the connection's end instead.
  if (!http11 && head.TransferEncoding) return refuse(out, 400, false);
  auto target = parseTarget(head.Target, isConnect);
  if (!target) return refuse(out, 400, http11);
  // An absolute-form target's authority stands for the Host (and reaches the log's host field):
  // the same bytes only.
  if (target->Form == TargetForm::absolute &&
      !std::all_of(target->Host.begin(), target->Host.end(), isHostByte)) {
    return refuse(out, 400, http11);
  }
  std::optional<std::string> decoded;
  if (target->Form == TargetForm::origin || target->Form == TargetForm::absolute) {
    decoded = decodePath(target->RawPath);
    if (!decoded) return refuse(out, 400, http11);
  }

  out.Http11 = http11;
  out.Decision = Admission::Kind::answer;
  if (target->Form == TargetForm::asterisk) {
    out.Reply.writeHeader(head.Method == "OPTIONS" ? 200 : 400);
    return;
  }
  if (target->Form == TargetForm::authority) {
    sendError(out.Reply, 404, "404 page not found");
    return;
  }
  if (!isConnect && !isCanonicalPath(*decoded)) {
    std::string location = escapePath(canonicalPath(*decoded));
    if (!target->RawQuery.empty()) {
      location.push_back('?');
      location.append(target->RawQuery);
    }
    writeRedirect(out.Reply, location, head.Method);
    return;
  }
  out.Decision = Admission::Kind::dispatch;
  out.Handler = findEndpoint(routes, *decoded);
  out.Logged = logTarget(*target, *decoded);
  out.Path = std::move(*decoded);
  out.RawQuery = target->RawQuery;
  out.Host = target->Form == TargetForm::absolute ? target->Host : head.Host;
  out.ExpectContinue =
      http11 && head.BodyFollows && base::equalsIgnoreCase(head.Expect, "100-continue");
}

}  // namespace

Admission admit(const HeadFacts& head, const RouteTable& routes) {
  // Every outcome is this one object, returned by name: built in place, never moved.
  Admission out;
  decide(out, head, routes);
  return out;
}

}  // namespace tolvane::http
