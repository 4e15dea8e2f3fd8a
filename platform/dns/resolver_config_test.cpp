/*
 * Runs parseResolverOptions over a table of texts and compares all three fields, with defaults
 * expected where a text sets nothing.
 */
#include "platform/dns/internal/resolver_config.hpp"

#include <gtest/gtest.h>

namespace tolvane::dns {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(DnsResolverOptions, ReadsTimeoutAttemptsAndServers) {
  // "# nameserver" counts no server because its first word is "#", which matches no keyword.
  // "timeout:x" and "attempts:-1" stop before any digit, so their 0 is raised to 1, as a written 0
  // is. The "\r" after "rotate" must count as blank.
  const struct {
    const char* Text;
    milliseconds Timeout;
    int Attempts;
    int Servers;
  } cases[] = {
      {"", kDefaultTimeout, kDefaultAttempts, 0},
      {"nameserver 10.0.0.1\nnameserver ::1\n", kDefaultTimeout, kDefaultAttempts, 2},
      {"# nameserver 10.0.0.1\nnameserver\n", kDefaultTimeout, kDefaultAttempts, 0},
      {"options ndots:2 timeout:1 attempts:3\n", seconds(1), 3, 0},
      {"options timeout:1\noptions timeout:2\n", seconds(2), kDefaultAttempts, 0},
      {"  options\ttimeout:3 rotate\r\n", seconds(3), kDefaultAttempts, 0},
      {"options timeout:0 attempts:0\n", seconds(1), 1, 0},
      {"options timeout:99999999999999 attempts:99\n", kMaxTimeout, kMaxAttempts, 0},
      {"options timeout:x attempts:-1\n", seconds(1), 1, 0},
      {"search example.com\nnameserver 127.0.0.1", kDefaultTimeout, kDefaultAttempts, 1},
  };
  for (const auto& c : cases) {
    // All rows share one loop, so a failure shows the text it came from.
    SCOPED_TRACE(c.Text);
    const auto options = parseResolverOptions(c.Text);
    EXPECT_EQ(options.Timeout, c.Timeout);
    EXPECT_EQ(options.Attempts, c.Attempts);
    EXPECT_EQ(options.NameServers, c.Servers);
  }
}

}  // namespace
}  // namespace tolvane::dns
