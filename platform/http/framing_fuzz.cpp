// libFuzzer entry for body framing: the bytes a client sends (a head, then a Content-Length,
// chunked or broken body with extensions and trailers) are read and the body dropped as the
// server drops an unread one, in reads of the server's size and once more cut at a point the
// input chooses. Whatever arrives, the buffered bytes stay within their bounds, a dropped body
// stays within the drain limit, and both readings agree once settled.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/internal/head.hpp"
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
    if (m.MostBuffered > limits::kHeadBytes + limits::kChunkLineBytes + limits::kReadBytes) {
      std::abort();
    }
    if (m.BodyBytes > limits::kDrainBytes + 1) std::abort();
    if (m.End == BodyEnd::complete && m.Head.ContentLength &&
        m.BodyBytes != *m.Head.ContentLength) {
      std::abort();
    }
  }
  const bool settled = once.End != BodyEnd::incomplete && twice.End != BodyEnd::incomplete;
  if (once.Head.End == HeadEnd::complete && twice.Head.End == HeadEnd::complete && settled &&
      (once.End != twice.End || once.BodyBytes != twice.BodyBytes)) {
    std::abort();
  }
  return 0;
}
