#include "documents/template_file.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "documents/limits.hpp"
#include "platform/base/testing/temp_dir.hpp"

namespace tolvane {
namespace {

TEST(NormaliseTemplateDir, TrimsUnicodeSpaceAndEndsInSlash) {
  struct {
    std::string_view In, Want;
  } cases[] = {
      {"/t/", "/t/"},
      {"/t", "/t/"},
      {"", "/"},
      {"   ", "/"},
      {"  /srv/tpl  ", "/srv/tpl/"},
      {"\t\n\v\f\r /t \r\n", "/t/"},
      {"/a b/", "/a b/"},
      {"\xC2\x85\xC2\xA0/t\xE1\x9A\x80", "/t/"},
      {"\xE2\x80\x80\xE2\x80\x8A/t\xE2\x80\xA8\xE2\x80\xA9", "/t/"},
      {"\xE2\x80\xAF\xE2\x81\x9F/t/\xE3\x80\x80", "/t/"},
      // Not white space: zero-width space, U+180E, and invalid UTF-8.
      {"\xE2\x80\x8B/t", "\xE2\x80\x8B/t/"},
      {"/t\xE1\xA0\x8E", "/t\xE1\xA0\x8E/"},
      {"\xA0/t\xC2", "\xA0/t\xC2/"},
      {"/t\xC2 ", "/t\xC2/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(normaliseTemplateDir(c.In), c.Want);
  }
}

// A temporary directory to put odd things at a template's path.
class TemplateFileTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, std::string_view content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  const fixtures::TempDir temp_{"file"};
  const std::string dir_ = temp_.Path;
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
  const std::string big(documents::limits::kTemplateBytes, 'b');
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
  std::filesystem::resize_file(large, documents::limits::kTemplateBytes + 1);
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

// A parse's error text, empty when it parsed.
std::string errorText(const text::Parsed& parsed) {
  return parsed.Error ? text::formatError(*parsed.Error) : std::string();
}

// The parse is kept per version of the bytes; every edit must still show on the next load.
TEST_F(TemplateFileTest, LoadSeesEveryEditAtOnce) {
  const std::string path = write("t.template", "one {{.Domain}}");
  LoadedTemplate first = loadTemplate(dir_ + "/", "t.template");
  ASSERT_EQ(first.Error, "");
  ASSERT_EQ(errorText(*first.Parsed), "");
  EXPECT_EQ(first.Parsed->Tmpl.Source, "one {{.Domain}}");
  EXPECT_EQ(first.Parsed->Tmpl.Name, "t.template");
  // Unchanged bytes: the same parse.
  EXPECT_EQ(loadTemplate(dir_ + "/", "t.template").Parsed, first.Parsed);

  constexpr std::string_view kBrace = "template: t.template:1: unexpected \"}\" in operand";
  struct {
    std::string_view Name;
    std::string_view Content;  // empty with Remove
    bool Remove;
    std::string_view WantError;  // the parse error, or "-" for a read error
  } steps[] = {
      // Same size, same second, one byte apart: neither size nor time would tell.
      {"one byte changed", "one {{.Email}}x", false, ""},
      {"parse error", "one {{.Domain}", false, kBrace},
      {"the error stays until the file changes", "one {{.Domain}", false, kBrace},
      {"mended", "one {{.Domain}}", false, ""},
      {"removed", "", true, "-"},
      {"back", "two {{.Domain}}", false, ""},
      {"emptied", "", false, ""},
  };
  std::shared_ptr<const text::Parsed> previous = first.Parsed;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Name);
    if (step.Remove) {
      std::filesystem::remove(path);
    } else {
      write("t.template", step.Content);
    }
    LoadedTemplate got = loadTemplate(dir_ + "/", "t.template");
    if (step.WantError == "-") {
      EXPECT_EQ(got.Error, "open " + path + ": no such file or directory");
      EXPECT_EQ(got.Parsed, nullptr);
      continue;
    }
    ASSERT_EQ(got.Error, "");
    EXPECT_EQ(got.Parsed->Tmpl.Source, step.Content);
    if (step.WantError.empty()) {
      EXPECT_EQ(errorText(*got.Parsed), "");
    } else {
      EXPECT_EQ(errorText(*got.Parsed), step.WantError);
    }
  }
  // A holder keeps its version whatever loads came after.
  EXPECT_EQ(first.Parsed->Tmpl.Source, "one {{.Domain}}");
  EXPECT_EQ(first.Parsed->Tmpl.Nodes.size(), 2u);
}

TEST_F(TemplateFileTest, LoadKeepsABoundedNumberOfFilesApart) {
  // More files than are kept, each loaded twice in turn: each load still gets its own file.
  const std::size_t files = documents::limits::kParsedTemplatesPerThread + 3;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < files; ++i) {
      const std::string name = "f" + std::to_string(i) + ".template";
      write(name, "file " + std::to_string(i) + " round " + std::to_string(round));
      LoadedTemplate got = loadTemplate(dir_ + "/", name);
      ASSERT_EQ(got.Error, "");
      EXPECT_EQ(got.Parsed->Tmpl.Source,
                "file " + std::to_string(i) + " round " + std::to_string(round));
      EXPECT_EQ(got.Parsed->Tmpl.Name, name);
    }
  }
  // One path named two ways: the error texts name the file as the caller did.
  write("sub.template", "{{");
  std::filesystem::create_directory(dir_ + "/d");
  write("d/x.template", "{{");
  EXPECT_EQ(errorText(*loadTemplate(dir_ + "/d/", "x.template").Parsed),
            "template: x.template:1: unclosed action");
  EXPECT_EQ(errorText(*loadTemplate(dir_ + "/", "d/x.template").Parsed),
            "template: d/x.template:1: unclosed action");
}

TEST_F(TemplateFileTest, LoadOnManyThreadsAtOnce) {
  // Each thread keeps its own parses; run under the sanitizers this shows that nothing is shared.
  write("t.template", "<a>{{.Domain}}</a>");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        LoadedTemplate got = loadTemplate(dir_ + "/", "t.template");
        if (got.Error.empty() && got.Parsed->Tmpl.Nodes.size() == 3) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, 800);
}

}  // namespace
}  // namespace tolvane
