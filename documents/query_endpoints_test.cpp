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
      // "+" sent encoded or bare reaches the check as a space.
      {"email=a%2Bb%40c.example", "email", "a b@c.example"},
      {"email=a+b%40c.example", "email", "a b@c.example"},
      // An encoded "%" starts an escape in the second decoding.
      {"email=a%2541b", "email", "aAb"},
      {"email=a%25zzb", "email", std::nullopt},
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
    const fixtures::TestRequest request(
        {.Method = std::string(method), .Target = "/x?" + std::string(query)});
    fixtures::runToEnd(env_.Io, endpoint(&env_.Env, w, request));
    return env_.Log.receiveAll();
  }

  static constexpr Handler configEndpoint = withOutcome<Environment, configHandler>;
  static constexpr Handler iOSEndpoint = withOutcome<Environment, iOSHandler>;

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
  EXPECT_EQ(w.body(), "<c>a b@provider.test|provider.test</c>");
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

}  // namespace
}  // namespace tolvane
