#include "platform/http/target.hpp"

#include <gtest/gtest.h>

namespace tolvane::http {
namespace {

TEST(ParseTarget, Forms) {
  struct {
    std::string_view in;
    bool isConnect;
    TargetForm form;
    std::string_view schemeAndHost, host, rawPath, rawQuery;
    bool forceQuery;
  } cases[] = {
      {"/p?q=1", false, TargetForm::origin, "", "", "/p", "q=1", false},
      {"/p?", false, TargetForm::origin, "", "", "/p", "", true},
      {"/p", false, TargetForm::origin, "", "", "/p", "", false},
      {"/a?b?c", false, TargetForm::origin, "", "", "/a", "b?c", false},
      {"http://Example.org/p?q", false, TargetForm::absolute, "http://Example.org", "Example.org",
       "/p", "q", false},
      {"http://h:81", false, TargetForm::absolute, "http://h:81", "h:81", "", "", false},
      {"HTTP://h?x", false, TargetForm::absolute, "HTTP://h", "h", "", "x", false},
      {"*", false, TargetForm::asterisk, "", "", "", "", false},
      {"example.org:443", true, TargetForm::authority, "", "example.org:443", "", "", false},
      {"/tunnel", true, TargetForm::origin, "", "", "/tunnel", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = parseTarget(c.in, c.isConnect);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->form, c.form);
    EXPECT_EQ(t->schemeAndHost, c.schemeAndHost);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->rawPath, c.rawPath);
    EXPECT_EQ(t->rawQuery, c.rawQuery);
    EXPECT_EQ(t->forceQuery, c.forceQuery);
  }
}

TEST(ParseTarget, Rejects) {
  for (std::string_view in : {"", "p", "example.org:443", "1http://x/", "?q"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(parseTarget(in, false));
  }
  for (std::string_view in : {"example.org", "example.org:", ":443", "h:443/x", "h:44a"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(parseTarget(in, true));
  }
}

TEST(DecodePath, Escapes) {
  EXPECT_EQ(decodePath("/a%20b%2Fc%2f"), "/a b/c/");
  EXPECT_EQ(decodePath("/%41%e4"), "/A\xE4");
  EXPECT_EQ(decodePath("/plain+"), "/plain+");
  for (std::string_view bad : {"/%", "/%4", "/%zz", "/%4g", "/a%"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodePath(bad));
  }
}

TEST(CanonicalPath, Cases) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/..", "/a/"},
      {"/a/b/.", "/a/b/"},
      {"/a/b/", "/a/b/"},
      {"/a/b//", "/a/b/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/./", "/"},
      {"/config-v1.1.xml", "/config-v1.1.xml"},
      {"/mail//config-v1.1.xml", "/mail/config-v1.1.xml"},
      {"/a/..b/c.", "/a/..b/c."},
      {"a/b", "/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canonicalPath(c.in), c.want);
  }
}

TEST(EscapedPath, RawFormKeptWhenValid) {
  struct {
    std::string_view raw, decoded, want;
  } cases[] = {
      {"/a%20b", "/a b", "/a%20b"},
      {"/a%2fb", "/a/b", "/a%2fb"},                // the client's own escape is kept
      {"/x(1)!*'[]", "/x(1)!*'[]", "/x(1)!*'[]"},  // sub-delims pass raw
      {"/a b", "/a b", "/a%20b"},                  // raw space is not a valid encoding
      {"/\xC3\xA4", "/\xC3\xA4", "/%C3%A4"},
      {"/a\"b", "/a\"b", "/a%22b"},
      {"/a/b", "/a/c", "/a/c"},  // raw does not decode to the path: escape afresh
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(escapedPath(c.raw, c.decoded), c.want);
  }
  EXPECT_EQ(escapePath("/a?b#c(d)"), "/a%3Fb%23c%28d%29");
}

TEST(LogTarget, QueryAndAbsoluteForm) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"/x?emailaddress=a%40b.example", "/x?emailaddress=a%40b.example"},
      {"/x", "/x"},
      {"/x?", "/x?"},
      {"/a%20b?q", "/a%20b?q"},
      {"/a b", "/a%20b"},
      {"http://Host:8080/p?q", "http://Host:8080/p?q"},
      {"http://h", "http://h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = parseTarget(c.in, false);
    ASSERT_TRUE(t);
    auto decoded = decodePath(t->rawPath);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(logTarget(*t, *decoded), c.want);
  }
}

}  // namespace
}  // namespace tolvane::http
