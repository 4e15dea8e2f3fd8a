#include "platform/http/admission.hpp"

#include <optional>

#include "platform/base/ascii.hpp"
#include "platform/http/reply_writer.hpp"
#include "platform/http/target.hpp"

namespace tolvane::http {
namespace {

Admission refuse(int status, bool http11) {
  Admission out;
  out.kind = Admission::Kind::refuse;
  out.refusal = status;
  out.http11 = http11;
  return out;
}

}  // namespace

Admission admit(const HeadFacts& head, const RouteTable& routes) {
  if (head.version / 10 != 1) return refuse(505, false);
  const bool http11 = head.version >= 11;
  const bool isConnect = head.method == "CONNECT";
  if (head.hostCount > 1 || (http11 && head.hostCount == 0 && !isConnect)) {
    return refuse(400, http11);
  }
  // Transfer codings that do not end in chunked leave the body's length unknowable: its bytes
  // would otherwise be read as the next request.
  if (head.unframedBody) return refuse(400, http11);
  auto target = parseTarget(head.target, isConnect);
  if (!target) return refuse(400, http11);
  std::optional<std::string> decoded;
  if (target->form == TargetForm::origin || target->form == TargetForm::absolute) {
    decoded = decodePath(target->rawPath);
    if (!decoded) return refuse(400, http11);
  }

  Admission out;
  out.http11 = http11;
  out.kind = Admission::Kind::answer;
  if (target->form == TargetForm::asterisk) {
    out.answer.writeHeader(head.method == "OPTIONS" ? 200 : 400);
    return out;
  }
  if (target->form == TargetForm::authority) {
    sendError(out.answer, 404, "404 page not found");
    return out;
  }
  if (std::string canonical = canonicalPath(*decoded); !isConnect && canonical != *decoded) {
    std::string location = escapePath(canonical);
    if (!target->rawQuery.empty()) {
      location.push_back('?');
      location.append(target->rawQuery);
    }
    writeRedirect(out.answer, location, head.method);
    return out;
  }
  out.kind = Admission::Kind::dispatch;
  out.endpoint = findEndpoint(routes, *decoded);
  out.logged = logTarget(*target, *decoded);
  out.path = std::move(*decoded);
  out.rawQuery = target->rawQuery;
  out.host = target->form == TargetForm::absolute ? target->host : head.host;
  out.expectContinue =
      http11 && head.bodyFollows && base::equalsIgnoreCase(head.expect, "100-continue");
  return out;
}

}  // namespace tolvane::http
