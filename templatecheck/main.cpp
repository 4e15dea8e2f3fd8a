// tolvane-check [-q] [-address user@example.com] [-schema FILE] [-sign_cert FILE -sign_key FILE]
// [DIR]: checks the templates an operator is about to serve, and the profile signing pair. Exit status 0 when all pass (warnings allowed), 1 on errors, 2 on a
// usage error.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "documents/template_file.hpp"
#include "platform/base/errno_text.hpp"
#include "platform/base/unicode_space.hpp"
#include "platform/options/options.hpp"
#include "templatecheck/check.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: tolvane-check [-q] [-address user@example.com] [-schema FILE]\n"
    "                     [-sign_cert FILE -sign_key FILE] [DIR]\n"
    "  DIR       template directory (default " TOLVANE_CHECK_DEFAULT_DIR
    ")\n"
    "  -address  the address to render the templates for (default user@example.com)\n"
    "  -schema   RELAX NG schema of the account configuration (default: the copy built in)\n"
    "  -sign_cert, -sign_key\n"
    "            the service's profile signing pair: checked as its start-up checks it, with a\n"
    "            warning when the certificate expires within 30 days\n"
    "  -q        print nothing: the exit status tells\n";

namespace options = tolvane::options;

// The usage text above is this tool's own (it also shows the directory); these are what it parses.
constexpr options::Flag kFlags[] = {
    {"address", "the address to render the templates for", "user@example.com"},
    {"schema", "RELAX NG schema of the account configuration", ""},
    {"sign_cert", "the certificate of the service's profile signing pair", ""},
    {"sign_key", "the private key of the service's profile signing pair", ""},
    {"q", "print nothing: the exit status tells", "", options::FlagKind::onOff},
};
enum FlagIndex : std::size_t { kAddress, kSchema, kSignCert, kSignKey, kQuiet };

// The parser's failure in this tool's words: a flag without a name ("---x", "-=x") and "-q=..."
// are flags it does not define, named as written without the first one or two dashes and the
// "=value".
std::string failureText(const options::Failure& failure) {
  if (failure.Kind != options::FailureKind::badSyntax &&
      failure.Kind != options::FailureKind::takesNoValue) {
    return failure.Message;
  }
  std::string_view name = failure.Argument;
  name.remove_prefix(name.starts_with("--") ? 2 : 1);
  return "flag provided but not defined: -" + std::string(name.substr(0, name.find('=')));
}

int usageError(std::string_view message) {
  if (!message.empty()) std::cerr << "tolvane-check: " << message << "\n";
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvane::templatecheck;
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  options::ParseResult result = options::parse(kFlags, args, options::Positionals::anywhere);
  if (const auto* failure = std::get_if<options::Failure>(&result)) {
    return usageError(failureText(*failure));
  }
  const options::ParsedFlags& parsed = std::get<options::ParsedFlags>(result);
  CheckRequest request{.Dir = TOLVANE_CHECK_DEFAULT_DIR,
                       .Address = parsed.Values[kAddress],
                       .Schema = parsed.Values[kSchema]};
  const std::string& signCert = parsed.Values[kSignCert];
  const std::string& signKey = parsed.Values[kSignKey];
  const bool signCertGiven = parsed.Given[kSignCert];
  const bool signKeyGiven = parsed.Given[kSignKey];
  const bool quiet = parsed.Given[kQuiet];
  const std::vector<std::string>& positional = parsed.Positional;
  if (positional.size() > 1) return usageError("more than one directory given");
  if (positional.size() == 1) request.Dir = positional.front();
  // Trimmed as the service trims -template_dir, so both read the same directory.
  if (tolvane::base::trimSpace(request.Dir).empty()) return usageError("empty directory");
  request.Dir = tolvane::normaliseTemplateDir(request.Dir);
  if (!isAddress(request.Address)) {
    return usageError("-address needs exactly one \"@\": \"" + request.Address + "\"");
  }
  if (const auto refusal =
          options::missingPartner("sign_cert", signCertGiven, "sign_key", signKeyGiven)) {
    return usageError(*refusal);
  }
  if (!request.Schema.empty() && ::access(request.Schema.c_str(), R_OK) != 0) {
    std::cerr << "tolvane-check: schema " << request.Schema << ": "
              << tolvane::base::errnoText(errno) << "\n";
    return 2;
  }

  std::vector<Finding> findings = checkDirectory(request);
  if (signCertGiven) {
    for (Finding& f : checkSigningPair(signCert, signKey)) findings.push_back(std::move(f));
  }
  int errors = 0;
  int warnings = 0;
  for (const Finding& f : findings) {
    (f.Level == FindingLevel::error ? errors : warnings) += 1;
    if (!quiet) std::cout << formatFinding(f) << "\n";
  }
  if (!quiet) {
    std::cout << request.Dir << " for " << request.Address << ": " << errors
              << (errors == 1 ? " error, " : " errors, ") << warnings
              << (warnings == 1 ? " warning\n" : " warnings\n");
  }
  return errors > 0 ? 1 : 0;
}
