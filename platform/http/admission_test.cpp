/*
 * Checks admit() on heads built by hand, with no socket involved. A table puts heads through
 * refusal, the server's own answer and dispatch, comparing the decision and then the status or
 * Location that goes with it. A second test follows requests that reach dispatch and checks the
 * fields filled in for the endpoint. Both use one small route table, whose endpoints serve only as
 * addresses to compare.
 */
#include "platform/http/internal/admission.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::http {
namespace {

// The co_return makes this a coroutine; without it the function would have to return an awaitable
// itself. admit() stores the address in Handler and does not call it.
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
    // Fields a row leaves out keep their defaults: version 11, no Host field, an empty Host value.
    // An empty Host passes the byte check, having no byte to fail it, so the Host count alone
    // decides such rows.
    HeadFacts Head;
    Kind Decision;
    // Dispatch rows put 0 here, which is not compared.
    int Status;            // refuse: the server's reply; answer: the answer's status
    std::string Location;  // answer: the redirect's Location, if any
  } cases[] = {
      {{.Method = "GET", .Target = "/a/b", .HostCount = 1}, Kind::dispatch, 0, ""},
      {{.Method = "GET", .Target = "/a/b", .Version = 10}, Kind::dispatch, 0, ""},
      {{.Method = "GET", .Target = "/a/b", .Version = 20, .HostCount = 1}, Kind::refuse, 505, ""},
      {{.Method = "GET", .Target = "/a/b"}, Kind::refuse, 400, ""},  // HTTP/1.1 without Host
      {{.Method = "GET", .Target = "/a/b", .HostCount = 2}, Kind::refuse, 400, ""},
      // A Host of the bytes a host and port may hold, or none at all; any other byte is refused.
      {{.Method = "GET", .Target = "/a/b", .HostCount = 1, .Host = "[::1]:80"},
       Kind::dispatch,
       0,
       ""},
      {{.Method = "GET", .Target = "/a/b", .HostCount = 1, .Host = "x-1.b_c~%41!$&'()*+,;="},
       Kind::dispatch,
       0,
       ""},
      {{.Method = "GET", .Target = "/a/b", .HostCount = 1, .Host = "a b"}, Kind::refuse, 400, ""},
      {{.Method = "GET", .Target = "/a/b", .HostCount = 1, .Host = "a\tb"}, Kind::refuse, 400, ""},
      {{.Method = "GET", .Target = "/a/b", .HostCount = 1, .Host = "a\x01"}, Kind::refuse, 400, ""},
      {{.Method = "GET", .Target = "/a/b", .HostCount = 1, .Host = "u@h"}, Kind::refuse, 400, ""},
      {{.Method = "GET", .Target = "/a/b", .HostCount = 1, .Host = "h/x"}, Kind::refuse, 400, ""},
      {{.Method = "GET", .Target = "/a/b", .HostCount = 1, .Host = "b\xC3\xBC.x"},
       Kind::refuse,
       400,
       ""},
      // An absolute-form target's authority is held to the Host's bytes.
      {{.Method = "GET", .Target = "http://h.example:81/a/b", .HostCount = 1},
       Kind::dispatch,
       0,
       ""},
      {{.Method = "GET", .Target = "http://user@evil.example/a/b", .HostCount = 1},
       Kind::refuse,
       400,
       ""},
      {{.Method = "GET", .Target = "http://b\xC3\xBC.x/a/b", .HostCount = 1},
       Kind::refuse,
       400,
       ""},
      {{.Method = "GET", .Target = "http://\"h\"/a/b", .HostCount = 1}, Kind::refuse, 400, ""},
      {{.Method = "POST", .Target = "/a/b", .HostCount = 1, .UnframedBody = true},
       Kind::refuse,
       400,
       ""},
      // HTTP/1.0 with any Transfer-Encoding, chunked included.
      {{.Method = "POST", .Target = "/a/b", .Version = 10, .TransferEncoding = true},
       Kind::refuse,
       400,
       ""},
      {{.Method = "POST", .Target = "/a/b", .HostCount = 1, .TransferEncoding = true},
       Kind::dispatch,
       0,
       ""},
      {{.Method = "GET", .Target = "a/b", .HostCount = 1}, Kind::refuse, 400, ""},
      {{.Method = "GET", .Target = "/a%zz", .HostCount = 1}, Kind::refuse, 400, ""},
      {{.Method = "OPTIONS", .Target = "*", .HostCount = 1}, Kind::answer, 200, ""},
      {{.Method = "GET", .Target = "*", .HostCount = 1}, Kind::answer, 400, ""},
      {{.Method = "CONNECT", .Target = "example.org:443"}, Kind::answer, 404, ""},
      {{.Method = "GET", .Target = "//a/./b?q=1", .HostCount = 1}, Kind::answer, 301, "/a/b?q=1"},
      {{.Method = "POST", .Target = "/a/c/..", .HostCount = 1}, Kind::answer, 301, "/a/"},
      // CONNECT is never redirected.
      {{.Method = "CONNECT", .Target = "//a/b", .HostCount = 1}, Kind::dispatch, 0, ""},
  };
  for (const auto& c : cases) {
    // Many rows share "GET /a/b" and differ only in Host or version, so the trace narrows a
    // failure down without always naming one row.
    SCOPED_TRACE(std::string(c.Head.Method) + " " + std::string(c.Head.Target));
    Admission got = admit(c.Head, kTable);
    // Fatal, because the checks below read fields that have meaning only for the expected
    // decision; a mismatch also ends the test before the later rows.
    ASSERT_EQ(got.Decision, c.Decision);
    if (c.Decision == Kind::refuse) {
      EXPECT_EQ(got.Refusal, c.Status);
    }
    if (c.Decision == Kind::answer) {
      EXPECT_EQ(got.Reply.status(), c.Status);
      const std::string* location = findHeader(got.Reply.headers(), "Location");
      // A missing header counts as "", so the "*" and CONNECT answers must carry no redirect. For
      // "//a/./b?q=1" the path becomes "/a/b" and the raw query is put back after '?'.
      EXPECT_EQ(location ? *location : "", c.Location);
    }
  }
}

TEST(Admit, DispatchCarriesTheRequest) {
  Admission got = admit({.Method = "POST",
                         .Target = "http://Other.Host:81/a/%62?x=%41",
                         .HostCount = 1,
                         .Host = "h",
                         .Expect = "100-Continue",
                         .BodyFollows = true},
                        kTable);
  ASSERT_EQ(got.Decision, Admission::Kind::dispatch);
  EXPECT_EQ(got.Handler, &routed);
  // %62 decodes to 'b', and the route is looked up by this decoded path.
  EXPECT_EQ(got.Path, "/a/b");
  // The target stays undecoded with the query last: queryKept in connection.cpp cuts the query
  // from the end of this string by its length, here the 5 bytes "x=%41".
  EXPECT_EQ(got.Logged, "http://Other.Host:81/a/%62?x=%41");
  EXPECT_EQ(got.RawQuery, "x=%41");
  // The target's authority wins over the Host field "h".
  EXPECT_EQ(got.Host, "Other.Host:81");
  EXPECT_TRUE(got.ExpectContinue);
  // No body to wait for, or an HTTP/1.0 client: no "100 Continue".
  EXPECT_FALSE(
      admit({.Method = "POST", .Target = "/a/b", .HostCount = 1, .Expect = "100-continue"}, kTable)
          .ExpectContinue);
  EXPECT_FALSE(admit({.Method = "POST",
                      .Target = "/a/b",
                      .Version = 10,
                      .Expect = "100-continue",
                      .BodyFollows = true},
                     kTable)
                   .ExpectContinue);
  // An unmatched path is still dispatched, to the fallback endpoint; admission does not answer it
  // itself.
  EXPECT_EQ(admit({.Method = "GET", .Target = "/elsewhere", .HostCount = 1}, kTable).Handler,
            &fallback);
}

}  // namespace
}  // namespace tolvane::http
