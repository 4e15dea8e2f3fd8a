// A small text-template engine: text is copied unchanged, and actions between "{{" and "}}" insert
// a named field of a record supplied by the caller, escaped for XML. One function exists:
// "{{uuid .Email}}" inserts the name-based (version 5) UUID of the field's value in the build's
// namespace, and "{{uuid .Email "label"}}" a further one per label. Comments ("{{/* ... */}}") and
// trim markers ("{{- " and " -}}") are understood; anything else in an action is a parse error.
//
//   text::Parsed p = text::parse("greeting.xml", "<to>{{ .Email }}</to>");
//   if (p.Error) return text::formatError(*p.Error);
//   text::execute(p.Tmpl, "Config", fields, [&](std::string_view piece) { out.append(piece); });
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::text {

// uuid: the UUID of a field's value, written like a field.
enum class NodeKind { text, field, uuid };

// A node bound to no field (see bindFields).
inline constexpr std::uint8_t kNoField = 0xFF;

// One piece of a parsed template. Offsets index Template::Source, so a Template copies safely.
struct Node {
  NodeKind Kind;
  std::size_t Begin;  // text: the bytes to copy; field, uuid: the chain ".A.B" as written
  std::size_t Size;
  std::size_t LabelBegin;  // uuid: the label between its quotes, empty for none
  std::size_t LabelSize;
  std::uint8_t Field = kNoField;  // a field node after bindFields: the index of its field's name
};

struct Template {
  std::string Name;  // quoted by error texts
  std::string Source;
  std::vector<Node> Nodes;
};

// A parse or execution error, in parts. formatError writes its text:
// "template: <name>:<line>: <description>" for a parse error, which names no column, and
// "template: <name>:<line>:<column>: <description>" for an execution error.
struct TemplateError {
  std::string Name;           // the template's
  int Line = 0;               // counted from 1
  std::optional<int> Column;  // the byte offset in the line; execution errors only
  std::string Description;
  bool operator==(const TemplateError&) const = default;
};

// The error's text, as the service answers it.
std::string formatError(const TemplateError& error);

// A template, or its parse error (and no nodes).
struct Parsed {
  Template Tmpl;
  std::optional<TemplateError> Error;
};

// A field the template may name, and its value.
struct Field {
  std::string_view Name;
  std::string_view Value;
};

// Receives the output piece by piece, as it is produced.
using Sink = std::function<void(std::string_view piece)>;

// Parses a whole template; the work is linear in the size of the source.
Parsed parse(std::string_view name, std::string source);

// What one node puts out, found without writing it, so that a caller may write it in slices.
struct NodeOutput {
  std::string_view Bytes;              // the text to copy, or the value to escape
  bool Escape = false;                 // Bytes is a value: escape it for XML when writing
  std::string Computed;                // holds a value computed for the node (Bytes points into it)
  std::optional<TemplateError> Error;  // the execution error
};

// Evaluates one node with the fields of a record of type `typeName`.
NodeOutput evaluate(const Template& tmpl, const Node& node, std::string_view typeName,
                    std::span<const Field> fields);

// What a node puts out when nothing needs computing: the text node's own bytes, or the value of
// the field it names. std::nullopt for a node evaluate must compute (uuid) or fails on (a field
// the record lacks, a chain). Cheaper than evaluate, so a renderer tries it first.
struct DirectOutput {
  std::string_view Text;         // a text node's bytes; empty for a field
  const Field* Value = nullptr;  // the field whose value the node writes, escaped; null for text
};
// Inline: a renderer calls it for every node. A bound template's fields must come in the order
// of the names it was bound to.
inline std::optional<DirectOutput> directOutput(const Template& tmpl, const Node& node,
                                                std::span<const Field> fields) {
  // The parse made the offsets, within the source.
  const std::string_view piece(tmpl.Source.data() + node.Begin, node.Size);
  if (node.Kind == NodeKind::text) return DirectOutput{piece, nullptr};
  if (node.Kind != NodeKind::field) return std::nullopt;
  if (node.Field < fields.size()) return DirectOutput{{}, &fields[node.Field]};
  // A single field, ".Name", found in the record; a chain or an unknown name is evaluate's.
  const std::string_view name = piece.substr(1);
  for (const Field& field : fields) {
    if (field.Name == name) return DirectOutput{{}, &field};
  }
  return std::nullopt;
}

// Records in each plain field node (".Name", no chain) the index of its name among `names`, so
// that directOutput finds the field without comparing names; a name not among them stays
// unbound. For a template parsed once and rendered many times, always with its record's fields
// in the order of `names` (at most kNoField of them).
void bindFields(Template& tmpl, std::span<const std::string_view> names);

// Writes the template into `sink` with the fields of a record of type `typeName`. Returns the
// execution error, or nothing on success; output before an error has already been written.
std::optional<TemplateError> execute(const Template& tmpl, std::string_view typeName,
                                     std::span<const Field> fields, const Sink& sink);

// The predefined XML entity that replaces `c`, or empty when `c` is written as it is.
constexpr std::string_view xmlEntity(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&apos;";
    default:
      return {};
  }
}

// The bytes xmlEntity replaces, as a table: the scan for them is the escaper's hot loop.
inline constexpr std::array<bool, 256> kXmlSpecial = [] {
  std::array<bool, 256> special{};
  for (unsigned c = 0; c < 256; ++c) special[c] = !xmlEntity(static_cast<char>(c)).empty();
  return special;
}();

// Writes `value` into `sink` (any callable taking a std::string_view, a Sink among them) with
// & < > " ' replaced by their predefined XML entities; a run without them goes in one piece. A
// template, so that a caller's own writer is called directly rather than through a Sink.
template <typename Write>
void writeEscaped(std::string_view value, Write&& sink) {
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!kXmlSpecial[static_cast<unsigned char>(value[i])]) continue;
    const std::string_view entity = xmlEntity(value[i]);
    if (i > runStart) sink(value.substr(runStart, i - runStart));
    sink(entity);
    runStart = i + 1;
  }
  if (runStart < value.size()) sink(value.substr(runStart));
}

// `value` escaped for XML: `value` itself when nothing in it needs escaping, else its escaped copy,
// kept in `held`. For a value written many times, so that it is escaped once.
std::string_view escapedValue(std::string_view value, std::string& held);

}  // namespace tolvane::text
