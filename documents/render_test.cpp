#include "documents/render.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/base/testing/run_to_end.hpp"
#include "platform/http/limits.hpp"
#include "requestlog/outcome.hpp"
#include "requestlog/testing/log_socket.hpp"

namespace tolvane {
namespace {

using fixtures::kRequest;

const Config kConfig{.Domain = "b.example", .Email = "a&x<y>@b.example", .Schema = ""};

struct Served {
  http::ReplyWriter W;
  std::string Log;    // the one record written to the log socket
  bool Rest = false;  // the document went on in a coroutine of its own
};

// Renders as an endpoint does, then reports the outcome as the route table's endpoints do.
boost::asio::awaitable<void> renderAndReport(const Environment& env, Served& out,
                                             std::string_view fileName, const Config& config) {
  Rendering rendering = renderTemplate(env, out.W, fileName, config);
  Outcome outcome = std::move(rendering.Done);
  out.Rest = rendering.Rest.valid();
  if (out.Rest) outcome = co_await std::move(rendering.Rest);
  co_await report(env.LogSockets, out.W, kRequest, outcome);
}

// A temporary template directory, and a datagram socket standing in for the system log.
class RenderTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string makeTempDir() {
    char pattern[] = "/tmp/tolvane-render-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }

  void writeTemplate(const std::string& name, std::string_view content) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }

  Served render(std::string_view fileName, const Config& config = kConfig) {
    Served out;
    fixtures::runToEnd(renderAndReport(env_, out, fileName, config));
    out.Log = log_.receive().value_or(std::string());
    // Exactly one line per call.
    EXPECT_FALSE(log_.receive());
    return out;
  }

  // Checks a 503 error reply whose body and log line carry `text`.
  void expectFailure(const Served& got, const std::string& text) {
    EXPECT_EQ(got.W.status(), 503);
    EXPECT_EQ(got.W.body(), text + "\n\n");
    const std::string* type = http::findHeader(got.W.headers(), "Content-Type");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(*type, "text/plain; charset=utf-8");
    EXPECT_TRUE(got.Log.starts_with("<3>")) << got.Log;
    EXPECT_TRUE(got.Log.ends_with(" GET autoconfig.b.example " +
                                  std::string(kRequest.get().Target) + " 503 " + text + "\n"))
        << got.Log;
  }

  void expectSuccessLine(const Served& got) {
    EXPECT_TRUE(got.Log.starts_with("<6>")) << got.Log;
    EXPECT_TRUE(got.Log.ends_with(" 200 :-) " + dir_ + "/\n")) << got.Log;
  }

  std::string dir_ = makeTempDir();
  fixtures::LogSocket log_;
  const Environment env_{.TemplateDir = dir_ + "/", .LogSockets = log_.paths(), .Resolver = {}};
};

TEST_F(RenderTest, RendersFieldsIntoTheReply) {
  struct {
    std::string_view Source;
    std::string_view Want;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\n<a b=\"c\">{ not an action }</a>\r\n\t",
       "<?xml version=\"1.0\"?>\n<a b=\"c\">{ not an action }</a>\r\n\t"},
      {"<d>{{.Domain}}</d><id>{{ .Domain }}</id>", "<d>b.example</d><id>b.example</id>"},
      {"<e a='{{.Email}}'>{{.Email}}</e>",
       "<e a='a&amp;x&lt;y&gt;@b.example'>a&amp;x&lt;y&gt;@b.example</e>"},
      {"<s>{{.Schema}}</s>", "<s></s>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Source);
    writeTemplate("t.xml.template", c.Source);
    Served got = render("t.xml.template");
    EXPECT_EQ(got.W.status(), 200);
    EXPECT_EQ(got.W.body(), c.Want);
    EXPECT_EQ(http::findHeader(got.W.headers(), "Content-Type"), nullptr);
    EXPECT_FALSE(got.Rest);  // a document that fits is done before any coroutine starts
    expectSuccessLine(got);
  }
}

TEST_F(RenderTest, EmptyTemplateSendsEmptyOkReply) {
  writeTemplate("empty.template", "");
  Served got = render("empty.template");
  EXPECT_EQ(got.W.status(), 200);
  EXPECT_FALSE(got.W.headerWritten());
  EXPECT_EQ(got.W.body(), "");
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
  EXPECT_EQ(render("t.template").W.body(), "one b.example");
  writeTemplate("t.template", "two");
  EXPECT_EQ(render("t.template").W.body(), "two");
  std::filesystem::remove(dir_ + "/t.template");
  expectFailure(render("t.template"), "open " + dir_ + "/t.template: no such file or directory");
  writeTemplate("t.template", "three");
  EXPECT_EQ(render("t.template").W.body(), "three");
}

TEST_F(RenderTest, TemplateErrorsBeforeOutputAnswer503) {
  writeTemplate("bad.template", "<a>\n{{ .Domain }\n");
  expectFailure(render("bad.template"), "template: bad.template:2: unexpected \"}\" in operand");
  writeTemplate("field.template", "{{.Nope}}<a/>");
  expectFailure(render("field.template"),
                "template: field.template:1:2: executing \"field.template\" at <.Nope>: can't "
                "evaluate field Nope in type Config");
  writeTemplate("function.template", "<a>{{uuid .Email}}</a>\n<b>{{ hash .Email }}</b>");
  expectFailure(render("function.template"),
                "template: function.template:2: function \"hash\" not defined");
}

// Stands in for the connection: keeps what each flush sends, notes the most the writer held, and
// fails from the `failAt`-th flush on.
struct RecordingClient {
  std::string Received{};
  std::size_t MostHeld = 0;
  int Flushes = 0;
  int FailAt = -1;
};

http::ReplySender recordInto(RecordingClient& client) {
  return [&client](http::ReplyWriter& w) -> boost::asio::awaitable<std::string> {
    client.MostHeld = std::max(client.MostHeld, w.body().size());
    if (client.FailAt >= 0 && client.Flushes++ >= client.FailAt) {
      co_return "write 192.0.2.1:1: broken pipe";
    }
    client.Received.append(w.body());
    co_return std::string();
  };
}

// A template that fails part way, in a short document or after more than the writer holds (which
// would have gone out already), answers the 503 error reply alone: none of the document, no
// status fixed before it, and the log's code is the one sent.
TEST_F(RenderTest, ErrorPartWayAnswers503WithNoneOfTheDocument) {
  const std::string longEmail =
      std::string(3 * http::limits::kReplyBufferBytes, 'a') + "@b.example";
  struct {
    std::string Source;
    std::string Email;
    std::string Text;
  } cases[] = {
      {"<a>{{.Domain}}</a>\n<b>{{.Host}}</b>", "a@b.example",
       "template: late.template:2:5: executing \"late.template\" at <.Host>: can't evaluate "
       "field Host in type Config"},
      {"<a>{{.Email}}</a>{{uuid .Email}}\n<b>{{.Email.Host}}</b>", longEmail,
       "template: late.template:2:5: executing \"late.template\" at <.Email.Host>: can't "
       "evaluate field Host in type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Source);
    writeTemplate("late.template", c.Source);
    RecordingClient client;
    Served got;
    got.W.setSender(recordInto(client));
    ::testing::internal::CaptureStderr();
    fixtures::runToEnd(renderAndReport(
        env_, got, "late.template", Config{.Domain = "b.example", .Email = c.Email, .Schema = ""}));
    const std::string warning = ::testing::internal::GetCapturedStderr();
    got.Log = log_.receive().value_or(std::string());
    EXPECT_EQ(client.Received, "");
    EXPECT_FALSE(got.Rest);
    EXPECT_EQ(warning, "");
    expectFailure(got, c.Text);
  }
}

// Around the size the writer holds before it is full, a document goes out whole or streamed with
// the same bytes, a field escaped once for all its places; so does one that computes a node.
TEST_F(RenderTest, DocumentsAroundTheWritersRoomKeepTheirBytes) {
  const std::size_t room = http::limits::kReplyBufferBytes / 2;
  for (std::string_view source : {"<a>{{.Email}}</a>", "<a>{{.Email}}</a>{{uuid .Email}}"}) {
    for (std::size_t total : {room - 1, room, room + 1}) {
      writeTemplate("edge.template", source);
      // "&" escapes to five bytes: the address fills what the tags and the uuid leave.
      const std::size_t fixed = source.size() > 20 ? 7 + 36 : 7;
      const std::size_t escapedBytes = total - fixed;
      Config config{.Domain = "b.example", .Email = "&", .Schema = ""};
      config.Email.append(escapedBytes - 5 - 10, 'a');
      config.Email.append("@b.example");
      RecordingClient client;
      Served out;
      out.W.setSender(recordInto(client));
      fixtures::runToEnd(renderAndReport(env_, out, "edge.template", config));
      out.Log = log_.receive().value_or(std::string());
      const std::string document = client.Received + out.W.body();
      SCOPED_TRACE(std::string(source) + " " + std::to_string(total));
      EXPECT_EQ(document.size(), total);
      EXPECT_TRUE(document.starts_with("<a>&amp;aaa"));
      EXPECT_EQ(document.substr(3 + escapedBytes, 4), "</a>");
      EXPECT_EQ(out.Rest, total >= room);
      expectSuccessLine(out);
    }
  }
}

// A long document streams out in bounded pieces, even when one inserted value escapes to
// several times the bound.
TEST_F(RenderTest, StreamsALongDocumentInBoundedPieces) {
  writeTemplate("long.template", "<?xml?>{{.Email}}|{{.Email}}|{{.Email}}|{{.Email}}");
  const Config huge{
      .Domain = "b.example", .Email = std::string(1000000, '\'') + "@b.example", .Schema = ""};
  std::string escaped;
  for (char c : huge.Email) escaped += c == '\'' ? std::string("&apos;") : std::string(1, c);
  RecordingClient client;
  Served out;
  out.W.setSender(recordInto(client));
  fixtures::runToEnd(renderAndReport(env_, out, "long.template", huge));
  out.Log = log_.receive().value_or(std::string());
  EXPECT_LE(client.MostHeld, http::limits::kReplyBufferBytes);
  EXPECT_TRUE(out.Rest);
  EXPECT_TRUE(out.W.streaming());
  // The server sends what is still held after the endpoint returns.
  EXPECT_EQ(client.Received + out.W.body(),
            "<?xml?>" + escaped + "|" + escaped + "|" + escaped + "|" + escaped);
  expectSuccessLine(out);
}

// A client that stops taking the reply fails the rendering: the error text is logged with 503,
// and nothing more is held for it.
TEST_F(RenderTest, ClientGoneWhileStreamingFailsTheRequest) {
  writeTemplate("long.template", "<?xml?>{{.Email}}{{.Email}}{{.Email}}");
  const Config huge{
      .Domain = "b.example", .Email = std::string(300000, 'a') + "@b.example", .Schema = ""};
  RecordingClient client{.FailAt = 2};
  Served out;
  out.W.setSender(recordInto(client));
  ::testing::internal::CaptureStderr();
  fixtures::runToEnd(renderAndReport(env_, out, "long.template", huge));
  std::string warning = ::testing::internal::GetCapturedStderr();
  out.Log = log_.receive().value_or(std::string());
  EXPECT_EQ(client.Flushes, 3);  // no flush after the failed one
  EXPECT_EQ(out.W.status(), 200);
  EXPECT_EQ(out.W.body(), "");
  EXPECT_TRUE(out.Log.ends_with(" 503 write 192.0.2.1:1: broken pipe\n")) << out.Log;
  EXPECT_NE(warning.find("superfluous writeHeader call from renderTemplate"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
