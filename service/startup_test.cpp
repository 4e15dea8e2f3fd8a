/*
 * Takes start-up from the words of a command line to the value it settles on, or to exit status 2,
 * and compares what it writes on standard error. The settling tests read the options first and
 * hand the result to one settling function, with one stream for both steps. The runService cases
 * all end in a refusal, so none of them stays behind serving. Two things outlast a single test:
 * the flag set by the listening callback, which its test resets first, and the process's open-file
 * limit, which the last test changes.
 */
#include "service/startup.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "domaincheck/suffixes.hpp"
#include "platform/base/testing/temp_dir.hpp"
#include "platform/http/server.hpp"

namespace tolvane {
namespace {

// The whole usage text for a program called "./tolvane", the name SettleTest::settle puts first.
// The heading follows that name, so a run as "tolvane" prints "Usage of tolvane:". Changed wording
// or order of the options has to be repeated here.
const std::string kUsage =
    "Usage of ./tolvane:\n"
    "  -template_dir string\n"
    "    \tTemplate directory (default \"/usr/share/tolvane/templates/\")\n"
    "  -mx_suffix string\n"
    "    \tAccepted MX host suffix, starting and ending with \".\"; repeatable; replaces the "
    "built-in ones\n"
    "  -sign_cert string\n"
    "    \tPEM file: the certificate that signs iOS profiles, then its chain\n"
    "  -sign_key string\n"
    "    \tPEM file: the private key of -sign_cert (RSA or EC, without a passphrase)\n"
    "  -domain_lookups\n"
    "    \tServe account configuration asked for without an address, for the domain the Host "
    "names\n"
    "  -ops_listen string\n"
    "    \tOperations port (/livez, /readyz, /metrics, /tls-ask) as ADDR:PORT or :PORT; off when "
    "empty\n"
    "  -drain_delay string\n"
    "    \tHow long a stop signal leaves the port serving before the stop, as 2s or 500ms "
    "(default \"0\")\n"
    "  -trusted_proxy string\n"
    "    \tCIDR of a proxy whose X-Forwarded-For names the client in the log; repeatable\n";

TEST(OpsOptions, ListenAddressesAndDurationsAreReadStrictly) {
  // The host comes back without its brackets: "[::1]:0" gives "::1" and port 0. Without brackets
  // "::1:9090" is refused, and so is "9090", which has no colon to mark it as a port. 65536 is one
  // more than 16 bits can hold.
  struct {
    std::string_view In;
    std::optional<std::pair<std::string, int>> Want;
  } listen[] = {
      {":9090", std::pair{"", 9090}},   {"127.0.0.1:9090", std::pair{"127.0.0.1", 9090}},
      {"[::1]:0", std::pair{"::1", 0}}, {"9090", std::nullopt},
      {"::1:9090", std::nullopt},       {"localhost:9090", std::nullopt},
      {":65536", std::nullopt},         {":", std::nullopt},
      {":90x", std::nullopt},
  };
  for (const auto& c : listen) {
    SCOPED_TRACE(c.In);
    const auto got = parseListenAddress(c.In);
    // Stops at the first disagreement, so Want is dereferenced below only when it holds a value.
    ASSERT_EQ(got.has_value(), c.Want.has_value());
    if (got) {
      // The port is widened to int so that both pairs have the same type.
      EXPECT_EQ(std::pair(got->Host, int{got->Port}), *c.Want);
    }
  }
  // An empty WantMs means refusal. The upper bound is inclusive: "3600s" gives 3600000 ms, while
  // "3601s" is refused. "0" needs no unit but "2" does, and the long row of nines must be refused
  // rather than wrap round to a small number.
  struct {
    std::string_view In;
    std::optional<long> WantMs;
  } durations[] = {
      {"0", 0},      {"2s", 2000}, {"500ms", 500}, {"3600s", 3600000},
      {"3601s", {}}, {"0s", 0},    {"2", {}},      {"1.5s", {}},
      {"-1s", {}},   {"2m", {}},   {"", {}},       {"99999999999999999999s", {}},
  };
  for (const auto& c : durations) {
    SCOPED_TRACE(c.In);
    const auto got = parseDuration(c.In);
    ASSERT_EQ(got.has_value(), c.WantMs.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.WantMs);
    }
  }
}

// GoogleTest builds a new fixture for each test, so each one starts with its own directory and an
// empty err_.
class SettleTest : public ::testing::Test {
 protected:
  // The unnamed stream closes at the end of the statement, so the file is complete before the test
  // body runs.
  void SetUp() override { std::ofstream(dir_ + "/file") << "x"; }
  // The directory goes with temp_, once it may be entered again.
  void TearDown() override { ::chmod((dir_ + "/locked").c_str(), 0700); }
  // Reads "./tolvane" + args and settles the template directory; keeps standard error in err_.
  Settled settle(std::vector<std::string_view> args) {
    args.insert(args.begin(), "./tolvane");
    std::ostringstream err;
    ReadCommandLine read = readCommandLine(args, err);
    // A status from the reader is passed on as it is, so callers see one kind of result whichever
    // step stopped. The directory is settled only after a good read, because std::get throws when
    // the variant holds the other type.
    Settled settled = std::holds_alternative<int>(read)
                          ? Settled{std::get<int>(read)}
                          : settleTemplateDir(std::get<CommandLine>(read), err);
    // Replaced on every call, so err_ tells about the latest run only.
    err_ = err.str();
    return settled;
  }

  struct StopCase {
    std::vector<std::string_view> Args;
    std::string Want;  // standard error, whole
  };
  // Each command line ends start-up with exit status 2 and exactly `Want` on standard error.
  void expectStops(std::span<const StopCase> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Want);
      Settled settled = settle(c.Args);
      // A failed ASSERT leaves this helper, not the calling test: the remaining cases are skipped
      // and the caller carries on.
      ASSERT_TRUE(std::holds_alternative<int>(settled));
      EXPECT_EQ(std::get<int>(settled), 2);
      EXPECT_EQ(err_, c.Want);
    }
  }

  const fixtures::TempDir temp_{"start"};
  // Must stay declared after temp_: members are initialised in the order of declaration, and this
  // one reads temp_.Path.
  const std::string dir_ = temp_.Path;
  std::string err_;
};

// Each result ends in a slash, added when it is absent and not doubled when it is there. An empty
// value becomes "/", and when the option is repeated the last one counts, so "/nope/" has no
// effect.
TEST_F(SettleTest, ExistingOrUncheckablePathsGoOn) {
  // The three bytes at the end are U+3000, the ideographic space, in UTF-8, so trimming has to
  // cover more than ASCII blanks. These strings are named variables because Args holds only views
  // of them.
  std::string padded = " \t" + dir_ + "\xE3\x80\x80";
  std::string file = dir_ + "/file";
  std::string underFile = dir_ + "/file/sub/";
  std::string joined = "--template_dir=" + dir_ + "/";
  struct {
    std::vector<std::string_view> Args;
    std::string Want;
  } cases[] = {
      {{"-template_dir", padded}, dir_ + "/"},
      {{joined}, dir_ + "/"},
      {{"-template_dir="}, "/"},
      {{"-template_dir", "/nope/", "-template_dir", dir_}, dir_ + "/"},
      // A plain file, and a path through one, are not checked further.
      {{"-template_dir", file}, file + "/"},
      {{"-template_dir", underFile}, underFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Want);
    Settled settled = settle(c.Args);
    ASSERT_TRUE(std::holds_alternative<std::string>(settled)) << err_;
    EXPECT_EQ(std::get<std::string>(settled), c.Want);
    EXPECT_EQ(err_, "");
  }
}

TEST_F(SettleTest, MissingDirectoryStops) {
  std::string missing = dir_ + "/missing";
  Settled settled = settle({"-template_dir", "  " + missing});
  ASSERT_TRUE(std::holds_alternative<int>(settled));
  EXPECT_EQ(std::get<int>(settled), 2);
  // The message quotes the normalised path: the leading blanks are gone and the slash is added.
  EXPECT_EQ(err_, "stat " + missing + "/: no such file or directory\n");
}

TEST_F(SettleTest, PermissionDeniedGoesOn) {
  if (::geteuid() == 0) GTEST_SKIP() << "root passes every permission check";
  std::string locked = dir_ + "/locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((locked + "/inner").c_str(), 0700), 0);
  // The inner directory has to be made before this, while its parent can still be entered. With
  // mode 0 a lookup inside fails for lack of permission, which says nothing about whether the
  // directory exists, so start-up has to go on.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  Settled settled = settle({"-template_dir", locked + "/inner"});
  ASSERT_TRUE(std::holds_alternative<std::string>(settled)) << err_;
  EXPECT_EQ(std::get<std::string>(settled), locked + "/inner/");
}

TEST_F(SettleTest, OptionErrorsAndHelpPrintUsageAndEndWithTwo) {
  // Help ends with the same status as an error, but with no line ahead of the usage. A known flag
  // is named with one dash even when two were typed, whereas a word with bad syntax is quoted as
  // given.
  const StopCase cases[] = {
      {{"-h"}, kUsage},
      {{"--help=1"}, kUsage},
      {{"-x"}, "flag provided but not defined: -x\n" + kUsage},
      {{"--template_dir"}, "flag needs an argument: -template_dir\n" + kUsage},
      {{"---template_dir"}, "bad flag syntax: ---template_dir\n" + kUsage},
      {{"-mx_suffix"}, "flag needs an argument: -mx_suffix\n" + kUsage},
  };
  expectStops(cases);
}

// A word that is not a flag, wherever it stands, stops start-up with one line and no usage: it
// would otherwise end the flags and leave the ones after it unread.
TEST_F(SettleTest, PositionalArgumentsStopWithOneLine) {
  // "/t" is taken as the value of -template_dir, so "mx_suffix" is the first stray word. After
  // "--" even "-mx_suffix" counts as positional, and so does a lone "-".
  const StopCase cases[] = {
      {{"-template_dir", "/t", "mx_suffix", "-mx_suffix", ".x.example."},
       "unexpected argument \"mx_suffix\": every setting is a flag (-h lists them)\n"},
      {{"stray"}, "unexpected argument \"stray\": every setting is a flag (-h lists them)\n"},
      {{"-template_dir=/", "--", "-mx_suffix"},
       "unexpected argument \"-mx_suffix\": every setting is a flag (-h lists them)\n"},
      {{"-", "-template_dir=/"},
       "unexpected argument \"-\": every setting is a flag (-h lists them)\n"},
  };
  expectStops(cases);
}

TEST(SettleMxSuffixes, GivenOnesReplaceTheBuiltInPairAndMalformedOnesStop) {
  using List = std::vector<std::string>;
  // Taken from the constant itself, so the test follows a change to the built-in list.
  const List builtIn(kAcceptedMxSuffixes.begin(), kAcceptedMxSuffixes.end());
  // The quotation mark at the start closes the refused value, which each row puts in front.
  const std::string refusal =
      "\" for flag -mx_suffix: a suffix starts and ends with \".\" and has two or more labels, "
      "none empty, of letters, digits, \"-\" and \"_\"\n";
  // One malformed suffix stops start-up even after a good one, and an empty value is refused
  // rather than read as "none given". A newline in a value is shown as \n, which keeps the message
  // on one line. ".net." fails for having a single label.
  const struct {
    std::vector<std::string_view> Args;
    std::optional<List> Want;  // nullopt: exit status 2
    std::string Err;
  } cases[] = {
      {{}, builtIn, ""},
      {{"-template_dir", "/x"}, builtIn, ""},
      {{"-mx_suffix", ".mx.example.net."}, List{".mx.example.net."}, ""},
      {{"--mx_suffix=.a.example.", "-template_dir=/", "-mx_suffix", ".b.example."},
       List{".a.example.", ".b.example."},
       ""},
      {{"-mx_suffix", "mx.example.net."},
       std::nullopt,
       "invalid value \"mx.example.net." + refusal},
      {{"-mx_suffix", ".a.example.", "-mx_suffix=.b.example"},
       std::nullopt,
       "invalid value \".b.example" + refusal},
      {{"-mx_suffix="}, std::nullopt, "invalid value \"" + refusal},
      {{"-mx_suffix", "."}, std::nullopt, "invalid value \"." + refusal},
      {{"-mx_suffix", ".a..b."}, std::nullopt, "invalid value \".a..b." + refusal},
      {{"-mx_suffix", ".a.\n"}, std::nullopt, "invalid value \".a.\\n" + refusal},
      {{"-mx_suffix", ".a\n.example."}, std::nullopt, "invalid value \".a\\n.example." + refusal},
      {{"-mx_suffix", ".net."}, std::nullopt, "invalid value \".net." + refusal},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> args = c.Args;
    args.insert(args.begin(), "tolvane");
    std::ostringstream err;
    ReadCommandLine read = readCommandLine(args, err);
    // The reader accepts malformed suffixes as plain text, so it must succeed in every row; the
    // refusal comes from settleMxSuffixes.
    ASSERT_TRUE(std::holds_alternative<CommandLine>(read)) << err.str();
    SettledSuffixes settled = settleMxSuffixes(std::get<CommandLine>(read), err);
    SCOPED_TRACE(testing::PrintToString(args));
    if (c.Want) {
      ASSERT_TRUE(std::holds_alternative<List>(settled)) << err.str();
      EXPECT_EQ(std::get<List>(settled), *c.Want);
    } else {
      ASSERT_TRUE(std::holds_alternative<int>(settled));
      EXPECT_EQ(std::get<int>(settled), 2);
    }
    EXPECT_EQ(err.str(), c.Err);
  }
}

TEST(RunService, MalformedSuffixStopsBeforeListening) {
  const std::string_view args[] = {"tolvane", "-template_dir=/", "-mx_suffix", "example.net"};
  std::ostringstream err;
  // If the suffix were accepted, runService would go on to serve until a signal, so a regression
  // shows as a hanging test.
  EXPECT_EQ(runService(args, err, 0), 2);
  EXPECT_EQ(err.str(),
            "invalid value \"example.net\" for flag -mx_suffix: a suffix starts and ends with "
            "\".\" and has two or more labels, none empty, of letters, digits, \"-\" and \"_\"\n");
}

TEST(RunService, MalformedOperationsOptionsStopBeforeListening) {
  const struct {
    std::vector<std::string_view> Args;
    std::string Err;
  } cases[] = {
      {{"-ops_listen", "localhost:9090"},
       "invalid value \"localhost:9090\" for flag -ops_listen: give ADDR:PORT or :PORT, ADDR an "
       "IP address\n"},
      {{"-drain_delay", "2"},
       "invalid value \"2\" for flag -drain_delay: give a duration such as 2s or 500ms, at most "
       "1h\n"},
      {{"-trusted_proxy", "10.0.0.0/8", "-trusted_proxy", "10.0.0.0/40"},
       "invalid value \"10.0.0.0/40\" for flag -trusted_proxy: give a network as ADDR/BITS or an "
       "address\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> args = c.Args;
    // The root directory exists, so the template check passes and the stop comes from the option
    // under test.
    args.insert(args.begin(), {"tolvane", "-template_dir=/"});
    SCOPED_TRACE(testing::PrintToString(args));
    std::ostringstream err;
    EXPECT_EQ(runService(args, err, 0), 2);
    EXPECT_EQ(err.str(), c.Err);
  }
}

TEST(RunService, OperationsPortInUseEndsWithTwo) {
  // Port 0 lets the system pick a free port, and `taken` holds it until the test ends.
  http::OpenedServer taken =
      http::openServer({.Port = 0, .Host = "127.0.0.1", .Routes = {}, .Threads = 1});
  ASSERT_TRUE(taken.Handle) << taken.Error;
  const std::string listen = "127.0.0.1:" + std::to_string(http::boundPort(*taken.Handle));
  const std::string_view args[] = {"tolvane", "-template_dir=/", "-ops_listen", listen};
  std::ostringstream err;
  // The main port is 0 here, so only the operations port can clash.
  EXPECT_EQ(runService(args, err, 0), 2);
  EXPECT_EQ(err.str(), "listen tcp " + listen + ": bind: address already in use\n");
}

// A global, because onListening is a plain function pointer and cannot carry state of its own.
bool listeningReported = false;
void reportListening() {
  listeningReported = true;
}

// The service manager must not hear "ready" from a start that could not bind.
TEST(RunService, PortInUseEndsWithTwoWithoutReportingReady) {
  http::OpenedServer taken = http::openServer({.Port = 0, .Routes = {}, .Threads = 1});
  ASSERT_TRUE(taken.Handle) << taken.Error;
  std::uint16_t port = http::boundPort(*taken.Handle);
  const std::string_view args[] = {"tolvane", "-template_dir=/"};
  std::ostringstream err;
  listeningReported = false;
  EXPECT_EQ(runService(args, err, port, reportListening), 2);
  EXPECT_EQ(err.str(), "listen tcp :" + std::to_string(port) + ": bind: address already in use\n");
  EXPECT_FALSE(listeningReported);
}

TEST(RunService, OptionErrorStopsBeforeListening) {
  const std::string_view args[] = {"tolvane", "-bogus"};
  std::ostringstream err;
  EXPECT_EQ(runService(args, err, 0), 2);
  // Only the beginning is compared; SettleTest checks the usage text in full.
  EXPECT_TRUE(err.str().starts_with("flag provided but not defined: -bogus\nUsage of tolvane:\n"));
}

TEST(RaiseOpenFileLimit, SoftLimitReachesHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // A soft limit cannot exceed the hard one, so 64 would be rejected below a hard limit of 64.
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64) GTEST_SKIP();
  rlimit lowered = before;
  // Only the soft limit goes down. A lowered hard limit could not be raised again without
  // privileges.
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  raiseOpenFileLimit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
}

}  // namespace
}  // namespace tolvane
