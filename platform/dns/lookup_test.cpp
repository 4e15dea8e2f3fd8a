#include "platform/dns/lookup.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/base/testing/run_to_end.hpp"
#include "platform/base/testing/temp_dir.hpp"
#include "platform/dns/limits.hpp"
#include "platform/dns/testing/stub_server.hpp"

namespace tolvane::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::StubAnswer;
using testing::StubKind;
using testing::StubServer;
using Names = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// UDP sockets of the calling thread's network namespace whose peer is `peer`, written as in
// /proc/net/udp ("0100007F:0035" is 127.0.0.1:53).
int socketsTo(const std::string& peer, const char* protocol = "udp") {
  std::ifstream table(std::string("/proc/thread-self/net/") + protocol);
  std::string line;
  std::getline(table, line);  // the heading
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote;
    fields >> slot >> local >> remote;
    if (remote == peer) ++count;
  }
  return count;
}

class DnsLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(resolvConf_,
                       "search one.test two.test\noptions ndots:2\nnameserver 127.0.0.1\n");
    settings.ResolvConf = resolvConf_;
    settings.Servers = stub.address();
    settings.Timeout = 300ms;
    settings.Attempts = 2;
  }

  // Runs `body` on the io_context until it ends, rethrowing what it throws.
  void run(asio::awaitable<void> body) { fixtures::runToEnd(io, std::move(body), 30s); }

  MxLookup lookup(const std::string& name) {
    MxLookup result;
    run([&]() -> asio::awaitable<void> { result = co_await lookupMx(name, settings); }());
    return result;
  }

  // Looks up n0.test to n<count - 1>.test all at once, each with its own exchange in the stub's
  // table, and checks that every lookup got its own answer.
  void lookUpAllAtOnceAndExpectOwnAnswers(int count) {
    for (int i = 0; i < count; ++i) {
      stub.Table["n" + std::to_string(i) + ".test"] = {StubKind::records,
                                                       {{10, "mx" + std::to_string(i) + ".test."}}};
    }
    std::vector<MxLookup> results(static_cast<std::size_t>(count));
    run([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      int done = 0;
      asio::steady_timer allDone(executor, Clock::time_point::max());
      for (int i = 0; i < count; ++i) {
        asio::co_spawn(
            executor,
            [&, i]() -> asio::awaitable<void> {
              results[static_cast<std::size_t>(i)] =
                  co_await lookupMx("n" + std::to_string(i) + ".test.", settings);
              if (++done == count) allDone.cancel();
            },
            asio::detached);
      }
      co_await allDone.async_wait(asio::as_tuple(asio::use_awaitable));
    }());
    for (int i = 0; i < count; ++i) {
      const MxLookup& mx = results[static_cast<std::size_t>(i)];
      ASSERT_TRUE(mx) << i << ": " << describe(mx.Error);
      ASSERT_EQ(mx.Records.size(), 1u);
      EXPECT_EQ(mx.Records[0].Exchange, "mx" + std::to_string(i) + ".test.");
    }
    EXPECT_EQ(stub.Queries.size(), static_cast<std::size_t>(count));
  }

  asio::io_context io;
  StubServer stub{io};
  ResolverSettings settings;
  const fixtures::TempDir temp_{"resolv"};
  const std::string resolvConf_ = temp_.Path + "/resolv.conf";
};

TEST_F(DnsLookup, SearchListFollowsNdotsAndStopsAtTheFirstNameWithMx) {
  stub.Table["host.two.test"] = {StubKind::records, {{10, "mx.host.test."}}};
  stub.Table["a.b.c.one.test"] = {StubKind::records, {{10, "mx.abc.test."}}};
  stub.Table["abs.test"] = {StubKind::records, {{10, "mx.abs.test."}}};

  auto mx = lookup("host");  // fewer dots than ndots: search names first
  ASSERT_TRUE(mx) << describe(mx.Error);
  EXPECT_EQ(mx.Records.front().Exchange, "mx.host.test.");
  EXPECT_EQ(stub.Queries, (Names{"host.one.test", "host.two.test"}));

  stub.Queries.clear();
  mx = lookup("a.b.c");  // enough dots: the bare name first
  ASSERT_TRUE(mx);
  EXPECT_EQ(stub.Queries, (Names{"a.b.c", "a.b.c.one.test"}));

  stub.Queries.clear();
  mx = lookup("abs.test.");  // a final dot: that name alone
  ASSERT_TRUE(mx);
  EXPECT_EQ(stub.Queries, (Names{"abs.test"}));

  stub.Queries.clear();
  mx = lookup("nowhere");
  EXPECT_EQ(mx.Error, DnsError::notFound);
  EXPECT_TRUE(mx.Records.empty());
  EXPECT_EQ(stub.Queries, (Names{"nowhere.one.test", "nowhere.two.test", "nowhere"}));
}

TEST_F(DnsLookup, FailuresAndMissingMxMoveOnToTheNextName) {
  stub.Table["host.one.test"] = {StubKind::servfail, {}};
  stub.Table["host.two.test"] = {StubKind::refused, {}};
  stub.Table["host"] = {StubKind::records, {{5, "mx.host."}}};
  stub.Table["alias.one.test"] = {StubKind::cnameOnly, {}};
  stub.Table["alias.two.test"] = {StubKind::records, {}};  // NOERROR without records
  stub.Table["alias"] = {StubKind::records, {{5, "mx.alias."}}};

  auto mx = lookup("host");
  ASSERT_TRUE(mx) << describe(mx.Error);
  EXPECT_EQ(mx.Records.front().Exchange, "mx.host.");
  // An answer, even SERVFAIL, is not retried.
  EXPECT_EQ(stub.Queries, (Names{"host.one.test", "host.two.test", "host"}));

  mx = lookup("alias");
  ASSERT_TRUE(mx) << describe(mx.Error);
  EXPECT_EQ(mx.Records.front().Exchange, "mx.alias.");
}

TEST_F(DnsLookup, ErrorsOfTheLastName) {
  stub.Table["servfail.test"] = {StubKind::servfail, {}};
  stub.Table["refused.test"] = {StubKind::refused, {}};
  stub.Table["empty.test"] = {StubKind::records, {}};
  stub.Table["cname.test"] = {StubKind::cnameOnly, {}};
  const struct {
    const char* Name;
    DnsError Error;
  } cases[] = {
      {"servfail.test.", DnsError::serverFailure}, {"refused.test.", DnsError::refused},
      {"empty.test.", DnsError::noRecords},        {"cname.test.", DnsError::noRecords},
      {"missing.test.", DnsError::notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto mx = lookup(c.Name);
    EXPECT_EQ(mx.Error, c.Error);
    EXPECT_FALSE(mx);
  }
}

TEST_F(DnsLookup, InvalidNamesAreNotSent) {
  for (const char* name : {"", "bad name.test",
                           "b\xC3\xBC"
                           "cher.test",
                           "192.0.2.1", "x.onion"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(lookup(name).Error, DnsError::badName);
  }
  EXPECT_TRUE(stub.Queries.empty());
}

TEST_F(DnsLookup, ExchangeNamesKeepTheirCaseAndComeLowestPreferenceFirst) {
  stub.Table["mixed.test"] = {
      StubKind::records, {{20, "B.Example."}, {65535, "z.test."}, {10, "a.EXAMPLE."}, {0, "."}}};
  const auto mx = lookup("MiXeD.test.");
  ASSERT_TRUE(mx);
  EXPECT_EQ(stub.Queries, (Names{"MiXeD.test"}));
  ASSERT_EQ(mx.Records.size(), 4u);
  EXPECT_EQ(mx.Records[0].Exchange, ".");
  EXPECT_EQ(mx.Records[1].Exchange, "a.EXAMPLE.");
  EXPECT_EQ(mx.Records[2].Exchange, "B.Example.");
  EXPECT_EQ(mx.Records[3].Exchange, "z.test.");
}

TEST_F(DnsLookup, EqualPreferencesAreShuffled) {
  stub.Table["pair.test"] = {StubKind::records,
                             {{10, "a.test."}, {10, "b.test."}, {20, "c.test."}}};
  std::set<std::string> first;
  for (int i = 0; i < 40 && first.size() < 2; ++i) {
    const auto mx = lookup("pair.test.");
    ASSERT_TRUE(mx);
    EXPECT_EQ(mx.Records.back().Exchange, "c.test.");
    first.insert(std::string(mx.Records.front().Exchange));
  }
  EXPECT_EQ(first, (std::set<std::string>{"a.test.", "b.test."}));
}

TEST_F(DnsLookup, SilentServersCostTimeoutTimesAttemptsTimesServers) {
  StubServer second{io};
  stub.Table["dead.test"] = {StubKind::silence, {}};
  second.Table["dead.test"] = {StubKind::silence, {}};
  settings.Servers = stub.address() + "," + second.address();
  settings.Timeout = 250ms;
  settings.Attempts = 2;

  const auto start = Clock::now();
  const auto mx = lookup("dead.test.");
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(mx.Error, DnsError::timedOut);
  EXPECT_EQ(stub.Queries.size(), 2u);
  EXPECT_EQ(second.Queries.size(), 2u);
  // 250 ms x 2 attempts x 2 servers; the library's own doubling would take 1.5 s.
  EXPECT_GE(elapsed, 950ms);
  EXPECT_LT(elapsed, 1400ms);
}

TEST_F(DnsLookup, AHangingLookupHoldsUpNoOther) {
  stub.Table["slow.test"] = {StubKind::silence, {}};
  stub.Table["fast.test"] = {StubKind::records, {{1, "mx.fast.test."}}};
  settings.Attempts = 1;
  settings.Timeout = 600ms;

  std::vector<std::string> finished;
  MxLookup slow;
  MxLookup fast;
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          slow = co_await lookupMx("slow.test.", settings);
          finished.push_back("slow");
        },
        asio::detached);
    asio::steady_timer pause(executor, 50ms);
    co_await pause.async_wait(asio::use_awaitable);
    fast = co_await lookupMx("fast.test.", settings);
    finished.push_back("fast");
    asio::steady_timer rest(executor, 1s);
    co_await rest.async_wait(asio::use_awaitable);
  }());
  EXPECT_EQ(finished, (Names{"fast", "slow"}));
  EXPECT_TRUE(fast);
  EXPECT_EQ(slow.Error, DnsError::timedOut);
}

// One lookup whose outcome nobody waits for.
asio::awaitable<void> lookupAndForget(std::string name, ResolverSettings settings) {
  co_await lookupMx(name, settings);
}

TEST_F(DnsLookup, AThreadLetsGoOfItsChannelBeforeItsContextIsDestroyed) {
  stub.Table["hang.test"] = {StubKind::silence, {}};
  // As the main thread after serving ends for good: its context is destroyed while a lookup is
  // pending and the thread lives on. The sanitizers see any use of the context afterwards.
  std::thread serving([this] {
    auto context = std::make_unique<asio::io_context>();
    asio::co_spawn(*context, lookupAndForget("hang.test.", settings), asio::detached);
    context->run_for(50ms);
    releaseThreadChannel();
    context.reset();
  });
  serving.join();
}

TEST_F(DnsLookup, ConfigurationChangesApplyWhileOldQueriesFinish) {
  settings.ConfigCheckInterval = 0ms;
  stub.Table["late.test"] = {StubKind::records, {{1, "mx.late.test."}}, 150ms};
  stub.Table["host.two.test"] = {StubKind::records, {{1, "mx.two.test."}}};
  stub.Table["host.three.test"] = {StubKind::records, {{1, "mx.three.test."}}};

  MxLookup late;
  MxLookup before;
  MxLookup after;
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    bool lateDone = false;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          late = co_await lookupMx("late.test.", settings);
          lateDone = true;
        },
        asio::detached);
    before = co_await lookupMx("host", settings);
    testing::writeFile(resolvConf_, "search three.test\nnameserver 127.0.0.1\n");
    after = co_await lookupMx("host", settings);
    EXPECT_FALSE(lateDone);  // still on the replaced channel
    while (!lateDone) {
      asio::steady_timer tick(executor, 20ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
  }());
  ASSERT_TRUE(before);
  EXPECT_EQ(before.Records.front().Exchange, "mx.two.test.");
  ASSERT_TRUE(after);
  EXPECT_EQ(after.Records.front().Exchange, "mx.three.test.");
  ASSERT_TRUE(late) << describe(late.Error);
  EXPECT_EQ(late.Records.front().Exchange, "mx.late.test.");
}

TEST_F(DnsLookup, ATruncatedReplyIsAskedAgainOverTcp) {
  std::vector<MxRecord> many;
  for (std::uint16_t i = 0; i < 40; ++i) {
    many.push_back(
        {static_cast<std::uint16_t>(100 - i), "exchanger-" + std::to_string(i) + ".big.test."});
  }
  stub.Table["big.test"] = {StubKind::records, many, 0ms, true};
  const auto mx = lookup("big.test.");
  ASSERT_TRUE(mx) << describe(mx.Error) << " udp+tcp queries " << stub.Queries.size() << " tcp "
                  << stub.TcpQueries;
  EXPECT_EQ(stub.TcpQueries, 1);
  ASSERT_EQ(mx.Records.size(), 40u);
  EXPECT_EQ(mx.Records.front().Exchange, "exchanger-39.big.test.");
}

// The stub's address as /proc/net/udp and /proc/net/tcp write a peer.
std::string procPeer(const StubServer& stub) {
  char peer[16];
  std::snprintf(peer, sizeof peer, "0100007F:%04X", stub.Socket.local_endpoint().port());
  return peer;
}

TEST_F(DnsLookup, EveryTruncatedReplyGetsItsTcpAnswer) {
  // The stub closes each TCP connection after its answer, as servers may do with idle ones; one
  // attempt, so a query sent over a dead connection would fail the lookup.
  std::vector<MxRecord> many;
  for (std::uint16_t i = 0; i < 40; ++i) {
    many.push_back({i, "exchanger-" + std::to_string(i) + ".big.test."});
  }
  stub.Table["big.test"] = {StubKind::records, many, 0ms, true};
  stub.Table["abs.test"] = {StubKind::records, {{10, "mx.abs.test."}}};
  settings.Attempts = 1;
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    auto mx = lookup("big.test.");
    ASSERT_TRUE(mx) << describe(mx.Error);
    EXPECT_EQ(mx.Records.size(), 40u);
    EXPECT_EQ(stub.TcpQueries, i);
    mx = lookup("abs.test.");
    ASSERT_TRUE(mx) << describe(mx.Error);
  }
  // Queries over UDP offer EDNS0; truncation kept the UDP socket and left no TCP one open.
  EXPECT_EQ(stub.UdpQueriesWithEdns, 6);
  EXPECT_EQ(stub.UdpClientPorts.size(), 1u);
  EXPECT_EQ(socketsTo(procPeer(stub), "udp"), 1);
  EXPECT_EQ(socketsTo(procPeer(stub), "tcp"), 0);
}

// An off-path forger must guess the source port too: it changes after a bounded number of
// queries, whether the thread has idle moments (sockets reopened in place) or never has one.
TEST_F(DnsLookup, SourcePortsChange) {
  stub.Table["abs.test"] = {StubKind::records, {{10, "mx.abs.test."}}};
  for (std::size_t i = 0; i < 2 * limits::kQueriesPerSocket + 1; ++i) {
    ASSERT_TRUE(lookup("abs.test."));
  }
  EXPECT_EQ(stub.UdpClientPorts.size(), 3u);
  EXPECT_EQ(socketsTo(procPeer(stub)), 1);

  StubServer busy{io};
  busy.Table["slow.test"] = {StubKind::records, {{10, "mx.slow.test."}}, 100ms};
  settings.Servers = busy.address();
  // No query may time out while hundreds wait on the stub (a slow sanitized run on a loaded
  // machine): the library's retry would open a socket of its own and blur the count.
  settings.Timeout = 10s;
  constexpr int kLookups = 5 * static_cast<int>(limits::kQueriesPerSocket);
  int answered = 0;
  std::size_t mostSockets = 0;
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < kLookups; ++i) {
      asio::co_spawn(
          executor,
          [&]() -> asio::awaitable<void> {
            if (co_await lookupMx("slow.test.", settings)) ++answered;
            mostSockets =
                std::max(mostSockets, static_cast<std::size_t>(socketsTo(procPeer(busy))));
          },
          asio::detached);
    }
    // Until every lookup is answered, however slow the machine.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (answered < kLookups && std::chrono::steady_clock::now() < deadline) {
      asio::steady_timer wait(executor, 50ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_EQ(answered, kLookups);
  // Never idle, a thread replaces its channel, keeping at most the one before while it drains.
  EXPECT_GE(busy.UdpClientPorts.size(), 2u);
  EXPECT_LE(mostSockets, 2u);
}

// However many channels a thread holds (here one per configuration, each waiting on a silent
// server), their sockets stay within the bound; a query that would need another fails at once.
TEST_F(DnsLookup, SocketsStayWithinTheirBound) {
  stub.Table["hang.test"] = {StubKind::silence, {}};
  settings.Timeout = 1s;
  settings.Attempts = 1;
  constexpr int kChannels = static_cast<int>(limits::kSockets) + 8;
  std::vector<MxLookup> results(kChannels);
  int mostSockets = 0;
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < kChannels; ++i) {
      ResolverSettings changed = settings;
      changed.ConfigCheckInterval = std::chrono::milliseconds(1000 + i);  // a channel each
      asio::co_spawn(
          executor,
          [&, changed, i]() -> asio::awaitable<void> {
            results[static_cast<std::size_t>(i)] = co_await lookupMx("hang.test.", changed);
          },
          asio::detached);
      asio::steady_timer pause(executor, 2ms);
      co_await pause.async_wait(asio::use_awaitable);
      mostSockets = std::max(mostSockets, socketsTo(procPeer(stub)));
    }
    asio::steady_timer rest(executor, 1500ms);
    co_await rest.async_wait(asio::use_awaitable);
  }());
  EXPECT_LE(mostSockets, static_cast<int>(limits::kSockets));
  EXPECT_EQ(results.front().Error, DnsError::timedOut);
  EXPECT_EQ(results.back().Error, DnsError::unreachable) << describe(results.back().Error);
}

TEST_F(DnsLookup, OneSocketServesConsecutiveLookups) {
  stub.Table["abs.test"] = {StubKind::records, {{10, "mx.abs.test."}}};
  stub.Table["host.two.test"] = {StubKind::records, {{10, "mx.host.test."}}};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(lookup("abs.test."));
    ASSERT_TRUE(lookup("host"));  // two queries in one lookup
  }
  EXPECT_EQ(stub.Queries.size(), 30u);
  EXPECT_EQ(stub.UdpClientPorts.size(), 1u);
  EXPECT_EQ(socketsTo(procPeer(stub)), 1);
}

TEST_F(DnsLookup, ManyLookupsAtOnceEachGetTheirOwnAnswer) {
  // Replies pile up in the socket while earlier ones are handled: none may be lost or mixed up.
  lookUpAllAtOnceAndExpectOwnAnswers(64);
  EXPECT_EQ(stub.UdpClientPorts.size(), 1u);
  // An off-path forger must guess each query's id as well as the port: ids drawn at random, so
  // 64 of them hardly ever repeat (a fixed one always does).
  const std::set<std::uint16_t> ids(stub.QueryIds.begin(), stub.QueryIds.end());
  EXPECT_GE(ids.size(), stub.QueryIds.size() - 4);
}

TEST_F(DnsLookup, AnswersReadManyAtOnceEachReachTheirLookupFromTheirServer) {
  // The answers are held back so that they arrive together, more than one read takes, each right
  // after a forged one from another port: every lookup gets its own, none the forger's.
  constexpr int kLookups = 3 * static_cast<int>(limits::kAnswersPerRead) + 1;
  stub.ForgedExchange = "forged.test.";
  stub.HoldUntil = kLookups;
  lookUpAllAtOnceAndExpectOwnAnswers(kLookups);
}

TEST_F(DnsLookup, APortWithoutAServerFailsAtOnce) {
  // The refusal comes back as an error on the socket, not as a reply: it ends the lookup long
  // before the time-out.
  asio::ip::udp::socket closed(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  settings.Servers = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  settings.Timeout = 5s;
  settings.Attempts = 1;
  const auto start = Clock::now();
  const MxLookup mx = lookup("abs.test.");
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(mx.Error, DnsError::unreachable) << describe(mx.Error);
}

// resolv.conf names servers without a port, so this test has port 53 on two loopback addresses of
// a network namespace of its own (root only).
TEST_F(DnsLookup, ANameServerChangeIsSeenByTheNextLookupAndTheOldSocketCloses) {
  std::string skipped;
  // A thread of its own: a network namespace belongs to the thread that enters it.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = "no network namespace of our own (not root?)";
      return;
    }
    const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    loopback.ifr_flags = IFF_UP;
    ASSERT_EQ(::ioctl(control, SIOCSIFFLAGS, &loopback), 0);
    ::close(control);

    asio::io_context context;
    StubServer first{context, "127.0.0.2", 53};
    StubServer second{context, "127.0.0.3", 53};
    first.Table["abs.test"] = {StubKind::records, {{10, "mx.first.test."}}};
    second.Table["abs.test"] = {StubKind::records, {{10, "mx.second.test."}}};
    ResolverSettings own;
    own.ResolvConf = resolvConf_;
    own.ConfigCheckInterval = 0ms;
    const auto lookupHere = [&] {
      MxLookup result;
      asio::co_spawn(
          context, [&]() -> asio::awaitable<void> { result = co_await lookupMx("abs.test.", own); },
          [&](std::exception_ptr) { context.stop(); });
      context.restart();
      context.run_for(10s);
      return result;
    };

    testing::writeFile(resolvConf_, "nameserver 127.0.0.2\n");
    auto mx = lookupHere();
    ASSERT_TRUE(mx) << describe(mx.Error);
    EXPECT_EQ(mx.Records.front().Exchange, "mx.first.test.");
    EXPECT_EQ(socketsTo("0200007F:0035"), 1);

    testing::writeFile(resolvConf_, "nameserver 127.0.0.3\n");
    mx = lookupHere();
    ASSERT_TRUE(mx) << describe(mx.Error);
    EXPECT_EQ(mx.Records.front().Exchange, "mx.second.test.");
    EXPECT_EQ(first.Queries.size(), 1u);
    EXPECT_EQ(socketsTo("0200007F:0035"), 0);
  }).join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST_F(DnsLookup, AnIoContextThatGoesAwayWithALookupPendingLeavesTheNextLookupWorking) {
  stub.Table["abs.test"] = {StubKind::records, {{10, "mx.abs.test."}}};
  ASSERT_TRUE(lookup("abs.test."));  // the thread's channel now has a socket, kept between lookups
  {
    asio::io_context other;
    bool ended = false;
    asio::co_spawn(
        other,
        [&]() -> asio::awaitable<void> {
          co_await lookupMx("abs.test.", settings);  // the stub is not run: no answer
          ended = true;
        },
        asio::detached);
    other.run_for(50ms);
    EXPECT_FALSE(ended);
  }
  const auto mx = lookup("abs.test.");
  ASSERT_TRUE(mx) << describe(mx.Error);
  EXPECT_EQ(mx.Records.front().Exchange, "mx.abs.test.");
}

TEST_F(DnsLookup, AMissingConfigurationFileStillResolves) {
  stub.Table["abs.test"] = {StubKind::records, {{10, "mx.abs.test."}}};
  settings.ResolvConf = resolvConf_ + ".missing";
  const auto mx = lookup("abs.test.");
  ASSERT_TRUE(mx) << describe(mx.Error);
  EXPECT_EQ(mx.Records.front().Exchange, "mx.abs.test.");
}

}  // namespace
}  // namespace tolvane::dns
