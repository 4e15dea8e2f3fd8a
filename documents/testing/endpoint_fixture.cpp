/*
 * Builds the Environment from the fixture's other members, then gives the stub name server its two
 * answers.
 */
#include "documents/testing/endpoint_fixture.hpp"

#include "domaincheck/suffixes.hpp"

namespace tolvane::fixtures {

// Env is declared last, so Dir, Log and Dns already exist when its initialiser reads them.
EndpointFixture::EndpointFixture(std::string templateDir, bool domainLookups)
    : Env{.TemplateDir = templateDir.empty() ? Dir + "/" : std::move(templateDir),
          .LogSockets = Log.paths(),
          .Resolver = Dns.Settings,
          .DomainLookups = domainLookups} {
  Dns.Server.Table["provider.test"] = {
      dns::testing::StubKind::records, {{10, "mx1" + std::string(kAcceptedMxSuffixes[0])}}, {}};
  Dns.Server.Table["elsewhere.test"] = {
      dns::testing::StubKind::records, {{10, "mx.other.test."}}, {}};
}

}  // namespace tolvane::fixtures
