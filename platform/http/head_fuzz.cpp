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

#include "platform/http/head.hpp"
#include "platform/http/limits.hpp"
#include "platform/http/target.hpp"

namespace {

// The size of the server's first read on an idle connection.
constexpr std::size_t kFirstRead = 1024;

bool same(const tolvane::http::ParsedHead& a, const tolvane::http::ParsedHead& b) {
  return a.end == b.end && a.headBytes == b.headBytes && a.method == b.method &&
         a.target == b.target && a.version == b.version && a.hostCount == b.hostCount &&
         a.host == b.host && a.keepAlive == b.keepAlive && a.chunked == b.chunked &&
         a.contentLength == b.contentLength;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane::http;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const std::string_view serverReads[] = {bytes.substr(0, kFirstRead),
                                          bytes.substr(std::min(kFirstRead, size))};
  ParsedHead head = readHead(serverReads);
  const std::size_t cut = size == 0 ? 0 : (data[size - 1] * 131u + size) % size;
  const std::string_view cutReads[] = {bytes.substr(0, cut), bytes.substr(cut)};
  ParsedHead cutHead = readHead(cutReads);
  // Beast finds some errors in a start line before its end arrives, but once it has waited for
  // the blank line the same bytes give the same head.
  const bool settled = head.end != HeadEnd::incomplete && cutHead.end != HeadEnd::incomplete;
  if ((settled || head.end == HeadEnd::complete || cutHead.end == HeadEnd::complete) &&
      !same(head, cutHead)) {
    std::abort();
  }

  if (head.headBytes > size) std::abort();
  // Only the head limit makes a head too large.
  if (head.end == HeadEnd::tooLarge && size <= limits::kHeadBytes) std::abort();
  if (head.end != HeadEnd::complete) return 0;
  if (head.method.empty() || head.target.empty()) std::abort();

  auto target = parseTarget(head.target, head.method == "CONNECT");
  if (!target || (target->form != TargetForm::origin && target->form != TargetForm::absolute)) {
    return 0;
  }
  auto decoded = decodePath(target->rawPath);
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
