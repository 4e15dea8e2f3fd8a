// libFuzzer entry for body framing: the bytes a client sends (a head, then a Content-Length,
// chunked or broken body with extensions and trailers) are read and the body dropped as the
// server drops an unread one, in reads of the server's size and once more cut at a point the
// input chooses. Whatever arrives, the buffered bytes stay within their bounds, a dropped body
// stays within the drain limit, and both readings agree once settled.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/head.hpp"
#include "platform/http/limits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane::http;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view whole[] = {bytes};
  DrainedMessage once = readAndDrain(whole);
  const std::size_t cut = size == 0 ? 0 : (data[0] * 257u + size) % size;
  const std::string_view split[] = {bytes.substr(0, cut), bytes.substr(cut)};
  DrainedMessage twice = readAndDrain(split);

  for (const DrainedMessage& m : {once, twice}) {
    if (m.mostBuffered > limits::kHeadBytes + limits::kChunkLineBytes + limits::kReadBytes) {
      std::abort();
    }
    if (m.bodyBytes > limits::kDrainBytes + 1) std::abort();
    if (m.end == BodyEnd::complete && m.head.contentLength &&
        m.bodyBytes != *m.head.contentLength) {
      std::abort();
    }
  }
  const bool settled = once.end != BodyEnd::incomplete && twice.end != BodyEnd::incomplete;
  if (once.head.end == HeadEnd::complete && twice.head.end == HeadEnd::complete && settled &&
      (once.end != twice.end || once.bodyBytes != twice.bodyBytes)) {
    std::abort();
  }
  return 0;
}
