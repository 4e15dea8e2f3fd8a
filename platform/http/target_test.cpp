/*
 * Checks splitting a request-target, decoding and canonicalising its path, and writing path and
 * target for a log. Most tests run a table and trace the input, so a failure names its row. The
 * last one chains parseTarget, decodePath and logTarget, feeding each result to the next.
 */
#include "platform/http/internal/target.hpp"

#include <gtest/gtest.h>

namespace tolvane::http {
namespace {

// A leading slash is tested before the CONNECT rule, so "/tunnel" is origin form even for CONNECT.
TEST(ParseTarget, Forms) {
  struct {
    std::string_view In;
    bool IsConnect;
    TargetForm Form;
    std::string_view SchemeAndHost, Host, RawPath, RawQuery;
    // Tells "/p?" from "/p": both have an empty query, but only the first has a "?" to write back.
    bool ForceQuery;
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
    SCOPED_TRACE(c.In);
    auto t = parseTarget(c.In, c.IsConnect);
    // Ends the test on a rejected target, because the lines below dereference the optional.
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Form, c.Form);
    EXPECT_EQ(t->SchemeAndHost, c.SchemeAndHost);
    EXPECT_EQ(t->Host, c.Host);
    EXPECT_EQ(t->RawPath, c.RawPath);
    EXPECT_EQ(t->RawQuery, c.RawQuery);
    EXPECT_EQ(t->ForceQuery, c.ForceQuery);
  }
}

TEST(ParseTarget, Rejects) {
  for (std::string_view in : {"", "p", "example.org:443", "1http://x/", "?q"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(parseTarget(in, false));
  }
  // In turn: no colon, no port, no host, a path after the port, a non-digit in the port.
  for (std::string_view in : {"example.org", "example.org:", ":443", "h:443/x", "h:44a"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(parseTarget(in, true));
  }
}

TEST(DecodePath, Escapes) {
  EXPECT_EQ(decodePath("/a%20b%2Fc%2f"), "/a b/c/");
  // Decoding works on bytes: %e4 gives the lone byte E4, accepted although it is not valid UTF-8.
  EXPECT_EQ(decodePath("/%41%e4"), "/A\xE4");
  EXPECT_EQ(decodePath("/plain+"), "/plain+");
  for (std::string_view bad : {"/%", "/%4", "/%zz", "/%4g", "/a%"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodePath(bad));
  }
}

// A final "." or ".." leaves a trailing slash: "/a/b/.." drops b and gives "/a/". A ".." with
// nothing left to drop is ignored, so "/../../x" gives "/x".
TEST(CanonicalPath, Cases) {
  struct {
    std::string_view In, Want;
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
    SCOPED_TRACE(c.In);
    EXPECT_EQ(canonicalPath(c.In), c.Want);
  }
}

TEST(EscapedPath, RawFormKeptWhenValid) {
  struct {
    std::string_view Raw, Decoded, Want;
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
    SCOPED_TRACE(c.Raw);
    EXPECT_EQ(escapedPath(c.Raw, c.Decoded), c.Want);
  }
  // Stricter than the check on raw paths: parentheses pass in a client's raw form but are escaped
  // here. A bare "?" or "#" would read as the start of a query or fragment.
  EXPECT_EQ(escapePath("/a?b#c(d)"), "/a%3Fb%23c%28d%29");
}

TEST(LogTarget, QueryAndAbsoluteForm) {
  struct {
    std::string_view In, Want;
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
    SCOPED_TRACE(c.In);
    auto t = parseTarget(c.In, false);
    ASSERT_TRUE(t);
    auto decoded = decodePath(t->RawPath);
    ASSERT_TRUE(decoded);
    // Only "/a b" changes, since a raw space rules out the raw form; queries are copied as they
    // came.
    EXPECT_EQ(logTarget(*t, *decoded), c.Want);
  }
}

}  // namespace
}  // namespace tolvane::http
