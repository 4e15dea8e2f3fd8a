// libFuzzer entry for request heads, read as the server reads them: the bytes arrive as the
// server's first small read and then the rest, and once more cut at a point the input chooses;
// both readings must agree once settled. A complete head then goes the server's way: target, path
// decoding, canonical path and the logged target.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/internal/head.hpp"
#include "platform/http/internal/target.hpp"
#include "platform/http/limits.hpp"

namespace {

bool same(const tolvane::http::ParsedHead& a, const tolvane::http::ParsedHead& b) {
  return a.End == b.End && a.HeadBytes == b.HeadBytes && a.Method == b.Method &&
         a.Target == b.Target && a.Version == b.Version && a.HostCount == b.HostCount &&
         a.Host == b.Host && a.KeepAlive == b.KeepAlive && a.Chunked == b.Chunked &&
         a.ContentLength == b.ContentLength;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane::http;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string_view serverReads[] = {bytes.substr(0, limits::kFirstReadBytes),
                                          bytes.substr(std::min(limits::kFirstReadBytes, size))};
  ParsedHead head = readHead(serverReads);
  const std::size_t cut = size == 0 ? 0 : (data[size - 1] * 131u + size) % size;
  const std::string_view cutReads[] = {bytes.substr(0, cut), bytes.substr(cut)};
  ParsedHead cutHead = readHead(cutReads);
  // Beast finds some errors in a start line before its end arrives, but once it has waited for
  // the blank line the same bytes give the same head.
  const bool settled = head.End != HeadEnd::incomplete && cutHead.End != HeadEnd::incomplete;
  if ((settled || head.End == HeadEnd::complete || cutHead.End == HeadEnd::complete) &&
      !same(head, cutHead)) {
    std::abort();
  }

  if (head.HeadBytes > size) std::abort();
  // Only the head limit makes a head too large.
  if (head.End == HeadEnd::tooLarge && size <= limits::kHeadBytes) std::abort();
  if (head.End != HeadEnd::complete) return 0;
  if (head.Method.empty() || head.Target.empty()) std::abort();

  auto target = parseTarget(head.Target, head.Method == "CONNECT");
  if (!target || (target->Form != TargetForm::origin && target->Form != TargetForm::absolute)) {
    return 0;
  }
  auto decoded = decodePath(target->RawPath);
  if (!decoded) return 0;
  std::string canonical = canonicalPath(*decoded);
  if (canonical.empty() || canonical[0] != '/') std::abort();
  if (canonical == *decoded) {
    std::string logged = logTarget(*target, *decoded);
    auto again = parseTarget(logged, false);
    if (!again) std::abort();
  }
  return 0;
}
