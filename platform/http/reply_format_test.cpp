/*
 * Compares whole replies byte for byte, field order included, and checks the writer's own rules.
 * The formatting tests fill a ReplyWriter, pass it to formatReply with a fixed date, and compare
 * the joined parts with text written out in full. The others look at the writer's status, fields
 * and body after sendError, writeRedirect or reuse of rooms, or at the results of serverErrorReply
 * and httpDate.
 */
#include "platform/http/internal/reply_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::http {
namespace {

// Passed as the context's Date, it keeps httpDate and the clock out of the expected bytes.
constexpr std::string_view kDate = "Wed, 16 Dec 2026 03:40:00 GMT";

// Joins the parts in the order in which they go out.
std::string wire(const FormattedReply& r) {
  return r.Head + std::string(r.Body) + std::string(r.Tail);
}

// Even an empty body goes through write, which sets status 200.
ReplyWriter withBody(std::string_view body) {
  ReplyWriter w;
  w.write(body);
  return w;
}

TEST(FormatReply, Framing) {
  // One size on each side of kMaxContentLengthBody.
  const std::string fits(2048, 'a');
  const std::string over(2049, 'a');
  // A Context member left out takes its default. The "empty" case shows these to be HTTP/1.1 with
  // keep-alive, since it expects no Connection field and a connection that stays open. The "801"
  // in the chunked case is 2049 in hexadecimal.
  struct {
    std::string_view Name;
    std::string Body;
    ReplyContext Context;
    std::string Want;
    bool KeepAlive;
  } cases[] = {
      {"empty",
       "",
       {.Date = kDate},
       "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) + "\r\nContent-Length: 0\r\n\r\n",
       true},
      {"2048 fits",
       fits,
       {.Date = kDate},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 2048\r\n\r\n" + fits,
       true},
      {"2049 chunked",
       over,
       {.Date = kDate},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + std::string(kDate) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" + over + "\r\n0\r\n\r\n",
       true},
      {"2049 on 1.0 closes",
       over,
       {.Http11 = false, .Date = kDate},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + std::string(kDate) +
           "\r\n\r\n" + over,
       false},
      {"1.0 keep-alive",
       "x",
       {.Http11 = false, .KeepAlive = true, .Date = kDate},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\nx",
       true},
      {"1.1 close",
       "x",
       {.KeepAlive = false, .Date = kDate},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx",
       false},
      {"HEAD fits",
       "<?xml?>",
       {.IsHead = true, .Date = kDate},
       "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 7\r\n\r\n",
       true},
      {"HEAD too long",
       over,
       {.IsHead = true, .Date = kDate},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + std::string(kDate) +
           "\r\n\r\n",
       true},
  };
  for (const auto& c : cases) {
    // All cases share the same checks, so the trace is what tells which one failed.
    SCOPED_TRACE(c.Name);
    ReplyWriter w = withBody(c.Body);
    FormattedReply r = formatReply(w, c.Context);
    EXPECT_EQ(wire(r), c.Want);
    EXPECT_EQ(r.KeepAlive, c.KeepAlive);
  }
}

// The same 2049 bytes given to write would be chunked on HTTP/1.1 and would close the connection
// on HTTP/1.0. Through writeWhole they keep their length and the connection in all four
// combinations.
TEST(FormatReply, WholeBodyKeepsContentLengthAtAnySize) {
  const std::string over(2049, 'a');
  for (bool isHead : {false, true}) {
    for (bool http11 : {true, false}) {
      SCOPED_TRACE(std::to_string(isHead) + std::to_string(http11));
      ReplyWriter w;
      // Has to come before writeWhole, which sets the status and so freezes the fields.
      w.setHeader("Content-Type", "application/x-apple-aspen-config");
      w.writeWhole(over);
      FormattedReply r = formatReply(w, {.IsHead = isHead, .Http11 = http11, .Date = kDate});
      EXPECT_EQ(wire(r),
                "HTTP/1.1 200 OK\r\nContent-Type: application/x-apple-aspen-config\r\nDate: " +
                    std::string(kDate) + "\r\nContent-Length: 2049\r\n" +
                    (http11 ? "" : "Connection: keep-alive\r\n") + "\r\n" + (isHead ? "" : over));
      EXPECT_TRUE(r.KeepAlive);
    }
  }
}

// The endpoint's own fields pass through in the order they were set, ahead of Date, while its
// Content-Length of 999 gives way to the real 7.
TEST(FormatReply, EndpointFieldsAndOwnedFields) {
  ReplyWriter w;
  w.setHeader("Content-Type", "application/x-custom");
  w.setHeader("Content-Length", "999");  // framing is the server's
  w.setHeader("X-A", "1");
  w.writeHeader(404);
  // The literal is split because a hex escape takes in every hex digit that follows, and the "b"
  // of "binary" is one. The body is 1 + 6 = 7 bytes.
  w.write(
      "\x01"
      "binary");
  EXPECT_EQ(wire(formatReply(w, {.Date = kDate})),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/x-custom\r\nX-A: 1\r\nDate: " +
                std::string(kDate) +
                "\r\nContent-Length: 7\r\n\r\n\x01"
                "binary");

  // Status 204 discards the written body, so neither Content-Type nor Content-Length appears. The
  // Connection field in the result is the server's own, written because the endpoint's "close"
  // turned keep-alive off.
  ReplyWriter closing;
  closing.setHeader("Connection", "close");
  closing.writeHeader(204);
  closing.write("dropped");
  FormattedReply r = formatReply(closing, {.Date = kDate});
  EXPECT_EQ(wire(r), "HTTP/1.1 204 No Content\r\nDate: " + std::string(kDate) +
                         "\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(r.KeepAlive);
}

// The first write sets status 200 and freezes the fields, so the later sendError can only append
// its message to the body.
TEST(FormatReply, ErrorReplyAfterPartialBodyKeeps200) {
  ReplyWriter w;
  w.write("<?xml version=\"1.0\"?>");
  testing::internal::CaptureStderr();
  sendError(w, 503, "template: x: boom\n");
  std::string warning = testing::internal::GetCapturedStderr();
  // TestBody is the GoogleTest method that holds a TEST's code. It is named because sendError
  // passes its caller's location on to writeHeader. The match stops at the colon, so moving the
  // test does not break it.
  EXPECT_NE(
      warning.find("http: superfluous writeHeader call from TestBody (reply_format_test.cpp:"),
      std::string::npos)
      << warning;
  EXPECT_EQ(w.status(), 200);
  // One line feed is the message's own, the other is added by sendError.
  EXPECT_EQ(w.body(), "<?xml version=\"1.0\"?>template: x: boom\n\n");
  EXPECT_EQ(findHeader(w.headers(), "X-Content-Type-Options"), nullptr);
}

// Writers one after another on a thread reuse the rooms of finished ones: each still starts with
// nothing but what it was given, including a writer whose body began as a whole body.
TEST(ReplyWriter, EachWriterHoldsOnlyItsOwnBytes) {
  const std::string longBody(1500, 'x');
  for (int round = 0; round < 12; ++round) {
    std::vector<ReplyWriter> finished(3);
    for (auto& w : finished) w.write(longBody);
    finished.clear();  // their rooms go back to the thread
    // Had a reused room kept its old bytes, a run of "x" would stand before "<a/>".
    ReplyWriter plain;
    plain.write("<a/>");
    plain.write("<b/>");
    EXPECT_EQ(plain.body(), "<a/><b/>");
    // A write after writeWhole has to append to the body that was taken over.
    ReplyWriter fromWhole;
    fromWhole.writeWhole("abc");
    fromWhole.write("def");
    EXPECT_EQ(fromWhole.body(), "abcdef");
    ReplyWriter silent;
    EXPECT_EQ(silent.body(), "");
  }
}

// The body repeats the code and phrase of the status line.
TEST(ServerErrorReply, Bytes) {
  EXPECT_EQ(serverErrorReply(431),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
}

TEST(WriteRedirect, BodyOnlyForGetAndHead) {
  ReplyWriter get;
  // The location holds all five characters that htmlEscape replaces.
  writeRedirect(get, "/a/?x=<1>&y=\"'", "GET");
  EXPECT_EQ(get.status(), 301);
  EXPECT_EQ(get.body(), "<a href=\"/a/?x=&lt;1&gt;&amp;y=&#34;&#39;\">Moved Permanently</a>.\n\n");
  ASSERT_NE(findHeader(get.headers(), "Content-Type"), nullptr);

  // For POST only the Location field is set, with no body and hence no Content-Type.
  ReplyWriter post;
  writeRedirect(post, "/a/", "POST");
  EXPECT_EQ(post.body(), "");
  EXPECT_EQ(findHeader(post.headers(), "Content-Type"), nullptr);
  EXPECT_EQ(*findHeader(post.headers(), "Location"), "/a/");
}

// Only the shape can be checked, as the text follows the clock: a date such as kDate has 29
// characters, with the comma after the three-letter day.
TEST(HttpDate, ImfFixdate) {
  std::string_view d = httpDate();
  EXPECT_EQ(d.size(), 29u);
  EXPECT_TRUE(d.ends_with(" GMT"));
  EXPECT_EQ(d[3], ',');
}

}  // namespace
}  // namespace tolvane::http
