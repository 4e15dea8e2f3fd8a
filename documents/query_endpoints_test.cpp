#include "documents/query_endpoints.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "documents/testing/endpoint_fixture.hpp"
#include "platform/base/testing/run_to_end.hpp"
#include "platform/http/endpoint.hpp"
#include "platform/testing/test_request.hpp"
#include "requestlog/outcome.hpp"

namespace tolvane {
namespace {

TEST(QueryAddressTest, DecodesTheParameterTwice) {
  struct {
    std::string_view RawQuery;
    std::string_view Parameter;
    std::optional<std::string> Want;
  } cases[] = {
      {"", "emailaddress", ""},
      {"emailaddress=a%40b.example", "emailaddress", "a@b.example"},
      {"emailaddress=a%2540b.example", "emailaddress", "a@b.example"},
      {"emailaddress=first%40b.example&emailaddress=second%40b.example", "emailaddress",
       "first@b.example"},
      {"EmailAddress=a%40b.example", "emailaddress", ""},
      {"email=a%40b.example", "emailaddress", ""},
      {"emailaddress=a%40b.example", "email", ""},
      {"x=1;email=a%40b.example", "email", "a@b.example"},
      // "+" sent encoded, once or twice, stays a "+"; sent bare it is a space (form encoding).
      {"email=a%2Bb%40c.example", "email", "a+b@c.example"},
      {"email=a%2bb%40c.example", "email", "a+b@c.example"},
      {"email=a%252Bb%40c.example", "email", "a+b@c.example"},
      {"email=a+b%40c.example", "email", "a b@c.example"},
      {"emailaddress=jo%2Btag%2540c.example", "emailaddress", "jo+tag@c.example"},
      // An encoded "%" starts an escape in the second decoding.
      {"email=a%2541b", "email", "aAb"},
      {"email=a%25zzb", "email", std::nullopt},
      {"emailaddress=jo%2Btag%25zz", "emailaddress", std::nullopt},
      {"email=a%25", "email", std::nullopt},
      // A pair that does not decode at all is dropped, and the parameter is absent.
      {"email=a%zz%40b.example", "email", ""},
      {"email=bad%&email=good%40b.example", "email", "good@b.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.RawQuery);
    EXPECT_EQ(queryAddress(c.RawQuery, c.Parameter), c.Want);
  }
}

// The whole road of an endpoint against a loopback DNS stub, a temporary template directory and
// a datagram socket standing in for the system log.
class QueryEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(env_.Dir + "/config-v1.1.xml.template") << "<c>{{.Email}}|{{.Domain}}</c>";
    std::ofstream(env_.Dir + "/mobileconfig.xml.template") << "<m>{{.Email}}</m>";
  }

  using Handler = http::Endpoint;

  // Runs the endpoint, its outcome reported as the route table's are, for "/x?<query>" with
  // `method`; returns the log records it wrote.
  std::vector<std::string> serve(Handler endpoint, http::ReplyWriter& w, std::string_view query,
                                 std::string_view method = "GET") {
    return serveOn(env_, endpoint, w, query, method);
  }

  static std::vector<std::string> serveOn(fixtures::EndpointFixture& env, Handler endpoint,
                                          http::ReplyWriter& w, std::string_view query,
                                          std::string_view method = "GET",
                                          std::string_view host = "") {
    const fixtures::TestRequest request({.Method = std::string(method),
                                         .Target = "/x?" + std::string(query),
                                         .Host = std::string(host)});
    fixtures::runToEnd(env.Io, endpoint(&env.Env, w, request));
    return env.Log.receiveAll();
  }

  static constexpr Handler configEndpoint = withOutcome<Environment, configHandler>;
  static constexpr Handler iOSEndpoint = withOutcome<Environment, iOSHandler>;
  static constexpr Handler wellKnownEndpoint = withOutcome<Environment, wellKnownConfigHandler>;

  static std::string contentType(const http::ReplyWriter& w) {
    const std::string* type = http::findHeader(w.headers(), "Content-Type");
    return type ? *type : "<none>";
  }

  fixtures::EndpointFixture env_;
};

TEST_F(QueryEndpointsTest, ServesTheDocumentForAnAcceptedAddress) {
  http::ReplyWriter w;
  auto log =
      serve(configEndpoint, w, "email=no%40x.test&emailaddress=a%2Bb%2540provider.test", "POST");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "<c>a+b@provider.test|provider.test</c>");
  EXPECT_EQ(contentType(w), "<none>");  // left to sniffing
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].ends_with(" 200 :-) " + env_.Dir + "/\n")) << log[0];
}

TEST_F(QueryEndpointsTest, ProfileGoesOutAsAConfigurationProfile) {
  http::ReplyWriter w;
  auto log = serve(iOSEndpoint, w, "email=a%40provider.test");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "<m>a@provider.test</m>");
  EXPECT_EQ(contentType(w), "application/x-apple-aspen-config");
  ASSERT_EQ(log.size(), 1u);

  // Error replies keep their own plain-text type.
  std::filesystem::remove(env_.Dir + "/mobileconfig.xml.template");
  http::ReplyWriter missing;
  serve(iOSEndpoint, missing, "email=a%40provider.test");
  EXPECT_EQ(missing.status(), 503);
  EXPECT_EQ(contentType(missing), "text/plain; charset=utf-8");
}

TEST_F(QueryEndpointsTest, RefusalsAnswer404WithTheReasonOnlyInTheLog) {
  const std::string tooLong = "emailaddress=a%40" + std::string(260, 'a') + ".test";
  struct {
    Handler Endpoint;
    std::string_view Query;
    std::string_view Logged;
  } cases[] = {
      {configEndpoint, "emailaddress=a%25zz%40provider.test", "Unescape Query Failed"},
      {iOSEndpoint, "email=a%25zz%40provider.test", "Unescape Query Failed"},
      {configEndpoint, "", "Invalid query line"},
      {configEndpoint, "email=a%40provider.test", "Invalid query line"},
      {iOSEndpoint, "Email=a%40provider.test", "Invalid query line"},
      {iOSEndpoint, "email=a%zz%40provider.test", "Invalid query line"},
      {iOSEndpoint, "email=a%40elsewhere.test", "Not a Quenmark MX"},
      {configEndpoint, "emailaddress=a%40missing.test", "DNS Lookup failed (MX)"},
      {configEndpoint, tooLong, "Address too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Query);
    http::ReplyWriter w;
    auto log = serve(c.Endpoint, w, c.Query);
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(contentType(w), "text/plain; charset=utf-8");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with("<3>")) << log[0];
    EXPECT_TRUE(log[0].ends_with(" 404 " + std::string(c.Logged) + "\n")) << log[0];
  }
}

// Requests without an address, with -domain_lookups on and off: where the Host names the domain,
// that domain is checked as an address's would be, and the document leaves the address to the
// client; everything else gets today's refusal.
TEST_F(QueryEndpointsTest, AddressLessLookupsTakeTheDomainFromTheHost) {
  fixtures::EndpointFixture on(env_.Dir + "/", true);
  constexpr std::string_view kServed = "<c>%EMAILADDRESS%|provider.test</c>";
  const std::string tooLongHost = "autoconfig." + std::string(250, 'a') + ".test";
  struct {
    Handler Endpoint;
    std::string_view Query;
    std::string_view Host;
    std::string_view WantOn;   // the body served, or the refusal logged, with the option
    std::string_view WantOff;  // the same without it
  } cases[] = {
      {configEndpoint, "", "autoconfig.provider.test", kServed, "Invalid query line"},
      {configEndpoint, "", "AutoConfig.provider.test:8080", kServed, "Invalid query line"},
      {configEndpoint, "emailaddress=", "autoconfig.provider.test", kServed, "Invalid query line"},
      {configEndpoint, "", "autoconfig.provider.test.", "<c>%EMAILADDRESS%|provider.test.</c>",
       "Invalid query line"},
      {wellKnownEndpoint, "x=1", "provider.test", kServed, "Invalid query line"},
      {wellKnownEndpoint, "", "provider.test:443", kServed, "Invalid query line"},
      // An address, where given, is served as at the other paths, whatever the Host.
      {wellKnownEndpoint, "emailaddress=jo%2Btag%40provider.test", "elsewhere.test",
       "<c>jo+tag@provider.test|provider.test</c>", "<c>jo+tag@provider.test|provider.test</c>"},
      {configEndpoint, "emailaddress=jo%40provider.test", "autoconfig.elsewhere.test",
       "<c>jo@provider.test|provider.test</c>", "<c>jo@provider.test|provider.test</c>"},
      // A Host that names no domain this way: as without the option.
      {configEndpoint, "", "provider.test", "Invalid query line", "Invalid query line"},
      {configEndpoint, "", "autoconfig", "Invalid query line", "Invalid query line"},
      {configEndpoint, "", "", "Invalid query line", "Invalid query line"},
      {wellKnownEndpoint, "", "", "Invalid query line", "Invalid query line"},
      {wellKnownEndpoint, "", ":80", "Invalid query line", "Invalid query line"},
      {iOSEndpoint, "", "autoconfig.provider.test", "Invalid query line", "Invalid query line"},
      // A Host that is not a host name, and refused domains.
      {configEndpoint, "", "autoconfig.", "DNS Lookup failed (MX)", "Invalid query line"},
      {configEndpoint, "", "autoconfig.a@provider.test", "DNS Lookup failed (MX)",
       "Invalid query line"},
      {wellKnownEndpoint, "", "[::1]:8080", "DNS Lookup failed (MX)", "Invalid query line"},
      {wellKnownEndpoint, "", "192.0.2.1", "DNS Lookup failed (MX)", "Invalid query line"},
      {wellKnownEndpoint, "", "provider.test:x", "DNS Lookup failed (MX)", "Invalid query line"},
      {configEndpoint, "", tooLongHost, "DNS Lookup failed (MX)", "Invalid query line"},
      {configEndpoint, "", "autoconfig.elsewhere.test", "Not a Quenmark MX", "Invalid query line"},
      {wellKnownEndpoint, "", "missing.test", "DNS Lookup failed (MX)", "Invalid query line"},
      // A failed second decoding is refused before the Host is looked at.
      {configEndpoint, "emailaddress=%25zz", "autoconfig.provider.test", "Unescape Query Failed",
       "Unescape Query Failed"},
  };
  for (const auto& c : cases) {
    for (bool option : {true, false}) {
      SCOPED_TRACE(std::string(c.Host) + " ?" + std::string(c.Query) + (option ? " on" : " off"));
      const std::string_view want = option ? c.WantOn : c.WantOff;
      http::ReplyWriter w;
      auto log = serveOn(option ? on : env_, c.Endpoint, w, c.Query, "GET", c.Host);
      ASSERT_EQ(log.size(), 1u);
      if (want.starts_with("<c>")) {
        EXPECT_EQ(w.status(), 200);
        EXPECT_EQ(w.body(), want);
        EXPECT_TRUE(log[0].ends_with(" 200 :-) " + env_.Dir + "/\n")) << log[0];
      } else {
        EXPECT_EQ(w.status(), 404);
        EXPECT_EQ(w.body(), "404 page not found\n");
        EXPECT_TRUE(log[0].ends_with(" 404 " + std::string(want) + "\n")) << log[0];
      }
    }
  }
}

}  // namespace
}  // namespace tolvane
