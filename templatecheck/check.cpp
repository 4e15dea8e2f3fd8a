#include "templatecheck/check.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "documents/config.hpp"
#include "documents/template_file.hpp"
#include "platform/sign/sign.hpp"
#include "platform/text/template.hpp"
#include "templatecheck/rules.hpp"

namespace tolvane::templatecheck {
namespace {

constexpr std::string_view kServiceFails =
    "the service answers 503 with this text and clients find no settings";

// Where a stretch of the rendered document came from: text copied from the template at
// SourceOffset onwards, or an action's value, whose whole output maps to its line.
struct Segment {
  std::size_t OutputOffset;
  bool Copied;
  std::size_t SourceOffset;  // of the copied text, or of the action's field
};

struct Rendering {
  std::string Document;
  std::string Error;  // the service's 503 text, empty on success
  int ErrorLine = 0;  // the template line a template error names; else 0
  std::string Source;
  std::vector<Segment> Segments;
};

// The template as the service renders it for `config`. Each node is executed on its own, so every
// piece of output is known to come from one node of the template.
Rendering render(const std::string& dir, const std::string& fileName, const Config& config) {
  Rendering out;
  TemplateFile file = readTemplateFile(dir + fileName);
  if (!file.Error.empty()) {
    out.Error = file.Error;
    return out;
  }
  text::Parsed parsed = text::parse(fileName, std::move(file.Data));
  if (parsed.Error) {
    out.Error = text::formatError(*parsed.Error);
    out.ErrorLine = parsed.Error->Line;
    return out;
  }
  // The fields the service hands every template, under the record name its errors show.
  const std::array<text::Field, kTemplateFieldCount> fields = templateFields(config);
  text::Template one{parsed.Tmpl.Name, parsed.Tmpl.Source, {}};
  for (const text::Node& node : parsed.Tmpl.Nodes) {
    out.Segments.push_back({out.Document.size(), node.Kind == text::NodeKind::text, node.Begin});
    one.Nodes.assign(1, node);
    std::optional<text::TemplateError> error =
        text::execute(one, kConfigTypeName, fields,
                      [&out](std::string_view piece) { out.Document.append(piece); });
    if (error) {
      out.Error = text::formatError(*error);
      out.ErrorLine = error->Line;
      return out;
    }
  }
  out.Source = std::move(parsed.Tmpl.Source);
  return out;
}

int lineAt(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 +
         static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n'));
}

// The template line behind a line of the rendered document: the first non-blank byte of that line
// traced back to the node that wrote it.
int templateLine(const Rendering& r, int documentLine) {
  if (documentLine <= 0) return 0;
  std::size_t offset = 0;
  for (int line = 1; line < documentLine; ++line) {
    offset = r.Document.find('\n', offset);
    if (offset == std::string::npos) return 0;
    ++offset;
  }
  while (offset < r.Document.size() && (r.Document[offset] == ' ' || r.Document[offset] == '\t')) {
    ++offset;
  }
  auto after = std::ranges::upper_bound(r.Segments, offset, {}, &Segment::OutputOffset);
  if (after == r.Segments.begin()) return 0;
  const Segment& s = *std::prev(after);
  return lineAt(r.Source, s.Copied ? s.SourceOffset + (offset - s.OutputOffset) : s.SourceOffset);
}

// Another address at the same domain, for telling whether the profile's identity follows it.
std::string neighbourOf(const std::string& address) {
  return "other." + address;
}

}  // namespace

bool isAddress(std::string_view address) {
  return std::ranges::count(address, '@') == 1;
}

std::vector<Finding> checkDirectory(const CheckRequest& request) {
  std::vector<Finding> findings;
  const Config config = configFor(request.Address);
  for (std::string fileName :
       {"config-v1.1.xml.template", "mobileconfig.xml.template", "autodiscover.xml.template"}) {
    Rendering r = render(request.Dir, fileName, config);
    if (!r.Error.empty()) {
      findings.push_back(
          {fileName, FindingLevel::error, 0, r.ErrorLine, r.Error, std::string(kServiceFails)});
      continue;
    }
    Report report = [&](FindingLevel level, int documentLine, std::string what,
                        std::string effect) {
      findings.push_back({fileName, level, documentLine, templateLine(r, documentLine),
                          std::move(what), std::move(effect)});
    };
    if (fileName == "config-v1.1.xml.template") {
      checkAccountConfig(r.Document, request.Schema, report);
    } else if (fileName == "autodiscover.xml.template") {
      checkAutodiscover(r.Document, report);
    } else {
      std::vector<IdentityValue> own = checkProfile(r.Document, report);
      std::string other = neighbourOf(request.Address);
      Rendering r2 = render(request.Dir, fileName, configFor(other));
      std::vector<IdentityValue> theirs =
          r2.Error.empty()
              ? checkProfile(r2.Document, [](FindingLevel, int, std::string, std::string) {})
              : std::vector<IdentityValue>{};
      for (const IdentityValue& mine : own) {
        bool shared = std::ranges::any_of(theirs, [&](const IdentityValue& v) {
          return v.Key == mine.Key && v.Value == mine.Value;
        });
        if (shared) {
          report(FindingLevel::error, mine.Line,
                 mine.Key + " \"" + mine.Value + "\" is the same for " + other,
                 "a device that installs the profile of another address at this domain loses "
                 "this account");
        }
      }
    }
  }
  return findings;
}

std::vector<Finding> checkSigningPair(const std::string& certPath, const std::string& keyPath,
                                      std::time_t now) {
  sign::Loaded loaded = sign::loadPair(certPath, keyPath, now);
  if (!loaded.Pair) {
    return {{certPath, FindingLevel::error, 0, 0, loaded.Error,
             "the service does not start with this pair (exit status 2)"}};
  }
  constexpr std::time_t kWarnAhead = 30 * 24 * 60 * 60;
  const std::time_t end = sign::notAfter(*loaded.Pair);
  if (end - now > kWarnAhead) return {};
  const auto days = (end - now) / (24 * 60 * 60);
  return {{certPath, FindingLevel::warning, 0, 0,
           "certificate expires on " + sign::formatTime(end) + " (in " + std::to_string(days) +
               (days == 1 ? " day)" : " days)"),
           "renew it: a restart with an expired certificate fails, and devices show profiles "
           "signed with it as not verified"}};
}

std::string formatFinding(const Finding& f) {
  std::string out = f.Template;
  if (f.TemplateLine > 0) out += ":" + std::to_string(f.TemplateLine);
  out += f.Level == FindingLevel::error ? ": error: " : ": warning: ";
  out += f.What;
  if (f.DocumentLine > 0) out += " (document line " + std::to_string(f.DocumentLine) + ")";
  out += ": " + f.Effect;
  return out;
}

}  // namespace tolvane::templatecheck
