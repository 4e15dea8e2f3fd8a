// How many threads of work the process can run at once, for sizing a pool of one thread per core:
// the CPUs its affinity lets it run on, fewer when its cgroup's CPU limit allows less (a container
// with a limit of 1 CPU on a 64-core node gets one thread, not 64 taking turns under the quota).
//
//   const unsigned threads = base::usableCores();
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::base {

// The CPUs of the process's affinity mask, lowered to its cgroup's CPU limit; at least 1. Reads
// /proc/self/cgroup and the cpu.max files of the cgroup v2 hierarchy at /sys/fs/cgroup: for
// start-up, not for an I/O thread.
unsigned usableCores();

// The path of the cgroup v2 entry ("0::/path") of a /proc/self/cgroup text, "/" for the
// hierarchy's root; std::nullopt when there is none, or it lies outside the cgroup namespace's
// root (a path with "/..").
std::optional<std::string_view> cgroupV2Path(std::string_view procSelfCgroup);

// The whole CPUs, rounded up, that a cpu.max text ("QUOTA PERIOD", or "max PERIOD" for none)
// allows; std::nullopt for none or for a text that is not of that form.
std::optional<unsigned> cpuMaxCores(std::string_view cpuMax);

// The CPU limit, in whole CPUs rounded up, of the cgroup that `procSelfCgroup` (the text of
// /proc/self/cgroup) names in the cgroup v2 hierarchy mounted at `mount`: the smallest that the
// cgroup's and its ancestors' cpu.max files set. std::nullopt when none sets one, or there is no
// v2 entry.
std::optional<unsigned> cgroupCpuLimit(std::string_view procSelfCgroup, const std::string& mount);

}  // namespace tolvane::base
