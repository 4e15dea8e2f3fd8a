#include "documents/testing/endpoint_fixture.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "domaincheck/suffixes.hpp"

namespace tolvane::fixtures {
namespace {

std::string makeTempDir() {
  char pattern[] = "/tmp/tolvane-endpoint-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp " + std::string(pattern));
  return pattern;
}

}  // namespace

EndpointFixture::EndpointFixture(std::string templateDir, bool domainLookups)
    : Dir(makeTempDir()),
      Env{.TemplateDir = templateDir.empty() ? Dir + "/" : std::move(templateDir),
          .LogSockets = Log.paths(),
          .Resolver = Dns.Settings,
          .DomainLookups = domainLookups} {
  Dns.Server.Table["provider.test"] = {
      dns::testing::StubKind::records, {{10, "mx1" + std::string(kAcceptedMxSuffixes[0])}}, {}};
  Dns.Server.Table["elsewhere.test"] = {
      dns::testing::StubKind::records, {{10, "mx.other.test."}}, {}};
}

EndpointFixture::~EndpointFixture() {
  std::filesystem::remove_all(Dir);
}

}  // namespace tolvane::fixtures
