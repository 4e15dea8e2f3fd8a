#include "platform/xml/decode.hpp"

// The system's expat is built with DTD support; this exposes its entity amplification limits.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace tolvane::xml {
namespace {

constexpr std::string_view kXmlPrefixNamespace = "http://www.w3.org/XML/1998/namespace";

// Entity expansion in attribute values happens inside expat before we can refuse it; cut it off
// early, since any document that expands a DTD entity is refused anyway.
constexpr float kMaxAmplification = 2.0f;
constexpr unsigned long long kAmplificationThresholdBytes = 64 * 1024;

// Bytes handed to expat per call; its length parameter is an int.
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

struct Frame {
  std::uint64_t Alive;  // paths whose names match down to this element
  std::uint64_t Leaf;   // paths that end at this element
  std::string RawName;  // as written, prefix included
};

struct State {
  XML_Parser Parser;
  std::string_view Document;
  std::string_view RootLocalName;
  std::span<const Path> Paths;
  Decoded Result;
  std::vector<Frame> Stack;
  bool RootSeen = false;
  bool RootEnded = false;

  bool stopped() const { return RootEnded || !Result.Error.empty(); }
};

// A character reference or entity reference as far as it is well formed, from its "&".
struct Reference {
  std::string_view Text;  // "&name", "&#123", "&#x", or "&" alone
  bool Semicolon;         // the next byte is ";"
};

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isNameStart(char c) {
  return isAsciiLetter(c) || c == '_' || c == ':' || (c & 0x80) != 0;
}
bool isNameByte(char c) {
  return isNameStart(c) || isDigit(c) || c == '.' || c == '-';
}

Reference scanReference(std::string_view doc, std::size_t amp) {
  std::size_t i = amp + 1;
  if (i < doc.size() && doc[i] == '#') {
    ++i;
    if (i < doc.size() && doc[i] == 'x') {
      ++i;
      while (i < doc.size() && isHexDigit(doc[i])) ++i;
    } else {
      while (i < doc.size() && isDigit(doc[i])) ++i;
    }
  } else if (i < doc.size() && isNameStart(doc[i])) {
    while (i < doc.size() && isNameByte(doc[i])) ++i;
  }
  return {doc.substr(amp, i - amp), i < doc.size() && doc[i] == ';'};
}

bool isPredefined(std::string_view name) {
  return name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot";
}

// A named reference that is not one of the five predefined entities.
bool isForeignEntity(const Reference& ref) {
  return ref.Text.size() > 1 && ref.Text[1] != '#' && !isPredefined(ref.Text.substr(1));
}

std::string entityDescription(const Reference& ref) {
  std::string text = "invalid character entity ";
  text.append(ref.Text);
  text.append(ref.Semicolon ? ";" : " (no semicolon)");
  return text;
}

std::string syntaxError(XML_Size line, std::string_view description) {
  std::string text = "XML syntax error on line ";
  text.append(std::to_string(line));
  text.append(": ");
  text.append(description);
  return text;
}

// Line breaks as expat counts them: LF, CR LF and a lone CR each count once.
XML_Size lineBreaks(std::string_view bytes) {
  XML_Size n = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n' || (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n'))) {
      ++n;
    }
  }
  return n;
}

// The value in double quotes with backslash escapes, as error texts show declared values.
std::string quote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
          out += hex;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Prefix and local name; a colon first or last in the name does not split it.
std::pair<std::string_view, std::string_view> splitName(std::string_view raw) {
  std::size_t colon = raw.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == raw.size()) return {{}, raw};
  return {raw.substr(0, colon), raw.substr(colon + 1)};
}

// The namespace for the root's prefix, from the root's own declarations (nothing encloses it).
std::string rootNamespace(std::string_view prefix, const XML_Char** atts) {
  if (prefix == "xmlns") return std::string(prefix);
  if (prefix == "xml") return std::string(kXmlPrefixNamespace);
  std::string wanted = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  for (const XML_Char** a = atts; a[0] != nullptr; a += 2) {
    if (wanted == a[0]) return a[1];
  }
  return std::string(prefix);
}

void fail(State& s, std::string text) {
  if (s.Result.Error.empty()) s.Result.Error = std::move(text);
  XML_StopParser(s.Parser, XML_FALSE);
}

void onXmlDecl(void* data, const XML_Char* version, const XML_Char* encoding, int) {
  State& s = *static_cast<State*>(data);
  if (version != nullptr && std::strcmp(version, "1.0") != 0) {
    fail(s, "xml: unsupported version " + quote(version) + "; only version 1.0 is supported");
  } else if (encoding != nullptr && !equalsIgnoringAsciiCase(encoding, "utf-8")) {
    fail(s, "xml: encoding " + quote(encoding) + " declared but no converter for it is available");
  }
}

// Entities declared in a DOCTYPE are expanded by expat inside attribute values before we see
// them; refuse them from the raw start tag, as in content.
bool refuseForeignEntityInTag(State& s) {
  XML_Index start = XML_GetCurrentByteIndex(s.Parser);
  int count = XML_GetCurrentByteCount(s.Parser);
  if (start < 0 || count <= 0) return false;
  auto begin = static_cast<std::size_t>(start);
  auto end = begin + static_cast<std::size_t>(count);
  if (end > s.Document.size()) return false;
  for (std::size_t i = s.Document.find('&', begin); i < end; i = s.Document.find('&', i + 1)) {
    Reference ref = scanReference(s.Document, i);
    if (isForeignEntity(ref)) {
      XML_Size line =
          XML_GetCurrentLineNumber(s.Parser) + lineBreaks(s.Document.substr(begin, i - begin));
      fail(s, syntaxError(line, entityDescription(ref)));
      return true;
    }
  }
  return false;
}

void onStart(void* data, const XML_Char* name, const XML_Char** atts) {
  State& s = *static_cast<State*>(data);
  if (s.stopped()) return;
  if (s.Stack.size() == kMaxDepth) {
    fail(s, syntaxError(XML_GetCurrentLineNumber(s.Parser), "exceeded max depth"));
    return;
  }
  if (refuseForeignEntityInTag(s)) return;

  auto [prefix, local] = splitName(name);
  Frame frame{0, 0, name};
  if (s.Stack.empty()) {
    if (local != s.RootLocalName) {
      fail(s, "expected element type <" + std::string(s.RootLocalName) + "> but have <" +
                  std::string(local) + ">");
      return;
    }
    s.RootSeen = true;
    s.Result.Root = {rootNamespace(prefix, atts), std::string(local)};
    for (std::size_t i = 0; i < s.Paths.size(); ++i) {
      frame.Alive |= std::uint64_t{1} << i;
      if (s.Paths[i].empty()) frame.Leaf |= std::uint64_t{1} << i;
    }
  } else {
    const std::size_t depth = s.Stack.size();  // the root is depth 0
    const std::uint64_t parentAlive = s.Stack.back().Alive;
    for (std::size_t i = 0; i < s.Paths.size(); ++i) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      const Path& path = s.Paths[i];
      if ((parentAlive & bit) == 0 || path.size() < depth || path[depth - 1] != local) continue;
      frame.Alive |= bit;
      if (path.size() == depth) frame.Leaf |= bit;
    }
  }
  // The last occurrence of an element wins, even when it is empty.
  for (std::size_t i = 0; i < s.Paths.size(); ++i) {
    if ((frame.Leaf >> i) & 1) s.Result.Texts[i].clear();
  }
  s.Stack.push_back(std::move(frame));
}

void onEnd(void* data, const XML_Char*) {
  State& s = *static_cast<State*>(data);
  if (s.stopped() || s.Stack.empty()) return;
  s.Stack.pop_back();
  if (s.Stack.empty()) {
    // Nothing after the root's end tag is read, not even for syntax.
    s.RootEnded = true;
    XML_StopParser(s.Parser, XML_FALSE);
  }
}

void onCharacters(void* data, const XML_Char* text, int length) {
  State& s = *static_cast<State*>(data);
  if (s.stopped() || s.Stack.empty() || s.Stack.back().Leaf == 0) return;
  for (std::size_t i = 0; i < s.Paths.size(); ++i) {
    if ((s.Stack.back().Leaf >> i) & 1) {
      s.Result.Texts[i].append(text, static_cast<std::size_t>(length));
    }
  }
}

// With a default handler set, expat hands over entity references it would otherwise expand from
// the DOCTYPE (or could not resolve) instead of expanding them; in content they are refused.
void onDefault(void* data, const XML_Char* text, int length) {
  State& s = *static_cast<State*>(data);
  if (s.stopped() || s.Stack.empty() || length < 1 || text[0] != '&') return;
  std::string_view ref(text, static_cast<std::size_t>(length));
  fail(s, syntaxError(XML_GetCurrentLineNumber(s.Parser),
                      "invalid character entity " + std::string(ref)));
}

// The reference an expat error points into, if the error is about one.
std::optional<std::string> referenceError(const State& s, XML_Error code, std::size_t at,
                                          XML_Size line) {
  std::string_view doc = s.Document;
  if (at > doc.size()) return std::nullopt;
  if (code == XML_ERROR_UNDEFINED_ENTITY) {
    // In content expat points at the "&"; in an attribute value at the start of the tag.
    for (std::size_t i = doc.find('&', at); i != std::string_view::npos; i = doc.find('&', i + 1)) {
      Reference ref = scanReference(doc, i);
      if (isForeignEntity(ref)) {
        return syntaxError(line + lineBreaks(doc.substr(at, i - at)), entityDescription(ref));
      }
    }
    return std::nullopt;
  }
  if (code == XML_ERROR_BAD_CHAR_REF) {
    if (at < doc.size() && doc[at] == '&') {
      return syntaxError(line, entityDescription(scanReference(doc, at)));
    }
    return std::nullopt;
  }
  if (code == XML_ERROR_INVALID_TOKEN) {
    // Expat points where a reference broke off; walk back to its "&".
    std::size_t j = at;
    while (j > 0 && (isNameByte(doc[j - 1]) || doc[j - 1] == '#')) --j;
    if (j == 0 || doc[j - 1] != '&') return std::nullopt;
    Reference ref = scanReference(doc, j - 1);
    if (j - 1 + ref.Text.size() != at) return std::nullopt;
    return syntaxError(line, entityDescription(ref));
  }
  return std::nullopt;
}

std::string expatError(const State& s) {
  const XML_Error code = XML_GetErrorCode(s.Parser);
  const XML_Size line = XML_GetCurrentLineNumber(s.Parser);
  const XML_Index at = XML_GetCurrentByteIndex(s.Parser);
  switch (code) {
    case XML_ERROR_NO_ELEMENTS:
      if (!s.RootSeen) return "EOF";
      [[fallthrough]];
    case XML_ERROR_UNCLOSED_TOKEN:
    case XML_ERROR_PARTIAL_CHAR:
    case XML_ERROR_UNCLOSED_CDATA_SECTION:
      return syntaxError(1 + lineBreaks(s.Document), "unexpected EOF");
    case XML_ERROR_TAG_MISMATCH:
      if (at >= 0 && !s.Stack.empty()) {
        std::string_view rest = s.Document.substr(std::min(s.Document.size(), std::size_t(at)));
        std::string_view closing = rest.substr(0, rest.find_first_of(" \t\r\n>"));
        return syntaxError(line, "element <" + s.Stack.back().RawName + "> closed by </" +
                                     std::string(closing) + ">");
      }
      break;
    default:
      if (at >= 0) {
        if (auto text = referenceError(s, code, static_cast<std::size_t>(at), line)) return *text;
      }
  }
  const XML_LChar* description = XML_ErrorString(code);
  return syntaxError(line, description != nullptr ? description : "unknown error");
}

}  // namespace

Decoded decode(std::string_view document, std::string_view rootLocalName,
               std::span<const Path> paths) {
  if (paths.size() > kMaxPaths) throw std::invalid_argument("xml::decode: too many paths");

  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreate("UTF-8"), &XML_ParserFree);
  if (!parser) throw std::bad_alloc();

  State s{parser.get(), document, rootLocalName, paths, {}, {}};
  s.Result.Texts.resize(paths.size());
  XML_SetUserData(s.Parser, &s);
  XML_SetXmlDeclHandler(s.Parser, onXmlDecl);
  XML_SetElementHandler(s.Parser, onStart, onEnd);
  XML_SetCharacterDataHandler(s.Parser, onCharacters);
  XML_SetDefaultHandler(s.Parser, onDefault);
  XML_SetParamEntityParsing(s.Parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(s.Parser, kMaxAmplification);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(s.Parser, kAmplificationThresholdBytes);

  std::size_t offset = 0;
  bool last = false;
  XML_Status status = XML_STATUS_OK;
  while (!last && status == XML_STATUS_OK) {
    const std::size_t n = std::min(kChunkBytes, document.size() - offset);
    last = offset + n == document.size();
    status = XML_Parse(s.Parser, document.data() + offset, static_cast<int>(n),
                       last ? XML_TRUE : XML_FALSE);
    offset += n;
  }

  if (s.RootEnded) return std::move(s.Result);
  Decoded failed;
  failed.Error = !s.Result.Error.empty() ? std::move(s.Result.Error) : expatError(s);
  return failed;
}

}  // namespace tolvane::xml
