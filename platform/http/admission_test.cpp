#include "platform/http/admission.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::http {
namespace {

boost::asio::awaitable<void> routed(const void*, ReplyWriter&, const Request&) {
  co_return;
}
boost::asio::awaitable<void> fallback(const void*, ReplyWriter&, const Request&) {
  co_return;
}
const Route kRoutes[] = {{"/a/b", routed}};
const RouteTable kTable{kRoutes, fallback};

// What the server does with a head, decided from the head alone.
TEST(Admit, Table) {
  using Kind = Admission::Kind;
  struct {
    HeadFacts head;
    Kind kind;
    int status;            // refuse: the server's reply; answer: the answer's status
    std::string location;  // answer: the redirect's Location, if any
  } cases[] = {
      {{.method = "GET", .target = "/a/b", .hostCount = 1}, Kind::dispatch, 0, ""},
      {{.method = "GET", .target = "/a/b", .version = 10}, Kind::dispatch, 0, ""},
      {{.method = "GET", .target = "/a/b", .version = 20, .hostCount = 1}, Kind::refuse, 505, ""},
      {{.method = "GET", .target = "/a/b"}, Kind::refuse, 400, ""},  // HTTP/1.1 without Host
      {{.method = "GET", .target = "/a/b", .hostCount = 2}, Kind::refuse, 400, ""},
      {{.method = "POST", .target = "/a/b", .hostCount = 1, .unframedBody = true},
       Kind::refuse,
       400,
       ""},
      {{.method = "GET", .target = "a/b", .hostCount = 1}, Kind::refuse, 400, ""},
      {{.method = "GET", .target = "/a%zz", .hostCount = 1}, Kind::refuse, 400, ""},
      {{.method = "OPTIONS", .target = "*", .hostCount = 1}, Kind::answer, 200, ""},
      {{.method = "GET", .target = "*", .hostCount = 1}, Kind::answer, 400, ""},
      {{.method = "CONNECT", .target = "example.org:443"}, Kind::answer, 404, ""},
      {{.method = "GET", .target = "//a/./b?q=1", .hostCount = 1}, Kind::answer, 301, "/a/b?q=1"},
      {{.method = "POST", .target = "/a/c/..", .hostCount = 1}, Kind::answer, 301, "/a/"},
      // CONNECT is never redirected.
      {{.method = "CONNECT", .target = "//a/b", .hostCount = 1}, Kind::dispatch, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.head.method) + " " + std::string(c.head.target));
    Admission got = admit(c.head, kTable);
    ASSERT_EQ(got.kind, c.kind);
    if (c.kind == Kind::refuse) {
      EXPECT_EQ(got.refusal, c.status);
    }
    if (c.kind == Kind::answer) {
      EXPECT_EQ(got.answer.status(), c.status);
      const std::string* location = findHeader(got.answer.headers(), "Location");
      EXPECT_EQ(location ? *location : "", c.location);
    }
  }
}

TEST(Admit, DispatchCarriesTheRequest) {
  Admission got = admit({.method = "POST",
                         .target = "http://Other.Host:81/a/%62?x=%41",
                         .hostCount = 1,
                         .host = "h",
                         .expect = "100-Continue",
                         .bodyFollows = true},
                        kTable);
  ASSERT_EQ(got.kind, Admission::Kind::dispatch);
  EXPECT_EQ(got.endpoint, &routed);
  EXPECT_EQ(got.path, "/a/b");
  EXPECT_EQ(got.logged, "http://Other.Host:81/a/%62?x=%41");
  EXPECT_EQ(got.rawQuery, "x=%41");
  EXPECT_EQ(got.host, "Other.Host:81");
  EXPECT_TRUE(got.expectContinue);
  // No body to wait for, or an HTTP/1.0 client: no "100 Continue".
  EXPECT_FALSE(
      admit({.method = "POST", .target = "/a/b", .hostCount = 1, .expect = "100-continue"}, kTable)
          .expectContinue);
  EXPECT_FALSE(admit({.method = "POST",
                      .target = "/a/b",
                      .version = 10,
                      .expect = "100-continue",
                      .bodyFollows = true},
                     kTable)
                   .expectContinue);
  EXPECT_EQ(admit({.method = "GET", .target = "/elsewhere", .hostCount = 1}, kTable).endpoint,
            &fallback);
}

}  // namespace
}  // namespace tolvane::http
