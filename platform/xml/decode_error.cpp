/*
 * Turns XML decoding failures into the one-line texts a caller reports. One group of functions
 * words refusals the decoder makes itself, such as a version, an encoding, a root name or the
 * nesting depth; describe() words what expat reports, preferring a text that names the broken
 * reference or mismatched tag and falling back on expat's own description. Both groups share one
 * scanner for references and one line counter, which adds the breaks between a known position and
 * the reference to that position's line. Nothing here keeps state between calls.
 */
#include "platform/xml/internal/decode_error.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/base/ascii.hpp"

namespace tolvane::xml {
namespace {

// A character reference or entity reference as far as it is well formed, from its "&".
struct Reference {
  std::string_view Text;  // "&name", "&#123", "&#x", or "&" alone
  bool Semicolon;         // the next byte is ";"
};

using base::isDigit;
using base::isHexDigit;

// A byte with the high bit set passes as a letter, so UTF-8 names are accepted without being
// decoded.
bool isNameStart(char c) {
  return base::isAlpha(c) || c == '_' || c == ':' || (c & 0x80) != 0;
}
bool isNameByte(char c) {
  return isNameStart(c) || isDigit(c) || c == '.' || c == '-';
}

// `amp` must be the index of a "&". For "&nbsp;" the result is "&nbsp" with Semicolon true; for "&
// b" it is "&" alone with Semicolon false. Only a lowercase "x" starts a hex reference, so
// "&#X41;" stops at "&#".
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

// Case matters: "LT" is not predefined and so counts as foreign.
bool isPredefined(std::string_view name) {
  return name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot";
}

// A named reference that is not one of the five predefined entities.
bool isForeignEntity(const Reference& ref) {
  // The size test comes first because a lone "&" has no Text[1] to look at.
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
    // A CR before an LF is left for the LF to count, so "a\r\nb\rc" has two breaks. A CR that ends
    // the view counts by itself.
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
        // The cast keeps bytes from 0x80 up out of this branch where char is signed, so UTF-8 text
        // passes through unescaped.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          // Room for a backslash, "x", two hex digits and the terminating null.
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

// The reference an expat error points into, if the error is about one.
std::optional<std::string> referenceError(std::string_view doc, XML_Error code, std::size_t at,
                                          XML_Size line) {
  // Equal to the size is allowed: an error at the very end of the text can still follow a broken
  // reference.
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
    // In "a &foo bar" with `at` 6, the space after "foo", the walk stops at j = 3, just past the
    // "&".
    if (j == 0 || doc[j - 1] != '&') return std::nullopt;
    Reference ref = scanReference(doc, j - 1);
    // The forward scan must end exactly where expat stopped. The walk back accepts any name bytes,
    // so for "&-x" it reaches the "&" although the scan yields only "&"; such an error is left to
    // the general text.
    if (j - 1 + ref.Text.size() != at) return std::nullopt;
    // No name byte is a line break, so the line of `at` is also the line of the "&".
    return syntaxError(line, entityDescription(ref));
  }
  return std::nullopt;
}

}  // namespace

std::string unsupportedVersion(std::string_view version) {
  return "xml: unsupported version " + quote(version) + "; only version 1.0 is supported";
}

std::string unsupportedEncoding(std::string_view encoding) {
  return "xml: encoding " + quote(encoding) + " declared but no converter for it is available";
}

std::string unexpectedRoot(std::string_view wanted, std::string_view found) {
  return "expected element type <" + std::string(wanted) + "> but have <" + std::string(found) +
         ">";
}

std::string depthExceeded(XML_Size line) {
  return syntaxError(line, "exceeded max depth");
}

// `reference` is quoted as it stands, so its ";" has to be part of it.
std::string entityInContent(XML_Size line, std::string_view reference) {
  return syntaxError(line, "invalid character entity " + std::string(reference));
}

// `line` is the line of `begin`; breaks before the reference are added to it. The "&" must lie
// before `end`, but the reference is scanned in the whole document and so is not cut short there.
std::optional<std::string> foreignEntityIn(std::string_view document, std::size_t begin,
                                           std::size_t end, XML_Size line) {
  // Searched within the range only: the rest of the document may be long.
  const std::string_view range = document.substr(0, end);
  for (std::size_t i = range.find('&', begin); i != std::string_view::npos;
       i = range.find('&', i + 1)) {
    Reference ref = scanReference(document, i);
    if (isForeignEntity(ref)) {
      return syntaxError(line + lineBreaks(document.substr(begin, i - begin)),
                         entityDescription(ref));
    }
  }
  return std::nullopt;
}

std::string describe(const ExpatFailure& f) {
  switch (f.Code) {
    case XML_ERROR_NO_ELEMENTS:
      if (!f.RootSeen) return "EOF";
      [[fallthrough]];
    case XML_ERROR_UNCLOSED_TOKEN:
    case XML_ERROR_PARTIAL_CHAR:
    case XML_ERROR_UNCLOSED_CDATA_SECTION:
      // Reports the line on which the document ends, counted from its text, instead of the line
      // expat gives: "<a>\n<b" gives 2.
      return syntaxError(1 + lineBreaks(f.Document), "unexpected EOF");
    case XML_ERROR_TAG_MISMATCH:
      if (f.At >= 0 && f.OpenElement) {
        // The position is clamped because substr throws when it starts past the end.
        std::string_view rest = f.Document.substr(std::min(f.Document.size(), std::size_t(f.At)));
        // The name runs from the error position to the first blank or ">": with "<a></b >" and At
        // 5 it is "b", giving "element <a> closed by </b>".
        std::string_view closing = rest.substr(0, rest.find_first_of(" \t\r\n>"));
        return syntaxError(f.Line, "element <" + std::string(*f.OpenElement) + "> closed by </" +
                                       std::string(closing) + ">");
      }
      break;
    default:
      // A negative index means no known position, and the cast below would turn it into a huge
      // offset.
      if (f.At >= 0) {
        if (auto text =
                referenceError(f.Document, f.Code, static_cast<std::size_t>(f.At), f.Line)) {
          return *text;
        }
      }
  }
  const XML_LChar* description = XML_ErrorString(f.Code);
  return syntaxError(f.Line, description != nullptr ? description : "unknown error");
}

}  // namespace tolvane::xml
