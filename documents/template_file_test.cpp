#include "documents/template_file.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "documents/limits.hpp"

namespace tolvane {
namespace {

// A temporary directory to put odd things at a template's path.
class TemplateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tolvane-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, std::string_view content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

// Runs `body` on a thread of its own without the capabilities that let root read any file, so
// that file permissions apply as they do to the service's unprivileged user.
template <typename Body>
void withoutReadOverride(Body body) {
  std::thread thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // Capabilities belong to a thread: the raw calls change this thread's alone.
    if (::syscall(SYS_capget, &header, data) == 0) {
      for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
      }
      ::syscall(SYS_capset, &header, data);
    }
    body();
  });
  thread.join();
}

TEST_F(TemplateFileTest, ReadsRegularFilesWhole) {
  const std::string big(limits::kTemplateBytes, 'b');
  struct {
    std::string Name;
    std::string Content;
  } cases[] = {
      {"empty", ""},
      {"plain", "<?xml version=\"1.0\"?>\n<a>{{.Domain}}</a>\n"},
      {"binary", std::string("a\0b\xff", 4)},
      {"at-the-limit", big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TemplateFile got = readTemplateFile(write(c.Name, c.Content));
    EXPECT_EQ(got.Error, "");
    EXPECT_TRUE(got.Data == c.Content) << got.Data.size();
  }
}

TEST_F(TemplateFileTest, RegularFileWhoseSizeSaysNothingIsReadToItsEnd) {
  // Files under /proc report size 0 and still have content: the first read comes back full.
  TemplateFile got = readTemplateFile("/proc/self/status");
  EXPECT_EQ(got.Error, "");
  EXPECT_NE(got.Data.find("\nPid:\t"), std::string::npos) << got.Data;
}

TEST_F(TemplateFileTest, RefusesWhatIsNotAReadableRegularFileWithinTheLimit) {
  const std::string fifo = dir_ + "/fifo.template";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string zero = dir_ + "/zero.template";
  std::filesystem::create_symlink("/dev/zero", zero);
  const std::string directory = dir_ + "/dir.template";
  std::filesystem::create_directory(directory);
  // Sparse: larger than the limit without taking the space.
  const std::string large = write("large.template", "");
  std::filesystem::resize_file(large, limits::kTemplateBytes + 1);
  const std::string socket = dir_ + "/socket.template";
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.data(), socket.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  struct {
    std::string Path;
    std::string Want;
  } cases[] = {
      // Would block the thread until a writer comes.
      {fifo, "read " + fifo + ": not a regular file"},
      // Would read until memory runs out.
      {zero, "read " + zero + ": not a regular file"},
      {directory, "read " + directory + ": is a directory"},
      {large, "read " + large + ": file too large (1048577 bytes, limit 1048576)"},
      {socket, "open " + socket + ": no such device or address"},
      {dir_ + "/missing.template", "open " + dir_ + "/missing.template: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    TemplateFile got = readTemplateFile(c.Path);
    EXPECT_EQ(got.Error, c.Want);
    EXPECT_EQ(got.Data, "");
  }
  ::close(listener);
}

TEST_F(TemplateFileTest, UnreadableFileFailsToOpen) {
  const std::string locked = write("locked.template", "x");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  TemplateFile got;
  withoutReadOverride([&] { got = readTemplateFile(locked); });
  EXPECT_EQ(got.Error, "open " + locked + ": permission denied");
}

}  // namespace
}  // namespace tolvane
