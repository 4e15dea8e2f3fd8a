#include "platform/dns/lookup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <sstream>

#include "platform/dns/host_name.hpp"
#include "platform/dns/internal/ares_bridge.hpp"
#include "platform/dns/internal/resolver_config.hpp"
#include "platform/dns/limits.hpp"

namespace tolvane::dns {

namespace asio = boost::asio;

namespace {

// Where queries go when the configuration names no server, as the system resolver does it.
constexpr const char* kDefaultServers = "127.0.0.1:53,[::1]:53";

// Identity of the configuration file's contents as far as stat tells.
struct FileStamp {
  bool Exists = false;
  dev_t Device = 0;
  ino_t Inode = 0;
  off_t Size = 0;
  std::int64_t ModifiedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path`; a missing file has the empty stamp.
FileStamp stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The whole file, or "" when it cannot be read.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One channel and the configuration it was built from. Lookups hold it while they run: a
// replaced one, and its sockets, go as soon as its last lookup ends.
struct Resolver {
  std::shared_ptr<Channel> Bridge;
  // For replies that came truncated over UDP; opened at the first one.
  std::shared_ptr<Channel> Tcp;
  std::string Servers;  // what both channels were given
  std::chrono::milliseconds Timeout{0};
  ResolverSettings Settings;
  FileStamp Stamp;
  std::chrono::steady_clock::time_point NextCheck;
  std::vector<std::string> Domains;
  int Ndots = 1;
  int Attempts = kDefaultAttempts;
};

// A fresh resolver for `settings`; nullptr when the library cannot set one up.
std::shared_ptr<Resolver> buildResolver(const ResolverSettings& settings, const FileStamp& stamp) {
  const ResolverOptions fileOptions = parseResolverOptions(readFile(settings.ResolvConf));
  const auto timeout = std::clamp(settings.Timeout.value_or(fileOptions.Timeout),
                                  std::chrono::milliseconds(1), kMaxTimeout);
  std::string servers = settings.Servers;
  if (servers.empty() && fileOptions.NameServers == 0) servers = kDefaultServers;
  OpenedChannel opened = openChannel(settings.ResolvConf, servers, timeout, Transport::udp);
  if (!opened.Bridge) return nullptr;

  auto resolver = std::make_shared<Resolver>();
  resolver->Bridge = std::move(opened.Bridge);
  resolver->Servers = std::move(servers);
  resolver->Timeout = timeout;
  resolver->Settings = settings;
  resolver->Stamp = stamp;
  resolver->NextCheck = std::chrono::steady_clock::now() + settings.ConfigCheckInterval;
  resolver->Domains = std::move(opened.Domains);
  resolver->Ndots = opened.Ndots;
  resolver->Attempts =
      std::clamp(settings.Attempts.value_or(fileOptions.Attempts), 1, kMaxAttempts);
  return resolver;
}

// The calling thread's resolver: per thread, because a channel serves the one io_context its
// thread runs, and so no lock is needed. At thread exit it lets go of its descriptors and timer
// while the thread's io_context still exists (callbacks still queued there may keep the channel
// itself).
struct ThreadResolver {
  std::shared_ptr<Resolver> Current;
  // The one replaced only to get new ports, while its last lookups finish.
  std::weak_ptr<Resolver> Retired;
  ~ThreadResolver() { releaseThreadChannel(); }
};
thread_local ThreadResolver threadResolver;

// Whether the resolver's UDP sockets served so many queries without a pause in which to reopen
// them (see queryOnce) that the resolver is replaced, unless the one replaced before is still
// busy: at most two per thread for that.
bool portsOverdue(const Resolver& resolver) {
  return queriesOnSockets(*resolver.Bridge) >= 2 * limits::kQueriesPerSocket &&
         threadResolver.Retired.expired();
}

// The calling thread's resolver, rebuilt when the settings or the configuration file changed.
std::shared_ptr<Resolver> resolverFor(const ResolverSettings& settings) {
  std::shared_ptr<Resolver>& current = threadResolver.Current;
  const auto now = std::chrono::steady_clock::now();
  if (current && current->Settings == settings) {
    if (portsOverdue(*current)) {
      if (auto fresh = buildResolver(settings, current->Stamp)) {
        threadResolver.Retired = current;
        current = fresh;
      }
      return current;
    }
    if (now < current->NextCheck) return current;
    current->NextCheck = now + settings.ConfigCheckInterval;
    if (stampOf(settings.ResolvConf) == current->Stamp) return current;
  }
  auto fresh = buildResolver(settings, stampOf(settings.ResolvConf));
  if (fresh) current = fresh;
  return fresh;
}

// The resolver's TCP channel, opened at its first use; null when the library cannot set it up.
std::shared_ptr<Channel> tcpChannel(Resolver& resolver) {
  if (!resolver.Tcp) {
    resolver.Tcp = openChannel(resolver.Settings.ResolvConf, resolver.Servers, resolver.Timeout,
                               Transport::tcp)
                       .Bridge;
  }
  return resolver.Tcp;
}

// The query for `name` again over TCP, after a reply truncated over UDP.
asio::awaitable<Answer> queryOverTcp(Resolver& resolver, const std::string& name) {
  auto tcp = tcpChannel(resolver);
  if (!tcp) co_return Answer{DnsError::resolverFailure, {}, false};
  co_return co_await queryOnce(std::move(tcp), name);
}

// The outcome of one name: records, or the reason there are none.
MxLookup readAnswer(Answer& answer) {
  if (answer.Error != DnsError::none) return {{}, answer.Error};
  if (!answer.Records) return {{}, DnsError::malformedReply};
  if (answer.Records->empty()) return {{}, DnsError::noRecords};
  return {std::move(*answer.Records), DnsError::none};
}

// The calling thread's generator for shuffling equal preferences; per thread, so no lock.
std::minstd_rand& shuffleGenerator() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return generator;
}

}  // namespace

void releaseThreadChannel() {
  for (const auto& resolver : {threadResolver.Current, threadResolver.Retired.lock()}) {
    if (!resolver) continue;
    detach(*resolver->Bridge);
    if (resolver->Tcp) detach(*resolver->Tcp);
  }
  threadResolver.Current.reset();
  threadResolver.Retired.reset();
}

asio::awaitable<MxLookup> lookupMx(std::string_view domain, const ResolverSettings& settings) {
  const std::string name(domain);
  if (!isValidHostName(name)) co_return MxLookup{{}, DnsError::badName};
  const auto resolver = resolverFor(settings);
  if (!resolver) co_return MxLookup{{}, DnsError::resolverFailure};

  MxLookup result{{}, DnsError::notFound};
  // Without a search list the name is the only one to ask, whatever its dots: no list to build.
  std::vector<std::string> searched;
  if (!resolver->Domains.empty()) searched = searchNames(name, resolver->Domains, resolver->Ndots);
  const std::span<const std::string> candidates =
      resolver->Domains.empty() ? std::span<const std::string>(&name, 1) : searched;
  for (const auto& candidate : candidates) {
    for (int attempt = 0; attempt < resolver->Attempts; ++attempt) {
      // Over UDP first, awaited here rather than in a coroutine of its own (a frame less per
      // lookup); a truncated reply is asked for again over TCP.
      QueryInFlight sent =
          sendQuery(resolver->Bridge, candidate, co_await asio::this_coro::executor);
      if (!answered(sent)) co_await waitForAnswer(sent);
      Answer answer = takeAnswer(sent);
      if (answer.Truncated) answer = co_await queryOverTcp(*resolver, candidate);
      result = readAnswer(answer);
      // Only a round in which no server answered at all is worth repeating.
      if (result.Error != DnsError::timedOut && result.Error != DnsError::unreachable) break;
    }
    if (result) {
      orderByPreference(result.Records, shuffleGenerator());
      co_return result;
    }
  }
  co_return result;
}

}  // namespace tolvane::dns
