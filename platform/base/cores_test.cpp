/*
 * Runs the cgroup limit lookup against real cpu.max files in a temporary directory, passed as the
 * mount point, so the results do not depend on the machine's own cgroups. The table covers the
 * choice among a cgroup and its ancestors, and later tests cover files that must not be read. The
 * last test goes through the real affinity mask instead.
 */
#include "platform/base/cores.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/base/limits.hpp"
#include "platform/base/testing/temp_dir.hpp"

namespace tolvane::base {
namespace {

namespace fs = std::filesystem;

// A cgroup v2 hierarchy of its own: cpu.max files at the given paths, under a fresh directory.
class FakeHierarchy {
 public:
  // An empty key puts cpu.max in the hierarchy's root itself.
  explicit FakeHierarchy(const std::map<std::string, std::string>& cpuMax) {
    for (const auto& [dir, text] : cpuMax) {
      fs::create_directories(root() + dir);
      std::ofstream(root() + dir + "/cpu.max") << text;
    }
  }
  const std::string& root() const { return dir_.Path; }

 private:
  fixtures::TempDir dir_{"cgroup"};
};

TEST(CgroupCpuLimit, SmallestOfTheCgroupAndItsAncestorsRoundedUp) {
  struct Case {
    std::string_view Name;
    std::map<std::string, std::string> CpuMax;
    std::string_view ProcSelfCgroup;
    std::optional<unsigned> Want;
  } cases[] = {
      {"own limit, rounded up",
       {{"/pod/c", "150000 100000\n"}, {"/pod", "max 100000\n"}},
       "0::/pod/c\n",
       2u},
      {"an ancestor's is smaller",
       {{"/pod/c", "max 100000\n"}, {"/pod", "50000 100000\n"}},
       "0::/pod/c\n",
       1u},
      {"none set",
       {{"/pod/c", "max 100000\n"}, {"/pod", "max 100000\n"}},
       "0::/pod/c\n",
       std::nullopt},
      {"the namespace's root (a container's view)", {{"", "200000 100000\n"}}, "0::/\n", 2u},
      {"no cpu.max files", {}, "0::/pod/c\n", std::nullopt},
      {"a v1 line is not the v2 entry",
       {{"/x", "100000 100000\n"}},
       "4:cpu,cpuacct:/x\n1:name=systemd:/x\n",
       std::nullopt},
      {"v2 entry after v1 lines", {{"/x", "300000 100000\n"}}, "4:cpu,cpuacct:/y\n0::/x\n", 3u},
      {"outside the namespace's root", {{"", "100000 100000\n"}}, "0::/../other\n", std::nullopt},
      {"garbage and zeros ignored",
       {{"/a/b", "abc 100000\n"}, {"/a", "100000 0\n"}, {"", "0 1\n"}},
       "0::/a/b\n",
       std::nullopt},
      {"trailing slash", {{"/a", "250000 100000"}}, "0::/a/\n", 3u},
  };
  // Where a path must be refused or a v1 line passed over, the tree still holds a usable limit, so
  // std::nullopt shows that the entry was rejected and not merely that no file was found.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const FakeHierarchy hierarchy(c.CpuMax);
    EXPECT_EQ(cgroupCpuLimit(c.ProcSelfCgroup, hierarchy.root()), c.Want);
  }
}

// A cpu.max past the read bound sets no limit, and a FIFO in its place neither sets one nor holds
// start-up waiting for a writer.
TEST(CgroupCpuLimit, FilesPastTheBoundOrNotRegularAreLeftUnread) {
  // "1 100000" is 8 bytes, so the padding makes the file exactly as long as the bound, which is
  // still read; the quota of 1 rounds up to one CPU.
  const std::string atBound = "1 100000" + std::string(limits::kSystemFileBytes - 8, '\n');
  FakeHierarchy hierarchy({{"/a", atBound}});
  EXPECT_EQ(cgroupCpuLimit("0::/a\n", hierarchy.root()), 1u);
  // Opening the stream truncates the file, so it now holds one byte more than the bound.
  std::ofstream(hierarchy.root() + "/a/cpu.max") << atBound + "\n";
  EXPECT_EQ(cgroupCpuLimit("0::/a\n", hierarchy.root()), std::nullopt);
  // mkfifo fails on a path that exists, so the regular file has to go first.
  fs::remove(hierarchy.root() + "/a/cpu.max");
  ASSERT_EQ(::mkfifo((hierarchy.root() + "/a/cpu.max").c_str(), 0600), 0);
  EXPECT_EQ(cgroupCpuLimit("0::/a\n", hierarchy.root()), std::nullopt);
}

// The affinity mask is per thread: a thread held to one CPU sizes a pool of one.
TEST(UsableCores, FollowsTheAffinityMask) {
  // usableCores returns at least 1, so a 0 left here means the affinity call failed, and the test
  // fails too.
  unsigned cores = 0;
  // The narrowed mask ends with this thread and leaves the test runner's own alone; join comes
  // before cores is read.
  std::thread([&cores] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<int>(::sched_getcpu()), &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) cores = usableCores();
  }).join();
  EXPECT_EQ(cores, 1u);
}

}  // namespace
}  // namespace tolvane::base
