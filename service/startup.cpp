#include "service/startup.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>

#include "documents/environment.hpp"
#include "documents/template_file.hpp"
#include "domaincheck/suffixes.hpp"
#include "domaincheck/validate_domain.hpp"
#include "platform/base/errno_text.hpp"
#include "platform/dns/lookup.hpp"
#include "platform/http/server.hpp"
#include "platform/options/options.hpp"
#include "requestlog/logger.hpp"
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
};
enum FlagIndex : std::size_t { kTemplateDir, kMxSuffix, kSignCert, kSignKey, kDomainLookups };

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
                   .DomainLookups = values.Given[kDomainLookups]};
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

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // An unlimited hard limit is refused for open files; the soft limit then stays as it was.
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int runService(std::span<const std::string_view> args, std::ostream& err, std::uint16_t port,
               void (*onListening)(), void (*onStopping)()) {
  ReadCommandLine read = readCommandLine(args, err);
  if (const int* status = std::get_if<int>(&read)) return *status;
  const CommandLine& line = std::get<CommandLine>(read);
  Settled settled = settleTemplateDir(line, err);
  if (const int* status = std::get_if<int>(&settled)) return *status;
  SettledSuffixes suffixes = settleMxSuffixes(line, err);
  if (const int* status = std::get_if<int>(&suffixes)) return *status;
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
  // SIGTERM (service managers, container engines) and SIGINT stop in order, also as PID 1, where
  // a signal without a handler would be dropped.
  http::OpenedServer opened = http::openServer({.Port = port,
                                                .Routes = routeTable(env),
                                                .Threads = 0,
                                                .StopSignals = {SIGTERM, SIGINT},
                                                .OnStopping = onStopping});
  if (!opened.Handle) {
    err << opened.Error << '\n';
    err.flush();
    return 2;
  }
  if (onListening) onListening();
  std::string error = http::serve(*opened.Handle);
  // A signature still being made resumes its request on a context: it ends before they go.
  if (signing) sign::waitIdle(signing->Pool);
  // This thread served one io_context: its DNS channel lets go of it before the server (and the
  // context) is destroyed. The other serving threads did so as they ended.
  dns::releaseThreadChannel();
  if (error.empty()) return 0;
  err << error << '\n';
  err.flush();
  return 1;
}

}  // namespace tolvane
