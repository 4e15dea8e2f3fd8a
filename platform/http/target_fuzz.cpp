// libFuzzer entry for request-targets and paths. The first byte's low bit says whether the method
// is CONNECT; the rest is the target. Checked: the parts are views into the target, a canonical
// path starts with "/", is idempotent and holds no "//", "." or ".." segment, and every escaped
// form decodes back to the path it was made from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/internal/target.hpp"

namespace {

bool within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void checkCanonical(std::string_view path) {
  std::string canonical = tolvane::http::canonicalPath(path);
  if (canonical.empty() || canonical[0] != '/') std::abort();
  if (tolvane::http::canonicalPath(canonical) != canonical) std::abort();
  if (canonical.find("//") != std::string::npos) std::abort();
  for (std::string_view dotted : {"/./", "/../"}) {
    if ((canonical + "/").find(dotted) != std::string::npos) std::abort();
  }
}

void checkEscaping(std::string_view raw, std::string_view decoded) {
  auto again = tolvane::http::decodePath(tolvane::http::escapePath(decoded));
  if (!again || *again != decoded) std::abort();
  auto fromLog = tolvane::http::decodePath(tolvane::http::escapedPath(raw, decoded));
  if (!fromLog || *fromLog != decoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane::http;
  if (size == 0) return 0;
  const bool isConnect = (data[0] & 1) != 0;
  std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);

  // The canonical form holds for any bytes, decoded or not.
  checkCanonical(target);

  auto parsed = parseTarget(target, isConnect);
  if (!parsed) return 0;
  for (std::string_view part :
       {parsed->SchemeAndHost, parsed->Host, parsed->RawPath, parsed->RawQuery}) {
    if (!within(part, target)) std::abort();
  }
  if (parsed->Form != TargetForm::origin && parsed->Form != TargetForm::absolute) return 0;
  auto decoded = decodePath(parsed->RawPath);
  if (!decoded) return 0;
  if (decoded->size() > parsed->RawPath.size()) std::abort();
  checkCanonical(*decoded);
  checkEscaping(parsed->RawPath, *decoded);
  std::string logged = logTarget(*parsed, *decoded);
  if (!logged.starts_with(parsed->SchemeAndHost)) std::abort();
  return 0;
}
