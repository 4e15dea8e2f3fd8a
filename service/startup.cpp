#include "service/startup.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <thread>

#include "documents/environment.hpp"
#include "documents/template_file.hpp"
#include "domaincheck/suffixes.hpp"
#include "domaincheck/validate_domain.hpp"
#include "platform/base/errno_text.hpp"
#include "platform/dns/lookup.hpp"
#include "platform/http/server.hpp"
#include "platform/options/options.hpp"
#include "requestlog/logger.hpp"
#include "service/limits.hpp"
#include "service/metrics.hpp"
#include "service/ops.hpp"
#include "service/routes.hpp"

namespace tolvane {
namespace {

// The options, as the usage text shows them; parse results come in this order.
constexpr options::Flag kFlags[] = {
    {"template_dir", "Template directory", kDefaultTemplateDir},
    {"mx_suffix",
     "Accepted MX host suffix, starting and ending with \".\"; repeatable; replaces the built-in "
     "ones",
     ""},
    {"sign_cert", "PEM file: the certificate that signs iOS profiles, then its chain", ""},
    {"sign_key", "PEM file: the private key of -sign_cert (RSA or EC, without a passphrase)", ""},
    {"domain_lookups",
     "Serve account configuration asked for without an address, for the domain the Host names", "",
     options::FlagKind::onOff},
    {"ops_listen",
     "Operations port (/livez, /readyz, /metrics, /tls-ask) as ADDR:PORT or :PORT; off when empty",
     ""},
    {"drain_delay",
     "How long a stop signal leaves the port serving before the stop, as 2s or 500ms", "0"},
    {"trusted_proxy",
     "CIDR of a proxy whose X-Forwarded-For names the client in the log; repeatable", ""},
};
enum FlagIndex : std::size_t {
  kTemplateDir,
  kMxSuffix,
  kSignCert,
  kSignKey,
  kDomainLookups,
  kOpsListen,
  kDrainDelay,
  kTrustedProxy
};

}  // namespace

ReadCommandLine readCommandLine(std::span<const std::string_view> args, std::ostream& err) {
  std::string_view program = args.empty() ? "tolvane" : args.front();
  // Positional arguments anywhere: a stray word must not end the flags and leave the ones after
  // it unread.
  options::ParseResult parsed =
      options::parse(kFlags, args.empty() ? args : args.subspan(1), options::Positionals::anywhere);
  if (const auto* failure = std::get_if<options::Failure>(&parsed)) {
    if (!failure->Message.empty()) err << failure->Message << '\n';
    if (failure->ShowUsage) err << options::usage(program, kFlags);
    err.flush();
    return 2;
  }
  auto& values = std::get<options::ParsedFlags>(parsed);
  if (!values.Positional.empty()) {
    err << "unexpected argument " << options::quote(values.Positional.front())
        << ": every setting is a flag (-h lists them)\n";
    err.flush();
    return 2;
  }
  // An option not given leaves its optional empty.
  auto given = [&](FlagIndex flag) {
    return values.Given[flag] ? std::optional<std::string>(std::move(values.Values[flag]))
                              : std::nullopt;
  };
  CommandLine line{.TemplateDir = std::move(values.Values[kTemplateDir]),
                   .MxSuffixes = std::move(values.All[kMxSuffix]),
                   .SignCert = given(kSignCert),
                   .SignKey = given(kSignKey),
                   .DomainLookups = values.Given[kDomainLookups],
                   .OpsListen = std::move(values.Values[kOpsListen]),
                   .DrainDelay = std::move(values.Values[kDrainDelay]),
                   .TrustedProxies = std::move(values.All[kTrustedProxy])};
  return line;
}

Settled settleTemplateDir(const CommandLine& line, std::ostream& err) {
  std::string dir = normaliseTemplateDir(line.TemplateDir);
  struct stat status {};
  // Only a path that does not exist stops start-up; an unreadable path or a plain file shows up
  // later as failing requests.
  if (::stat(dir.c_str(), &status) != 0 && errno == ENOENT) {
    err << "stat " << dir << ": " << base::errnoText(ENOENT) << '\n';
    err.flush();
    return 2;
  }
  return dir;
}

SettledSuffixes settleMxSuffixes(const CommandLine& line, std::ostream& err) {
  if (line.MxSuffixes.empty()) {
    return std::vector<std::string>(kAcceptedMxSuffixes.begin(), kAcceptedMxSuffixes.end());
  }
  for (const std::string& suffix : line.MxSuffixes) {
    if (!isMxSuffix(suffix)) {
      err << "invalid value " << options::quote(suffix)
          << " for flag -mx_suffix: a suffix starts and ends with \".\" and has two or more "
             "labels, none empty, of letters, digits, \"-\" and \"_\"\n";
      err.flush();
      return 2;
    }
  }
  return line.MxSuffixes;
}

SettledSigner settleSigner(const CommandLine& line, std::ostream& err) {
  const bool cert = line.SignCert.has_value();
  const bool key = line.SignKey.has_value();
  if (!cert && !key) return std::unique_ptr<sign::Signer>();
  if (const auto refusal = options::missingPartner("sign_cert", cert, "sign_key", key)) {
    err << *refusal << '\n';
    err.flush();
    return 2;
  }
  sign::Opened opened = sign::openSigner(*line.SignCert, *line.SignKey);
  if (auto* error = std::get_if<std::string>(&opened)) {
    err << *error << '\n';
    err.flush();
    return 2;
  }
  return std::move(std::get<std::unique_ptr<sign::Signer>>(opened));
}

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number > 65535) {
    return std::nullopt;
  }
  if (!host.empty()) {
    boost::system::error_code bad;
    boost::asio::ip::make_address(std::string(host), bad);
    if (bad) return std::nullopt;
  }
  return ListenAddress{.Host = std::string(host), .Port = static_cast<std::uint16_t>(number)};
}

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
  if (text == "0") return std::chrono::milliseconds{0};
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  std::uint64_t ms = 0;
  if (unit == "ms") {
    ms = number;
  } else if (unit == "s") {
    ms = number > 3600 ? 3600 * 1000 + 1 : number * 1000;
  } else {
    return std::nullopt;
  }
  if (ms > 3600 * 1000) return std::nullopt;
  return std::chrono::milliseconds{static_cast<std::int64_t>(ms)};
}

SettledOps settleOps(const CommandLine& line, std::ostream& err) {
  OpsSettings settled;
  if (!line.OpsListen.empty()) {
    settled.OpsListen = parseListenAddress(line.OpsListen);
    if (!settled.OpsListen) {
      err << "invalid value " << options::quote(line.OpsListen)
          << " for flag -ops_listen: give ADDR:PORT or :PORT, ADDR an IP address\n";
      err.flush();
      return 2;
    }
  }
  const auto delay = parseDuration(line.DrainDelay);
  if (!delay) {
    err << "invalid value " << options::quote(line.DrainDelay)
        << " for flag -drain_delay: give a duration such as 2s or 500ms, at most 1h\n";
    err.flush();
    return 2;
  }
  settled.DrainDelay = *delay;
  if (line.TrustedProxies.size() > service::limits::kTrustedProxies) {
    err << "-trusted_proxy given " << line.TrustedProxies.size() << " times: at most "
        << service::limits::kTrustedProxies << "\n";
    err.flush();
    return 2;
  }
  for (const std::string& text : line.TrustedProxies) {
    const auto network = http::parseNetwork(text);
    if (!network) {
      err << "invalid value " << options::quote(text)
          << " for flag -trusted_proxy: give a network as ADDR/BITS or an address\n";
      err.flush();
      return 2;
    }
    settled.TrustedProxies.push_back(*network);
  }
  return settled;
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // An unlimited hard limit is refused for open files; the soft limit then stays as it was.
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {

// The stop hook the client server calls: the operations port's readiness fails from then on, and
// the caller's own hook runs. Plain function pointers, so the two are kept here.
std::atomic<Operations*> stoppingOps{nullptr};
std::atomic<void (*)()> callerOnStopping{nullptr};

void announceStop() {
  if (Operations* ops = stoppingOps.load(std::memory_order_acquire)) {
    ops->Stopping.store(true, std::memory_order_relaxed);
  }
  if (void (*hook)() = callerOnStopping.load(std::memory_order_acquire)) hook();
}

// The operations server, served on a thread of its own until the client server has stopped.
struct OpsPort {
  http::ServerHandle Server;
  std::thread Thread;

  ~OpsPort() { close(); }
  void close() {
    if (!Server) return;
    http::stop(*Server);
    if (Thread.joinable()) Thread.join();
    Server.reset();
  }
};

}  // namespace

int runService(std::span<const std::string_view> args, std::ostream& err, std::uint16_t port,
               void (*onListening)(), void (*onStopping)()) {
  ReadCommandLine read = readCommandLine(args, err);
  if (const int* status = std::get_if<int>(&read)) return *status;
  const CommandLine& line = std::get<CommandLine>(read);
  Settled settled = settleTemplateDir(line, err);
  if (const int* status = std::get_if<int>(&settled)) return *status;
  SettledSuffixes suffixes = settleMxSuffixes(line, err);
  if (const int* status = std::get_if<int>(&suffixes)) return *status;
  SettledOps opsSettled = settleOps(line, err);
  if (const int* status = std::get_if<int>(&opsSettled)) return *status;
  const OpsSettings opsSettings = std::get<OpsSettings>(opsSettled);
  SettledSigner signer = settleSigner(line, err);
  if (const int* status = std::get_if<int>(&signer)) return *status;
  const std::unique_ptr<sign::Signer> signing =
      std::move(std::get<std::unique_ptr<sign::Signer>>(signer));
  // All the endpoints read besides the request, fixed before the listener opens.
  const Environment env{.TemplateDir = std::move(std::get<std::string>(settled)),
                        .LogSockets = kSyslogPaths,
                        .Resolver = {},
                        .MxSuffixes = std::move(std::get<std::vector<std::string>>(suffixes)),
                        .Signing = signing.get(),
                        .DomainLookups = line.DomainLookups};
  raiseOpenFileLimit();
  // A write to a reader that went away (standard error a closed pipe, a client, a log stream) must
  // fail with EPIPE instead of ending the process, which a service manager reads as a clean exit.
  // Ignoring it installs no handler.
  std::signal(SIGPIPE, SIG_IGN);
  // Without an operations port nothing is counted: the request path stays as it was.
  std::unique_ptr<Operations> ops;
  if (opsSettings.OpsListen) {
    ops.reset(new Operations{.Env = env, .Metrics = startMetrics(env)});
  }
  stoppingOps.store(ops.get(), std::memory_order_release);
  callerOnStopping.store(onStopping, std::memory_order_release);
  // SIGTERM (service managers, container engines) and SIGINT stop in order, also as PID 1, where
  // a signal without a handler would be dropped.
  http::OpenedServer opened = http::openServer({.Port = port,
                                                .Routes = routeTable(env),
                                                .Threads = 0,
                                                .StopSignals = {SIGTERM, SIGINT},
                                                .OnStopping = announceStop,
                                                .DrainDelay = opsSettings.DrainDelay,
                                                .TrustedProxies = opsSettings.TrustedProxies});
  if (!opened.Handle) {
    err << opened.Error << '\n';
    err.flush();
    return 2;
  }
  OpsPort opsPort;
  if (ops) {
    http::OpenedServer opsOpened = http::openServer({.Port = opsSettings.OpsListen->Port,
                                                     .Host = opsSettings.OpsListen->Host,
                                                     .Routes = opsRouteTable(*ops),
                                                     .Threads = 1});
    if (!opsOpened.Handle) {
      err << opsOpened.Error << '\n';
      err.flush();
      return 2;
    }
    ops->Client.store(opened.Handle.get(), std::memory_order_release);
    watchServer(opened.Handle.get());
    watchOperations(ops.get());
    opsPort.Server = std::move(opsOpened.Handle);
    opsPort.Thread = std::thread([&server = *opsPort.Server] {
      http::serve(server);
      dns::releaseThreadChannel();
    });
  }
  if (onListening) onListening();
  std::string error = http::serve(*opened.Handle);
  // A signature still being made resumes its request on a context: it ends before they go.
  if (signing) sign::waitIdle(signing->Pool);
  // This thread served one io_context: its DNS channel lets go of it before the server (and the
  // context) is destroyed. The other serving threads did so as they ended.
  dns::releaseThreadChannel();
  if (ops) {
    opsPort.close();  // stopped and joined before what it reads goes
    watchServer(nullptr);
    watchOperations(nullptr);
  }
  stoppingOps.store(nullptr, std::memory_order_release);
  if (error.empty()) return 0;
  err << error << '\n';
  err.flush();
  return 1;
}

}  // namespace tolvane
