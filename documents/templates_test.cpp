// Renders the shipped example templates through renderTemplate and has them checked the way
// clients read them: the account-configuration document against its RELAX NG schema, the profile
// by a property-list parser.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "documents/render.hpp"
#include "platform/base/testing/run_to_end.hpp"
#include "platform/base/testing/temp_dir.hpp"

namespace tolvane {

// How test names show a Config.
void PrintTo(const Config& config, std::ostream* out) {
  *out << config.Email;
}

namespace {

const std::string kSourceDir = TOLVANE_SOURCE_DIR;

// Renders `file` from the repository's templates/ for `config`; the reply must be a plain 200.
std::string renderShipped(std::string_view file, const Config& config) {
  const Environment env{.TemplateDir = kSourceDir + "/templates/"};
  http::ReplyWriter w;
  Rendering rendering = renderTemplate(env, w, file, config);
  const Outcome outcome = rendering.Rest.valid() ? fixtures::runToEnd(std::move(rendering.Rest))
                                                 : std::move(rendering.Done);
  EXPECT_EQ(outcome.Code, 200) << logText(outcome);
  EXPECT_EQ(w.status(), 200) << w.body();
  return w.body();
}

// Runs a shell command and returns its exit status.
int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ShippedTemplatesTest : public ::testing::TestWithParam<Config> {
 protected:
  std::string save(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // The config's values as shell arguments; the test values hold no single quote of their own
  // other than the ones escaped here.
  std::string args(const Config& c) { return " " + quoted(c.Email) + " " + quoted(c.Domain); }
  static std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
  }

  const fixtures::TempDir temp_{"templates"};
  const std::string dir_ = temp_.Path;
};

TEST_P(ShippedTemplatesTest, AccountConfigurationMatchesTheSchema) {
  const Config& config = GetParam();
  std::string doc = renderShipped("config-v1.1.xml.template", config);
  ASSERT_TRUE(doc.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<clientConfig"));
  std::string path = save("config.xml", doc);
  EXPECT_EQ(
      run("xmllint --noout --relaxng " + kSourceDir + "/templatecheck/autoconfig.rng " + path), 0)
      << doc;
  EXPECT_EQ(run("python3 " + kSourceDir + "/tests/conformance/check_autoconfig.py " + path +
                args(config)),
            0)
      << doc;
}

TEST_P(ShippedTemplatesTest, ProfileIsAValidPropertyList) {
  const Config& config = GetParam();
  std::string doc = renderShipped("mobileconfig.xml.template", config);
  ASSERT_TRUE(doc.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist"));
  std::string path = save("profile.mobileconfig", doc);
  EXPECT_EQ(run("python3 " + kSourceDir + "/tests/conformance/check_profile.py " + path + " " +
                quoted(config.Email)),
            0)
      << doc;
}

// Two accounts at one domain on one device must not replace each other's profile, and a profile
// fetched again must replace the first: the identity follows the whole address.
TEST_F(ShippedTemplatesTest, ProfileIdentityFollowsTheAddress) {
  const std::string emails[] = {"alice@hosted.example", "bob@hosted.example",
                                "alice@hosted.example", "Alice@hosted.example",
                                "alice@other.example",  "a<b&c\"d'@hosted.example"};
  std::string command = "python3 " + kSourceDir + "/tests/conformance/check_profile.py";
  int n = 0;
  for (const std::string& email : emails) {
    Config config{.Domain = email.substr(email.find('@') + 1), .Email = email, .Schema = ""};
    std::string path =
        save("p" + std::to_string(n++), renderShipped("mobileconfig.xml.template", config));
    command += " " + path + " " + quoted(email);
  }
  EXPECT_EQ(run(command), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ShippedTemplatesTest,
    ::testing::Values(Config{.Domain = "example.org", .Email = "user@example.org", .Schema = ""},
                      // Markup characters in the local part must come out escaped, not as markup.
                      Config{.Domain = "Mail.Example.COM",
                             .Email = "o'neil&<b>\"x\"@Mail.Example.COM",
                             .Schema = ""}),
    [](const ::testing::TestParamInfo<Config>& param) {
      return param.index == 0 ? std::string("plain") : std::string("markup");
    });

}  // namespace
}  // namespace tolvane
