#include "platform/base/cores.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <thread>

#include "platform/base/limits.hpp"

namespace tolvane::base {
namespace {

// The whole of a small regular file, or std::nullopt when it cannot be read, is not a regular file
// or holds more than limits::kSystemFileBytes.
std::optional<std::string> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // One byte of room more than the bound tells a file past it from one that fills it.
    std::string text(limits::kSystemFileBytes + 1, '\0');
    std::size_t have = 0;
    for (;;) {
      const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) out = text.substr(0, have);
        break;
      }
      have += static_cast<std::size_t>(n);
      if (have == text.size()) break;
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The whole CPUs, rounded up, that one cpu.max text ("QUOTA PERIOD", or "max PERIOD") allows.
std::optional<unsigned> cpuMaxLimit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> quota = number(text.substr(0, space));
  const std::optional<std::uint64_t> period = number(text.substr(space + 1));
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  const std::uint64_t cores = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<std::uint64_t>(cores, 0xFFFF'FFFF));
}

}  // namespace

std::optional<unsigned> cgroupCpuLimit(std::string_view procSelfCgroup, const std::string& mount) {
  // The v2 entry is the line "0::/path".
  std::string_view path;
  bool found = false;
  while (!procSelfCgroup.empty() && !found) {
    const std::size_t end = procSelfCgroup.find('\n');
    const std::string_view line = procSelfCgroup.substr(0, end);
    if (line.starts_with("0::/")) {
      path = line.substr(3);
      found = true;
    }
    procSelfCgroup.remove_prefix(end == std::string_view::npos ? procSelfCgroup.size() : end + 1);
  }
  if (!found || path.find("/..") != std::string_view::npos) return std::nullopt;

  std::optional<unsigned> limit;
  // The cgroup and each ancestor up to the hierarchy's root; a limit anywhere above applies too.
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::string file = mount;
    file.append(path);
    if (file.back() != '/') file.push_back('/');
    file.append("cpu.max");
    if (std::optional<std::string> text = readSmallFile(file)) {
      if (std::optional<unsigned> here = cpuMaxLimit(*text)) {
        limit = limit ? std::min(*limit, *here) : *here;
      }
    }
    if (path.size() <= 1) break;
    path = path.substr(0, path.rfind('/') + 1);
  }
  return limit;
}

unsigned usableCores() {
  unsigned cores = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
  // More CPUs than the set can name: the count the system reports instead.
  if (cores == 0) cores = std::thread::hardware_concurrency();
  if (std::optional<std::string> text = readSmallFile("/proc/self/cgroup")) {
    if (std::optional<unsigned> limit = cgroupCpuLimit(*text, "/sys/fs/cgroup")) {
      cores = std::min(cores, *limit);
    }
  }
  return std::max(cores, 1u);
}

}  // namespace tolvane::base
