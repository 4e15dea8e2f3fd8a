// Start-up of the service: the options (`template_dir`, `mx_suffix`, `sign_cert`, `sign_key`,
// `domain_lookups`), the template directory, the accepted exchanger suffixes and the profile
// signer they settle on, the open-file limit and the listener on port 8080. Failures end the program with exit status 2.
//
//   std::vector<std::string_view> args(argv, argv + argc);
//   return runService(args, std::cerr);  // returns when stopped, or when start-up fails
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/http/forwarded.hpp"
#include "platform/sign/signer.hpp"

namespace tolvane {

inline constexpr std::string_view kDefaultTemplateDir = "/usr/share/tolvane/templates/";

// The command line as read: each option's value as given.
struct CommandLine {
  std::string TemplateDir;              // not yet normalised
  std::vector<std::string> MxSuffixes;  // every -mx_suffix, in order; empty when none is given
  std::optional<std::string> SignCert;  // set when given
  std::optional<std::string> SignKey;
  bool DomainLookups = false;               // -domain_lookups given
  std::string OpsListen;                    // "" (no operations port), ":9090", "127.0.0.1:9090"
  std::string DrainDelay;                   // as given, "0" by default
  std::vector<std::string> TrustedProxies;  // every -trusted_proxy, in order
};

// The command line read once, or the exit status to end the program with.
using ReadCommandLine = std::variant<CommandLine, int>;

// Reads the command line (program name first). Help, and an option error with the usage text, go
// to `err`.
ReadCommandLine readCommandLine(std::span<const std::string_view> args, std::ostream& err);

// The template directory start-up settles on, or the exit status to end the program with.
using Settled = std::variant<std::string, int>;

// Normalises the directory and refuses one that does not exist, with one line on `err`.
Settled settleTemplateDir(const CommandLine& line, std::ostream& err);

// The accepted exchanger suffixes, or the exit status to end the program with.
using SettledSuffixes = std::variant<std::vector<std::string>, int>;

// Every `mx_suffix` given, in order, or the built-in pair when none is; a malformed one is refused
// with one line on `err`.
SettledSuffixes settleMxSuffixes(const CommandLine& line, std::ostream& err);

// The profile signer built from -sign_cert and -sign_key (null when neither is given), or the exit
// status: one of them alone, or a pair that fails its checks, writes one line to `err`.
using SettledSigner = std::variant<std::unique_ptr<sign::Signer>, int>;
SettledSigner settleSigner(const CommandLine& line, std::ostream& err);

// Where the operations port listens: an IP address (empty: every address) and a port.
struct ListenAddress {
  std::string Host;
  std::uint16_t Port = 0;
};

// "ADDR:PORT", ":PORT" or "[IPv6]:PORT" read, or nullopt for anything else (a name, no port, a
// port beyond 65535).
std::optional<ListenAddress> parseListenAddress(std::string_view text);

// "0", or a whole number followed by "ms" or "s" ("500ms", "2s"), read as milliseconds; nullopt
// for anything else or more than an hour.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

// What start-up settles on for the operations port, the drain delay and the trusted proxies.
struct OpsSettings {
  std::optional<ListenAddress> OpsListen;  // nullopt: no operations port
  std::chrono::milliseconds DrainDelay{0};
  std::vector<http::Network> TrustedProxies;
};
using SettledOps = std::variant<OpsSettings, int>;
// Refuses a malformed -ops_listen, -drain_delay or -trusted_proxy, or more than
// service::limits::kTrustedProxies of the last, with one line on `err`.
SettledOps settleOps(const CommandLine& line, std::ostream& err);

// Raises the soft limit on open files to the hard limit, so that thousands of connections fit.
void raiseOpenFileLimit();

// The whole start-up, then serving until SIGTERM or SIGINT stops it in order (a second one ends
// the process at once). Returns the exit status: 0 after that stop, 2 when start-up fails, 1 if
// the server stops accepting for good. `onListening`, if given, runs once the listener is bound
// and before the first connection is accepted; `onStopping` when the orderly stop begins.
int runService(std::span<const std::string_view> args, std::ostream& err, std::uint16_t port = 8080,
               void (*onListening)() = nullptr, void (*onStopping)() = nullptr);

}  // namespace tolvane
