// tolvane-check [-q] [-address user@example.com] [-schema FILE] [-sign_cert FILE -sign_key FILE]
// [DIR]: checks the templates an operator is about to serve, and the profile signing pair. Exit status 0 when all pass (warnings allowed), 1 on errors, 2 on a
// usage error.
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/errno_text.hpp"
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

int usageError(std::string_view message) {
  if (!message.empty()) std::cerr << "tolvane-check: " << message << "\n";
  std::cerr << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvane::templatecheck;
  CheckRequest request{
      .Dir = TOLVANE_CHECK_DEFAULT_DIR, .Address = "user@example.com", .Schema = ""};
  std::string signCert;
  std::string signKey;
  bool signCertGiven = false;
  bool signKeyGiven = false;
  bool quiet = false;
  std::vector<std::string> positional;
  bool flagsDone = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (flagsDone || arg == "-" || !arg.starts_with('-')) {
      positional.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      flagsDone = true;
      continue;
    }
    std::string_view name = arg.substr(arg.starts_with("--") ? 2 : 1);
    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "q" && !hasValue) {
      quiet = true;
    } else if (name == "h" || name == "help") {
      return usageError("");
    } else if (name == "address" || name == "schema" || name == "sign_cert" || name == "sign_key") {
      if (!hasValue) {
        if (i + 1 >= argc) return usageError("flag needs an argument: -" + std::string(name));
        value = argv[++i];
      }
      if (name == "address") request.Address = value;
      if (name == "schema") request.Schema = value;
      if (name == "sign_cert") signCert = value, signCertGiven = true;
      if (name == "sign_key") signKey = value, signKeyGiven = true;
    } else {
      return usageError("flag provided but not defined: -" + std::string(name));
    }
  }
  if (positional.size() > 1) return usageError("more than one directory given");
  if (positional.size() == 1) request.Dir = positional.front();
  if (request.Dir.empty()) return usageError("empty directory");
  if (!request.Dir.ends_with('/')) request.Dir.push_back('/');
  if (!isAddress(request.Address)) {
    return usageError("-address needs exactly one \"@\": \"" + request.Address + "\"");
  }
  if (signCertGiven != signKeyGiven) {
    return usageError("-sign_cert and -sign_key go together: " +
                      std::string(signCertGiven ? "-sign_key" : "-sign_cert") + " is missing");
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
    (f.Severity == Level::error ? errors : warnings) += 1;
    if (!quiet) std::cout << formatFinding(f) << "\n";
  }
  if (!quiet) {
    std::cout << request.Dir << " for " << request.Address << ": " << errors
              << (errors == 1 ? " error, " : " errors, ") << warnings
              << (warnings == 1 ? " warning\n" : " warnings\n");
  }
  return errors > 0 ? 1 : 0;
}
