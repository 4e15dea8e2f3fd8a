#include "platform/text/template.hpp"

#include <algorithm>
#include <array>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdio>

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

std::string parseError(std::string_view name, int line, std::string_view description) {
  std::string out = "template: ";
  out.append(name);
  out.push_back(':');
  out.append(std::to_string(line));
  out.append(": ");
  out.append(description);
  return out;
}

}  // namespace

Parsed parse(std::string_view name, std::string source) {
  Parsed out;
  out.Tmpl.Name = name;
  out.Tmpl.Source = std::move(source);
  std::string_view s = out.Tmpl.Source;
  std::vector<Node>& nodes = out.Tmpl.Nodes;
  // The shipped templates have a few dozen nodes; one allocation usually holds them all.
  nodes.reserve(64);
  // The error text names the line of the byte at `at`.
  auto fail = [&](std::size_t at, std::string_view description) {
    out.Error = parseError(name, positionOf(s, at).Line, description);
    nodes.clear();
  };

  std::size_t pos = 0;
  bool trimLeadingSpace = false;
  while (pos < s.size()) {
    std::size_t open = s.find("{{", pos);
    std::size_t textEnd = open == std::string_view::npos ? s.size() : open;
    bool trimTrailingSpace = open != std::string_view::npos && open + 3 < s.size() &&
                             s[open + 2] == '-' && isSpace(s[open + 3]);

    std::size_t textBegin = pos;
    if (trimLeadingSpace) {
      while (textBegin < textEnd && isSpace(s[textBegin])) ++textBegin;
    }
    if (trimTrailingSpace) {
      while (textEnd > textBegin && isSpace(s[textEnd - 1])) --textEnd;
    }
    if (textEnd > textBegin) {
      nodes.push_back({NodeKind::text, textBegin, textEnd - textBegin, 0, 0});
    }
    if (open == std::string_view::npos) break;

    std::size_t p = open + 2 + (trimTrailingSpace ? 2 : 0);

    if (s.substr(p).starts_with("/*")) {
      std::size_t close = s.find("*/", p + 2);
      if (close == std::string_view::npos) {
        fail(open, "unclosed comment");
        return out;
      }
      RightDelim delim = rightDelimAt(s, close + 2);
      if (!delim.Found) {
        fail(close, "comment ends before closing delimiter");
        return out;
      }
      trimLeadingSpace = delim.Trim;
      pos = delim.After;
      continue;
    }

    bool haveField = false;
    bool inUuid = false;  // the action calls uuid; its field, once read, is the last node
    bool haveLabel = false;
    for (;;) {
      if (p >= s.size()) {
        fail(open, "unclosed action");
        return out;
      }
      if ((s.substr(p).starts_with("}}") || (s[p] == '-' && s.substr(p + 1).starts_with("}}"))) &&
          inUuid && !haveField) {
        fail(open, "missing field for uuid, such as .Email");
        return out;
      }
      if (s.substr(p).starts_with("}}")) {
        trimLeadingSpace = false;
        p += 2;
        break;
      }
      // The space before "-}}" may be the one that ended the left trim marker ("{{- -}}").
      if (s[p] == '-' && s.substr(p + 1).starts_with("}}") && isSpace(s[p - 1])) {
        trimLeadingSpace = true;
        p += 3;
        break;
      }
      if (isSpace(s[p])) {
        ++p;
        continue;
      }

      const std::size_t tokenBegin = p;
      const char c = s[p];
      if (c == '.' && p + 1 < s.size() && isIdentStart(s[p + 1]) && !haveField) {
        // A field, or a chain of them written without spaces: ".Domain.Length".
        while (p < s.size() && s[p] == '.' && p + 1 < s.size() && isIdentStart(s[p + 1])) {
          ++p;
          while (p < s.size() && isIdentChar(s[p])) ++p;
        }
        nodes.push_back(
            {inUuid ? NodeKind::uuid : NodeKind::field, tokenBegin, p - tokenBegin, 0, 0});
        haveField = true;
        continue;
      }
      if (c == '"' && inUuid && haveField && !haveLabel) {
        // A label: plain bytes, so it reads the same in the template as in the name it gives.
        std::size_t end = ++p;
        while (end < s.size() && s[end] != '"' && s[end] != '\\' && s[end] != '\n') ++end;
        if (end >= s.size() || s[end] != '"') {
          fail(tokenBegin, "unterminated label of uuid: a label is plain text between \"\"");
          return out;
        }
        nodes.back().LabelBegin = p;
        nodes.back().LabelSize = end - p;
        haveLabel = true;
        p = end + 1;
        continue;
      }
      if (inUuid && !haveField) {
        std::size_t end = p + 1;
        while (end < s.size() && !isSpace(s[end]) && s[end] != '}') ++end;
        fail(tokenBegin,
             "argument " + quote(s.substr(p, end - p)) + " of uuid is not a field, such as .Email");
        return out;
      }
      if (!haveField && s.substr(p).starts_with("uuid") &&
          (p + 4 >= s.size() || !isIdentChar(s[p + 4]))) {
        inUuid = true;
        p += 4;
        continue;
      }

      if (c == '.' && p + 1 < s.size() && isIdentStart(s[p + 1])) {
        ++p;
        while (p < s.size() && isIdentChar(s[p])) ++p;
      } else if (isIdentStart(c)) {
        while (p < s.size() && isIdentChar(s[p])) ++p;
      } else {
        ++p;
      }
      std::string_view token = s.substr(tokenBegin, p - tokenBegin);
      if (haveField) {
        fail(tokenBegin, "unexpected " + quote(token) + " in operand");
      } else if (isIdentStart(c)) {
        bool unsupported = std::ranges::find(kUnsupportedWords, token) != kUnsupportedWords.end();
        fail(tokenBegin, unsupported ? quote(token) +
                                           " is not supported: an action holds one field, such "
                                           "as .Domain"
                                     : "function " + quote(token) + " not defined");
      } else if (c == '.') {
        fail(tokenBegin, "\".\" is not supported: an action holds one field, such as .Domain");
      } else {
        fail(tokenBegin, "unexpected " + quote(token) + " in command");
      }
      return out;
    }
    if (!haveField) {
      fail(open, "missing value for command");
      return out;
    }
    pos = p;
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
  out.Error = "template: " + tmpl.Name + ":" + std::to_string(at.Line) + ":" +
              std::to_string(at.Column) + ": executing \"" + tmpl.Name + "\" at <" + context +
              ">: can't evaluate field ";
  out.Error.append(missing);
  out.Error.append(" in type ");
  out.Error.append(inType);
  return out;
}

std::string execute(const Template& tmpl, std::string_view typeName, std::span<const Field> fields,
                    const Sink& sink) {
  for (const Node& node : tmpl.Nodes) {
    NodeOutput out = evaluate(tmpl, node, typeName, fields);
    if (!out.Error.empty()) return out.Error;
    if (out.Escape) {
      writeEscaped(out.Bytes, sink);
    } else {
      sink(out.Bytes);
    }
  }
  return {};
}

}  // namespace tolvane::text
