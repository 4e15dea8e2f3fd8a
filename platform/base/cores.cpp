/*
 * Works out how many CPUs the calling thread may use: the smaller of its affinity count and the
 * cgroup v2 CPU limit. The cgroup's path is cut out of the /proc/self/cgroup text, then cpu.max is
 * read there and at each ancestor, and the smallest limit wins. A file that cannot be read or
 * parsed counts as no limit, so such failures leave the affinity count standing.
 */
#include "platform/base/cores.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <thread>

#include "platform/base/bounded_file.hpp"
#include "platform/base/limits.hpp"

namespace tolvane::base {
namespace {

// Every byte has to be a digit of the number: "max", "", "12x" and a value past 64 bits all give
// std::nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The result is a view into the argument, so the caller's text has to outlive it.
std::optional<std::string_view> cgroupV2Path(std::string_view procSelfCgroup) {
  while (!procSelfCgroup.empty()) {
    const std::size_t end = procSelfCgroup.find('\n');
    const std::string_view line = procSelfCgroup.substr(0, end);
    if (line.starts_with("0::/")) {
      const std::string_view path = line.substr(3);
      if (path.find("/..") != std::string_view::npos) return std::nullopt;
      return path;
    }
    procSelfCgroup.remove_prefix(end == std::string_view::npos ? procSelfCgroup.size() : end + 1);
  }
  return std::nullopt;
}

std::optional<unsigned> cpuMaxCores(std::string_view cpuMax) {
  while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' '))
    cpuMax.remove_suffix(1);
  const std::size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> quota = number(cpuMax.substr(0, space));
  const std::optional<std::uint64_t> period = number(cpuMax.substr(space + 1));
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  // Rounds up without adding to the quota first, which could overflow: 150000 / 100000 is 1, and
  // the remainder makes it 2.
  const std::uint64_t cores = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<std::uint64_t>(cores, 0xFFFF'FFFF));
}

std::optional<unsigned> cgroupCpuLimit(std::string_view procSelfCgroup, const std::string& mount) {
  std::optional<std::string_view> path = cgroupV2Path(procSelfCgroup);
  if (!path) return std::nullopt;
  std::optional<unsigned> limit;
  // The cgroup and each ancestor up to the hierarchy's root; a limit anywhere above applies too.
  for (std::string_view at = *path;;) {
    while (at.size() > 1 && at.back() == '/') at.remove_suffix(1);
    std::string file = mount;
    file.append(at);
    if (file.back() != '/') file.push_back('/');
    file.append("cpu.max");
    if (const FileText text = readBoundedFile(file, limits::kSystemFileBytes); text.Error.empty()) {
      if (std::optional<unsigned> here = cpuMaxCores(text.Data)) {
        limit = limit ? std::min(*limit, *here) : *here;
      }
    }
    if (at.size() <= 1) break;
    // Keeps the slash so the root is still visited: "/pod/c" becomes "/pod/", trimmed to "/pod" on
    // the next pass, then "/", whose size of 1 ends the loop.
    at = at.substr(0, at.rfind('/') + 1);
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
  const FileText text = readBoundedFile("/proc/self/cgroup", limits::kSystemFileBytes);
  if (text.Error.empty()) {
    if (std::optional<unsigned> limit = cgroupCpuLimit(text.Data, "/sys/fs/cgroup")) {
      cores = std::min(cores, *limit);
    }
  }
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(cores, 1u);
}

}  // namespace tolvane::base
