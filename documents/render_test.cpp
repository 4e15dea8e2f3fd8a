#include "documents/render.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "documents/template_dir.hpp"

namespace tolvane {
namespace {

const http::Request kRequest{.method = "GET",
                             .target = "/mail/config-v1.1.xml?emailaddress=a%40b.example",
                             .path = "/mail/config-v1.1.xml",
                             .rawQuery = "emailaddress=a%40b.example",
                             .host = "autoconfig.b.example",
                             .peer = "192.0.2.1:5678",
                             .readBody = {}};

const Config kConfig{.Domain = "b.example", .Email = "a&x<y>@b.example", .Schema = ""};

struct Outcome {
  http::ReplyWriter w;
  std::string log;  // the one record the call wrote to the log socket
};

// A temporary template directory, and a datagram socket standing in for the system log.
class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tolvane-render-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setTemplateDir(dir_ + "/");
    logPath_ = dir_ + "/log";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, logPath_.data(), logPath_.size());
    logFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(logFd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  void TearDown() override {
    ::close(logFd_);
    std::filesystem::remove_all(dir_);
    setTemplateDir(std::string(kDefaultTemplateDir));
  }

  void writeTemplate(const std::string& name, std::string_view content) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }

  Outcome render(std::string_view fileName, const Config& config = kConfig) {
    Outcome out;
    const std::array<std::string_view, 1> paths = {logPath_};
    renderTemplate(out.w, kRequest, fileName, config, paths);
    std::string buffer(1 << 16, '\0');
    ssize_t n = ::recv(logFd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    out.log = n < 0 ? std::string() : buffer.substr(0, static_cast<std::size_t>(n));
    // Exactly one line per call.
    EXPECT_LT(::recv(logFd_, buffer.data(), buffer.size(), MSG_DONTWAIT), 0);
    return out;
  }

  // Checks a 503 error reply whose body and log line carry `text`.
  void expectFailure(const Outcome& got, const std::string& text) {
    EXPECT_EQ(got.w.status(), 503);
    EXPECT_EQ(got.w.body(), text + "\n\n");
    const std::string* type = http::findHeader(got.w.headers(), "Content-Type");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(*type, "text/plain; charset=utf-8");
    EXPECT_TRUE(got.log.starts_with("<3>")) << got.log;
    EXPECT_TRUE(got.log.ends_with(" GET autoconfig.b.example " + std::string(kRequest.target) +
                                  " 503 " + text + "\n"))
        << got.log;
  }

  void expectSuccessLine(const Outcome& got) {
    EXPECT_TRUE(got.log.starts_with("<6>")) << got.log;
    EXPECT_TRUE(got.log.ends_with(" 200 :-) " + dir_ + "/\n")) << got.log;
  }

  std::string dir_;
  std::string logPath_;
  int logFd_ = -1;
};

TEST_F(RenderTest, RendersFieldsIntoTheReply) {
  struct {
    std::string_view source;
    std::string_view want;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\n<a b=\"c\">{ not an action }</a>\r\n\t",
       "<?xml version=\"1.0\"?>\n<a b=\"c\">{ not an action }</a>\r\n\t"},
      {"<d>{{.Domain}}</d><id>{{ .Domain }}</id>", "<d>b.example</d><id>b.example</id>"},
      {"<e a='{{.Email}}'>{{.Email}}</e>",
       "<e a='a&amp;x&lt;y&gt;@b.example'>a&amp;x&lt;y&gt;@b.example</e>"},
      {"<s>{{.Schema}}</s>", "<s></s>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    writeTemplate("t.xml.template", c.source);
    Outcome got = render("t.xml.template");
    EXPECT_EQ(got.w.status(), 200);
    EXPECT_EQ(got.w.body(), c.want);
    EXPECT_EQ(http::findHeader(got.w.headers(), "Content-Type"), nullptr);
    expectSuccessLine(got);
  }
}

TEST_F(RenderTest, EmptyTemplateSendsEmptyOkReply) {
  writeTemplate("empty.template", "");
  Outcome got = render("empty.template");
  EXPECT_EQ(got.w.status(), 200);
  EXPECT_FALSE(got.w.headerWritten());
  EXPECT_EQ(got.w.body(), "");
  expectSuccessLine(got);
}

TEST_F(RenderTest, FileErrorsAnswer503WithThePath) {
  std::filesystem::create_directory(dir_ + "/dir.template");
  expectFailure(render("missing.template"),
                "open " + dir_ + "/missing.template: no such file or directory");
  expectFailure(render("dir.template"), "read " + dir_ + "/dir.template: is a directory");
  if (::geteuid() != 0) {
    writeTemplate("locked.template", "x");
    ::chmod((dir_ + "/locked.template").c_str(), 0);
    expectFailure(render("locked.template"),
                  "open " + dir_ + "/locked.template: permission denied");
  }
}

TEST_F(RenderTest, ReadsTheFileAnewForEveryRequest) {
  writeTemplate("t.template", "one {{.Domain}}");
  EXPECT_EQ(render("t.template").w.body(), "one b.example");
  writeTemplate("t.template", "two");
  EXPECT_EQ(render("t.template").w.body(), "two");
  std::filesystem::remove(dir_ + "/t.template");
  expectFailure(render("t.template"), "open " + dir_ + "/t.template: no such file or directory");
  writeTemplate("t.template", "three");
  EXPECT_EQ(render("t.template").w.body(), "three");
}

TEST_F(RenderTest, TemplateErrorsBeforeOutputAnswer503) {
  writeTemplate("bad.template", "<a>\n{{ .Domain }\n");
  expectFailure(render("bad.template"), "template: bad.template:2: unexpected \"}\" in operand");
  writeTemplate("field.template", "{{.Nope}}<a/>");
  expectFailure(render("field.template"),
                "template: field.template:1:2: executing \"field.template\" at <.Nope>: can't "
                "evaluate field Nope in type Config");
}

TEST_F(RenderTest, ErrorAfterOutputKeepsStatusAndAppendsTheText) {
  writeTemplate("late.template", "<a>{{.Domain}}</a>\n<b>{{.Host}}</b>");
  ::testing::internal::CaptureStderr();
  Outcome got = render("late.template");
  std::string warning = ::testing::internal::GetCapturedStderr();
  const std::string text =
      "template: late.template:2:5: executing \"late.template\" at <.Host>: can't evaluate field "
      "Host in type Config";
  EXPECT_EQ(got.w.status(), 200);
  EXPECT_EQ(got.w.body(), "<a>b.example</a>\n<b>" + text + "\n\n");
  EXPECT_EQ(http::findHeader(got.w.headers(), "Content-Type"), nullptr);
  EXPECT_NE(warning.find("superfluous writeHeader call from renderTemplate (render.cpp:"),
            std::string::npos)
      << warning;
  EXPECT_TRUE(got.log.ends_with(" 503 " + text + "\n")) << got.log;
}

}  // namespace
}  // namespace tolvane
