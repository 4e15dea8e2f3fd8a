// libFuzzer entry for templates: any source parses to nodes or an error text, the nodes lie in
// order inside the source, and rendering a parsed template (also a copy of it) never throws and
// gives the same bytes each time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text/template.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane::text;
  std::string source(reinterpret_cast<const char*>(data), size);
  Parsed parsed = parse("fuzz.xml.template", source);
  if (parsed.Error) {
    if (!formatError(*parsed.Error).starts_with("template: fuzz.xml.template:") ||
        parsed.Error->Line < 1 || parsed.Error->Column || !parsed.Tmpl.Nodes.empty()) {
      std::abort();
    }
    return 0;
  }
  if (parsed.Tmpl.Source != source) std::abort();

  std::size_t next = 0;
  for (const Node& node : parsed.Tmpl.Nodes) {
    if (node.Begin < next || node.Size == 0 || node.Begin + node.Size > size) std::abort();
    if (node.Kind != NodeKind::text && source[node.Begin] != '.') std::abort();
    if (node.LabelBegin + node.LabelSize > size) std::abort();
    next = node.Begin + node.Size;
  }

  const Field fields[] = {{"Domain", "example.org"},
                          {"Email", "a&b<c>\"d'@example.org"},
                          {"Schema", "http://schemas.example/2006"}};
  std::string first;
  std::optional<TemplateError> error = execute(
      parsed.Tmpl, "Config", fields, [&first](std::string_view piece) { first.append(piece); });
  if (error &&
      (!formatError(*error).starts_with("template: fuzz.xml.template:") || !error->Column)) {
    std::abort();
  }
  // Without an action the template is its source.
  if (source.find("{{") == std::string::npos && (error || first != source)) std::abort();

  const Template copy = parsed.Tmpl;
  parsed = Parsed{};
  std::string second;
  std::optional<TemplateError> again =
      execute(copy, "Config", fields, [&second](std::string_view piece) { second.append(piece); });
  if (again != error || second != first) std::abort();
  return 0;
}
