#include "platform/text/template.hpp"

#include <algorithm>
#include <array>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdio>
#include <optional>

#include "platform/base/ascii.hpp"

namespace tolvane::text {
namespace {

constexpr bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
constexpr bool isIdentStart(char c) {
  return base::isAlpha(c) || c == '_';
}
// A table: field names are scanned byte by byte for every request.
constexpr auto kIdentChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<std::size_t>(c)] =
        isIdentStart(static_cast<char>(c)) || base::isDigit(static_cast<char>(c));
  }
  return table;
}();
bool isIdentChar(char c) {
  return kIdentChars[static_cast<unsigned char>(c)];
}

constexpr std::array<std::string_view, 13> kUnsupportedWords = {
    "if",    "else",  "end",      "range", "with", "define", "template",
    "block", "break", "continue", "nil",   "true", "false"};

// A token as error texts show it: double-quoted, control and non-ASCII bytes as \xNN, and cut
// after 10 bytes so a runaway action does not flood the message.
std::string quote(std::string_view token) {
  bool cut = token.size() > 10;
  if (cut) token = token.substr(0, 10);
  std::string out = "\"";
  for (char c : token) {
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20 || b >= 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out.append(hex);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  if (cut) out.append("...");
  return out;
}

// The line of the byte at `pos`, counted from 1, and the byte offset of `pos` in that line: only
// error texts show them, so they are counted when one is written, not while parsing.
struct Position {
  int Line;
  int Column;
};

Position positionOf(std::string_view s, std::size_t pos) {
  pos = std::min(pos, s.size());
  const std::string_view before = s.substr(0, pos);
  const std::size_t lastBreak = before.rfind('\n');
  const std::size_t lineStart = lastBreak == std::string_view::npos ? 0 : lastBreak + 1;
  return {static_cast<int>(std::ranges::count(before, '\n')) + 1,
          static_cast<int>(pos - lineStart)};
}

struct RightDelim {
  bool Found = false;
  bool Trim = false;
  std::size_t After = 0;
};

// "}}" or the trimming " -}}" at `p`.
RightDelim rightDelimAt(std::string_view s, std::size_t p) {
  std::string_view rest = s.substr(std::min(p, s.size()));
  if (rest.starts_with("}}")) return {true, false, p + 2};
  if (rest.size() >= 4 && isSpace(rest[0]) && rest.substr(1).starts_with("-}}")) {
    return {true, true, p + 4};
  }
  return {};
}

// The name-based UUID of `value` in the build's namespace; with a label, the UUID of the label in
// the namespace of the value's UUID, so each label gives the same address another stable UUID.
// Upper case, as profiles commonly write them.
std::string nameUuid(std::string_view value, std::string_view label) {
  static const boost::uuids::uuid kNamespace =
      boost::uuids::string_generator()(TOLVANE_UUID_NAMESPACE);
  boost::uuids::uuid id = boost::uuids::name_generator_sha1(kNamespace)(value.data(), value.size());
  if (!label.empty()) id = boost::uuids::name_generator_sha1(id)(label.data(), label.size());
  std::string out = boost::uuids::to_string(id);
  for (char& c : out) c = base::toUpper(c);
  return out;
}

// A parse in progress: the source, the nodes so far, where it stands and its first error.
struct Parser {
  std::string_view S;
  std::vector<Node>& Nodes;
  std::size_t Pos = 0;
  bool TrimLeadingSpace = false;  // the previous action or comment ended in " -}}"
  std::size_t FailedAt = 0;       // the error text names the line of this byte
  std::string Failure;            // the error's description; empty while the parse goes well
};

// Records the parse's error; false, so that a construct's parser may return it.
bool fail(Parser& ps, std::size_t at, std::string description) {
  ps.FailedAt = at;
  ps.Failure = std::move(description);
  return false;
}

// A field starts at `p`: a dot and a letter or underscore.
bool fieldStartsAt(std::string_view s, std::size_t p) {
  return p + 1 < s.size() && s[p] == '.' && isIdentStart(s[p + 1]);
}

// The word uuid, not followed by a further identifier byte, starts at `p`.
bool uuidStartsAt(std::string_view s, std::size_t p) {
  return s.substr(p).starts_with("uuid") && (p + 4 >= s.size() || !isIdentChar(s[p + 4]));
}

// Where an action or comment opens: its "{{", and the first byte after "{{" or "{{- ".
struct Opening {
  std::size_t At;
  std::size_t Inside;
};

// Copies the text up to the next "{{", less the spaces a trim marker on either side removes.
// Returns that "{{", or nothing when the text runs to the end.
std::optional<Opening> textRun(Parser& ps) {
  const std::string_view s = ps.S;
  const std::size_t open = s.find("{{", ps.Pos);
  std::size_t textEnd = open == std::string_view::npos ? s.size() : open;
  const bool trimTrailingSpace = open != std::string_view::npos && open + 3 < s.size() &&
                                 s[open + 2] == '-' && isSpace(s[open + 3]);
  std::size_t textBegin = ps.Pos;
  if (ps.TrimLeadingSpace) {
    while (textBegin < textEnd && isSpace(s[textBegin])) ++textBegin;
  }
  if (trimTrailingSpace) {
    while (textEnd > textBegin && isSpace(s[textEnd - 1])) --textEnd;
  }
  if (textEnd > textBegin)
    ps.Nodes.push_back({NodeKind::text, textBegin, textEnd - textBegin, 0, 0, kNoField});
  if (open == std::string_view::npos) return std::nullopt;
  return Opening{open, open + 2 + (trimTrailingSpace ? 2 : 0)};
}

// "{{/* ... */}}", or with trim markers; it puts out nothing.
bool comment(Parser& ps, Opening opening) {
  const std::size_t close = ps.S.find("*/", opening.Inside + 2);
  if (close == std::string_view::npos) return fail(ps, opening.At, "unclosed comment");
  const RightDelim delim = rightDelimAt(ps.S, close + 2);
  if (!delim.Found) return fail(ps, close, "comment ends before closing delimiter");
  ps.TrimLeadingSpace = delim.Trim;
  ps.Pos = delim.After;
  return true;
}

// What an action has read so far.
struct Action {
  bool HaveField = false;
  bool InUuid = false;  // the action calls uuid; its field, once read, is the last node
  bool HaveLabel = false;
};

// A field, or a chain of them written without spaces: ".Domain.Length". It becomes a node of its
// own, or the argument of uuid.
void field(Parser& ps, Action& action, std::size_t& p) {
  const std::size_t begin = p;
  while (fieldStartsAt(ps.S, p)) {
    ++p;
    while (p < ps.S.size() && isIdentChar(ps.S[p])) ++p;
  }
  ps.Nodes.push_back(
      {action.InUuid ? NodeKind::uuid : NodeKind::field, begin, p - begin, 0, 0, kNoField});
  action.HaveField = true;
}

// The label of uuid: plain bytes, so it reads the same in the template as in the name it gives.
bool label(Parser& ps, Action& action, std::size_t& p) {
  const std::string_view s = ps.S;
  const std::size_t quoteAt = p;
  std::size_t end = ++p;
  while (end < s.size() && s[end] != '"' && s[end] != '\\' && s[end] != '\n') ++end;
  if (end >= s.size() || s[end] != '"') {
    return fail(ps, quoteAt, "unterminated label of uuid: a label is plain text between \"\"");
  }
  ps.Nodes.back().LabelBegin = p;
  ps.Nodes.back().LabelSize = end - p;
  action.HaveLabel = true;
  p = end + 1;
  return true;
}

// Something other than a field where uuid needs one.
bool notUuidArgument(Parser& ps, std::size_t p) {
  const std::string_view s = ps.S;
  std::size_t end = p + 1;
  while (end < s.size() && !isSpace(s[end]) && s[end] != '}') ++end;
  return fail(
      ps, p, "argument " + quote(s.substr(p, end - p)) + " of uuid is not a field, such as .Email");
}

// A token the action cannot hold: the error names it as a word, a field or a stray byte.
bool unexpectedToken(Parser& ps, const Action& action, std::size_t p) {
  const std::string_view s = ps.S;
  const std::size_t tokenBegin = p;
  const char c = s[p];
  if (fieldStartsAt(s, p)) {
    ++p;
    while (p < s.size() && isIdentChar(s[p])) ++p;
  } else if (isIdentStart(c)) {
    while (p < s.size() && isIdentChar(s[p])) ++p;
  } else {
    ++p;
  }
  const std::string_view token = s.substr(tokenBegin, p - tokenBegin);
  if (action.HaveField) return fail(ps, tokenBegin, "unexpected " + quote(token) + " in operand");
  if (isIdentStart(c)) {
    const bool unsupported = std::ranges::find(kUnsupportedWords, token) != kUnsupportedWords.end();
    return fail(ps, tokenBegin,
                unsupported
                    ? quote(token) + " is not supported: an action holds one field, such as .Domain"
                    : "function " + quote(token) + " not defined");
  }
  if (c == '.') {
    return fail(ps, tokenBegin,
                "\".\" is not supported: an action holds one field, such as .Domain");
  }
  return fail(ps, tokenBegin, "unexpected " + quote(token) + " in command");
}

// One token of an action, at `p`, which it moves past the token.
bool token(Parser& ps, Action& action, std::size_t& p) {
  const std::string_view s = ps.S;
  if (!action.HaveField && fieldStartsAt(s, p)) {
    field(ps, action, p);
    return true;
  }
  if (s[p] == '"' && action.InUuid && action.HaveField && !action.HaveLabel) {
    return label(ps, action, p);
  }
  if (action.InUuid && !action.HaveField) return notUuidArgument(ps, p);
  if (!action.HaveField && uuidStartsAt(s, p)) {
    action.InUuid = true;
    p += 4;
    return true;
  }
  return unexpectedToken(ps, action, p);
}

// "{{ .Field }}" or "{{ uuid .Field "label" }}", with trim markers or without.
bool action(Parser& ps, Opening opening) {
  const std::string_view s = ps.S;
  Action action;
  std::size_t p = opening.Inside;
  for (;;) {
    if (p >= s.size()) return fail(ps, opening.At, "unclosed action");
    const std::string_view rest = s.substr(p);
    const bool closes = rest.starts_with("}}");
    const bool trimCloses = rest.starts_with("-}}");
    if ((closes || trimCloses) && action.InUuid && !action.HaveField) {
      return fail(ps, opening.At, "missing field for uuid, such as .Email");
    }
    if (closes) {
      ps.TrimLeadingSpace = false;
      p += 2;
      break;
    }
    // The space before "-}}" may be the one that ended the left trim marker ("{{- -}}").
    if (trimCloses && isSpace(s[p - 1])) {
      ps.TrimLeadingSpace = true;
      p += 3;
      break;
    }
    if (isSpace(s[p])) {
      ++p;
      continue;
    }
    if (!token(ps, action, p)) return false;
  }
  if (!action.HaveField) return fail(ps, opening.At, "missing value for command");
  ps.Pos = p;
  return true;
}

}  // namespace

Parsed parse(std::string_view name, std::string source) {
  Parsed out;
  out.Tmpl.Name = name;
  out.Tmpl.Source = std::move(source);
  Parser ps{.S = out.Tmpl.Source,
            .Nodes = out.Tmpl.Nodes,
            .Pos = 0,
            .TrimLeadingSpace = false,
            .FailedAt = 0,
            .Failure = {}};
  // The shipped templates have a few dozen nodes; one allocation usually holds them all.
  ps.Nodes.reserve(64);
  while (ps.Pos < ps.S.size()) {
    const std::optional<Opening> opening = textRun(ps);
    if (!opening) break;
    const bool ok = ps.S.substr(opening->Inside).starts_with("/*") ? comment(ps, *opening)
                                                                   : action(ps, *opening);
    if (!ok) {
      out.Error = TemplateError{.Name = std::string(name),
                                .Line = positionOf(ps.S, ps.FailedAt).Line,
                                .Column = std::nullopt,
                                .Description = std::move(ps.Failure)};
      ps.Nodes.clear();
      return out;
    }
  }
  return out;
}

NodeOutput evaluate(const Template& tmpl, const Node& node, std::string_view typeName,
                    std::span<const Field> fields) {
  NodeOutput out;
  std::string_view piece = std::string_view(tmpl.Source).substr(node.Begin, node.Size);
  if (node.Kind == NodeKind::text) {
    out.Bytes = piece;
    return out;
  }
  // piece is ".Name" or a chain ".Name.More".
  std::string_view chain = piece.substr(1);
  std::string_view name = chain.substr(0, chain.find('.'));
  auto field = std::ranges::find(fields, name, &Field::Name);
  std::string_view missing;
  std::string_view inType = typeName;
  if (field == fields.end()) {
    missing = name;
  } else if (name.size() < chain.size()) {
    // Field values are plain text, which has no fields of its own.
    std::string_view rest = chain.substr(name.size() + 1);
    missing = rest.substr(0, rest.find('.'));
    inType = "string";
  } else if (node.Kind == NodeKind::uuid) {
    out.Computed = nameUuid(field->Value,
                            std::string_view(tmpl.Source).substr(node.LabelBegin, node.LabelSize));
    out.Bytes = out.Computed;
    out.Escape = true;
    return out;
  } else {
    out.Bytes = field->Value;
    out.Escape = true;
    return out;
  }
  std::string context(piece.substr(0, 20));
  if (piece.size() > 20) context.append("...");
  const Position at = positionOf(tmpl.Source, node.Begin);
  std::string description =
      "executing \"" + tmpl.Name + "\" at <" + context + ">: can't evaluate field ";
  description.append(missing);
  description.append(" in type ");
  description.append(inType);
  out.Error = TemplateError{.Name = tmpl.Name,
                            .Line = at.Line,
                            .Column = at.Column,
                            .Description = std::move(description)};
  return out;
}

void bindFields(Template& tmpl, std::span<const std::string_view> names) {
  for (Node& node : tmpl.Nodes) {
    if (node.Kind != NodeKind::field) continue;
    const std::string_view name =
        std::string_view(tmpl.Source).substr(node.Begin + 1, node.Size - 1);
    const auto found = std::ranges::find(names, name);
    node.Field = found != names.end() && found - names.begin() < kNoField
                     ? static_cast<std::uint8_t>(found - names.begin())
                     : kNoField;
  }
}

namespace {

// Whether `value` holds a byte xmlEntity replaces: four bytes' entries at a time, with one branch.
bool hasXmlSpecial(std::string_view value) {
  // As numbers, so that the four are or-ed without a branch each.
  const auto special = [&value](std::size_t i) {
    return static_cast<unsigned>(kXmlSpecial[static_cast<unsigned char>(value[i])]);
  };
  std::size_t i = 0;
  for (; i + 4 <= value.size(); i += 4) {
    if ((special(i) | special(i + 1) | special(i + 2) | special(i + 3)) != 0) return true;
  }
  for (; i < value.size(); ++i) {
    if (special(i) != 0) return true;
  }
  return false;
}

}  // namespace

std::string_view escapedValue(std::string_view value, std::string& held) {
  if (!hasXmlSpecial(value)) return value;
  held.clear();
  writeEscaped(value, [&held](std::string_view piece) { held.append(piece); });
  return held;
}

std::string formatError(const TemplateError& error) {
  std::string out = "template: ";
  out.append(error.Name);
  out.push_back(':');
  out.append(std::to_string(error.Line));
  if (error.Column) {
    out.push_back(':');
    out.append(std::to_string(*error.Column));
  }
  out.append(": ");
  out.append(error.Description);
  return out;
}

std::optional<TemplateError> execute(const Template& tmpl, std::string_view typeName,
                                     std::span<const Field> fields, const Sink& sink) {
  for (const Node& node : tmpl.Nodes) {
    NodeOutput out = evaluate(tmpl, node, typeName, fields);
    if (out.Error) return std::move(out.Error);
    if (out.Escape) {
      writeEscaped(out.Bytes, sink);
    } else {
      sink(out.Bytes);
    }
  }
  return std::nullopt;
}

}  // namespace tolvane::text
