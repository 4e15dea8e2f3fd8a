#include "domaincheck/validate_domain.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "domaincheck/suffixes.hpp"
#include "platform/dns/testing/stub_server.hpp"
#include "requestlog/testing/log_socket.hpp"

namespace tolvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using dns::testing::StubKind;

TEST(DomainCheckSuffix, PlainByteComparisonOfTheLastBytes) {
  const std::string suffixes[] = {".mx.example.", ".relay.example."};
  const struct {
    std::string_view Exchange;
    bool Accepted;
  } cases[] = {
      {"a.mx.example.", true},
      {"b.relay.example.", true},
      {"x.y.mx.example.", true},
      {".mx.example.", true},
      {"mx.example.", false},    // the exchanger domain itself
      {"a.MX.example.", false},  // case differs
      {"a.mx.example", false},   // no final dot
      {"amx.example.", false},
      {"a.mx.example.org.", false},
      {".", false},  // null MX
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Exchange);
    EXPECT_EQ(endsWithAnySuffix(c.Exchange, suffixes), c.Accepted);
  }
}

TEST(DomainCheckSuffix, WellFormedSuffixes) {
  const struct {
    std::string_view Suffix;
    bool Valid;
  } cases[] = {
      {".mx.example.net.", true},
      {".net.", true},
      {".a.", true},
      {".Mx.Example.", true},  // compared byte for byte, but not refused
      {"mx.example.net.", false},
      {".mx.example.net", false},
      {"mx.example.net", false},
      {".", false},  // would accept every exchanger
      {"..", false},
      {"", false},
      {".mx..example.", false},
      {"..example.", false},
      {".example..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Suffix);
    EXPECT_EQ(isMxSuffix(c.Suffix), c.Valid);
  }
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

class DomainCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = std::filesystem::temp_directory_path();
    const auto tag = std::to_string(::getpid());
    resolvConf_ = (dir / ("tolvane-dc-resolv-" + tag)).string();
    dns::testing::writeFile(resolvConf_, "nameserver 127.0.0.1\noptions ndots:1\n");
    settings_.ResolvConf = resolvConf_;
    settings_.Servers = stub_.address();
    settings_.Timeout = 500ms;
    settings_.Attempts = 1;

    const std::string provider(kAcceptedMxSuffixes[0]);
    const std::string relay(kAcceptedMxSuffixes[1]);
    auto& table = stub_.Table;
    table["provider.test"] = {StubKind::records, {{10, "mx1" + provider}, {20, "mx.other.test."}}};
    table["relay.test"] = {StubKind::records, {{5, "in" + relay}}};
    table["backup.test"] = {StubKind::records, {{10, "mx.other.test."}, {20, "mx1" + provider}}};
    table["case.test"] = {StubKind::records, {{10, upper("mx1" + provider)}}};
    table["bare.test"] = {StubKind::records, {{10, provider.substr(1)}}};
    table["null.test"] = {StubKind::records, {{0, "."}}};
    table["nomx.test"] = {StubKind::records, {}};
    table["other.test"] = {StubKind::records, {{10, "in.mx.other.test."}}};
  }

  void TearDown() override { std::filesystem::remove(resolvConf_); }

  std::optional<std::string> check(http::ReplyWriter& w, const std::string& address) {
    std::optional<std::string> result;
    std::exception_ptr failure;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          result =
              co_await validateDomain(settings_, suffixes_, log_.paths(), w, request_, address);
        },
        [&](std::exception_ptr e) {
          failure = e;
          io_.stop();
        });
    io_.restart();
    io_.run_for(10s);
    if (failure) std::rethrow_exception(failure);
    return result;
  }

  asio::io_context io_;
  dns::testing::StubServer stub_{io_};
  dns::ResolverSettings settings_;
  std::vector<std::string> suffixes_{kAcceptedMxSuffixes.begin(), kAcceptedMxSuffixes.end()};
  http::Request request_{.Method = "GET",
                         .Target = "/mail/config-v1.1.xml?emailaddress=x",
                         .Path = "/mail/config-v1.1.xml",
                         .RawQuery = "emailaddress=x",
                         .Host = "autoconfig.example",
                         .Peer = "192.0.2.7:4242",
                         .ReadBody = {}};
  std::string resolvConf_;
  fixtures::LogSocket log_;
};

TEST_F(DomainCheck, AcceptsWhenTheMostPreferredExchangerIsUnderASuffix) {
  for (const std::string address : {"user@provider.test", "user@relay.test", "@provider.test",
                                    "Some.User@PrOvIdEr.TeSt", "user@provider.test."}) {
    SCOPED_TRACE(address);
    http::ReplyWriter w;
    const auto accepted = check(w, address);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(*accepted, address);  // as received, for the documents to fill in
    EXPECT_FALSE(w.headerWritten());
    EXPECT_TRUE(w.body().empty());
    EXPECT_TRUE(log_.receiveAll().empty());
  }
}

TEST_F(DomainCheck, RefusesWithA404AndOneLogLine) {
  const struct {
    std::string Address;
    std::string_view Message;
  } cases[] = {
      {"", "Invalid query line"},
      {"nobody", "Invalid query line"},
      // 254 bytes is the longest address checked; one more is refused before the lookup.
      {"u@" + std::string(247, 'a') + ".test", "DNS Lookup failed (MX)"},
      {"u@" + std::string(248, 'a') + ".test", "Address too long"},
      {std::string(300, '@'), "Address too long"},
      {"a@b@provider.test", "Invalid query line"},
      {"user@", "DNS Lookup failed (MX)"},
      {"@", "DNS Lookup failed (MX)"},
      {"user@provider.test ", "DNS Lookup failed (MX)"},
      {"user@b\xC3\xBC"
       "cher.test",
       "DNS Lookup failed (MX)"},
      {"user@missing.test", "DNS Lookup failed (MX)"},
      {"user@nomx.test", "DNS Lookup failed (MX)"},
      {"user@backup.test", "Not a Quenmark MX"},
      {"user@case.test", "Not a Quenmark MX"},
      {"user@bare.test", "Not a Quenmark MX"},
      {"user@null.test", "Not a Quenmark MX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Address);
    http::ReplyWriter w;
    EXPECT_FALSE(check(w, c.Address).has_value());
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
    const auto* type = http::findHeader(w.headers(), "Content-Type");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(*type, "text/plain; charset=utf-8");
    const auto records = log_.receiveAll();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].starts_with("<3>")) << records[0];
    const std::string line =
        "192.0.2.7:4242 GET autoconfig.example "
        "/mail/config-v1.1.xml?emailaddress=x 404 " +
        std::string(c.Message) + "\n";
    EXPECT_TRUE(records[0].ends_with(line)) << records[0];
  }
}

// Suffixes given at start-up replace the built-in pair: the refusal keeps its text.
TEST_F(DomainCheck, GivenSuffixesReplaceTheBuiltInPair) {
  suffixes_ = {".mx.other.test."};
  http::ReplyWriter accepted;
  EXPECT_EQ(check(accepted, "user@other.test"), "user@other.test");
  EXPECT_TRUE(log_.receiveAll().empty());
  for (const std::string address : {"user@provider.test", "user@relay.test"}) {
    SCOPED_TRACE(address);
    http::ReplyWriter w;
    EXPECT_FALSE(check(w, address).has_value());
    EXPECT_EQ(w.status(), 404);
    const auto records = log_.receiveAll();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].ends_with(" 404 Not a Quenmark MX\n")) << records[0];
  }
}

}  // namespace
}  // namespace tolvane
