// libFuzzer entry for the cgroup texts read at start-up: the input is both a /proc/self/cgroup text
// and a cpu.max text. A path found is the v2 entry's, absolute and inside the namespace's root; a
// limit found is at least one CPU.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/cores.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto path = tolvane::base::cgroupV2Path(text)) {
    if (path->empty() || path->front() != '/' || path->find("/..") != std::string_view::npos ||
        path->find('\n') != std::string_view::npos) {
      std::abort();
    }
    const std::size_t at = static_cast<std::size_t>(path->data() - text.data());
    if (at < 3 || text.substr(at - 3, 3) != "0::" || (at > 3 && text[at - 4] != '\n')) std::abort();
  }
  if (const auto cores = tolvane::base::cpuMaxCores(text)) {
    if (*cores == 0) std::abort();
  }
  return 0;
}
