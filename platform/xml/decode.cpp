#include "platform/xml/decode.hpp"

// The system's expat is built with DTD support; this exposes its entity amplification limits.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "platform/base/ascii.hpp"
#include "platform/base/secret_number.hpp"
#include "platform/xml/internal/decode_error.hpp"
#include "platform/xml/limits.hpp"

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
  // The name as written, prefix included: where it starts in State::Names, and its length.
  std::size_t NameAt;
  std::size_t NameSize;
};

struct State {
  XML_Parser Parser;
  std::string_view Document;
  std::string_view RootLocalName;
  std::span<const Path> Paths;
  Decoded Result;
  std::vector<Frame> Stack;
  std::string Names;  // the open elements' names, one after another
  bool RootSeen = false;
  bool RootEnded = false;

  bool stopped() const { return RootEnded || !Result.Error.empty(); }
};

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
    fail(s, unsupportedVersion(version));
  } else if (encoding != nullptr && !base::equalsIgnoreCase(encoding, "utf-8")) {
    fail(s, unsupportedEncoding(encoding));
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
  // Most tags hold no reference at all; only those that do need the line expat counts up to.
  if (s.Document.substr(begin, end - begin).find('&') == std::string_view::npos) return false;
  auto error = foreignEntityIn(s.Document, begin, end, XML_GetCurrentLineNumber(s.Parser));
  if (!error) return false;
  fail(s, std::move(*error));
  return true;
}

void onStart(void* data, const XML_Char* name, const XML_Char** atts) {
  State& s = *static_cast<State*>(data);
  if (s.stopped()) return;
  if (s.Stack.size() == kMaxDepth) {
    fail(s, depthExceeded(XML_GetCurrentLineNumber(s.Parser)));
    return;
  }
  if (refuseForeignEntityInTag(s)) return;

  const std::string_view written(name);
  auto [prefix, local] = splitName(written);
  Frame frame{0, 0, s.Names.size(), written.size()};
  if (s.Stack.empty()) {
    if (local != s.RootLocalName) {
      fail(s, unexpectedRoot(s.RootLocalName, local));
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
  s.Names.append(written);
  s.Stack.push_back(frame);
}

void onEnd(void* data, const XML_Char*) {
  State& s = *static_cast<State*>(data);
  if (s.stopped() || s.Stack.empty()) return;
  s.Names.resize(s.Stack.back().NameAt);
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
  fail(s, entityInContent(XML_GetCurrentLineNumber(s.Parser),
                          std::string_view(text, static_cast<std::size_t>(length))));
}

std::string expatError(const State& s) {
  std::optional<std::string_view> open;
  if (!s.Stack.empty()) {
    open = std::string_view(s.Names).substr(s.Stack.back().NameAt, s.Stack.back().NameSize);
  }
  return describe({XML_GetErrorCode(s.Parser), XML_GetCurrentLineNumber(s.Parser),
                   XML_GetCurrentByteIndex(s.Parser), s.Document, s.RootSeen, open});
}

using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)>;

// The thread's parser between documents, reset for each, so that a document does not pay for
// allocating and freeing a parser's tables and buffers; beside it the element stack's room,
// emptied.
struct Kept {
  ParserPtr Parser{nullptr, &XML_ParserFree};
  std::vector<Frame> Stack;
  std::string Names;
};
thread_local Kept kept;

}  // namespace

unsigned long parserHashSalt() {
  const std::optional<std::uint64_t> salt = base::secretNumber();
  if (!salt) return 0;
  return *salt == 0 ? 1 : static_cast<unsigned long>(*salt);
}

Decoded decode(std::string_view document, std::string_view rootLocalName,
               std::span<const Path> paths) {
  if (paths.size() > kMaxPaths) throw std::invalid_argument("xml::decode: too many paths");

  // Taken out of the thread's keeping for this document: a decode that throws frees it, and one
  // that runs inside another (it never does) would get a parser of its own.
  ParserPtr parser = std::move(kept.Parser);
  std::vector<Frame> stack = std::move(kept.Stack);
  std::string names = std::move(kept.Names);
  // A reset clears every handler, setting and the salt; all are set again below. It refuses a
  // parser it cannot vouch for, which is then replaced.
  if (!parser || XML_ParserReset(parser.get(), "UTF-8") != XML_TRUE) {
    parser.reset(XML_ParserCreate("UTF-8"));
  }
  if (!parser) throw std::bad_alloc();

  // Left at 0, expat would ask the kernel for a salt of its own on every document.
  XML_SetHashSalt(parser.get(), parserHashSalt());
  State s{parser.get(), document, rootLocalName, paths, {}, std::move(stack), std::move(names)};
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

  Decoded outcome;
  if (s.RootEnded) {
    outcome = std::move(s.Result);
  } else {
    outcome.Error = !s.Result.Error.empty() ? std::move(s.Result.Error) : expatError(s);
  }
  // What a parser holds on to grows with the largest document it read; only a small one's is
  // kept.
  if (document.size() <= limits::kKeptParserDocumentBytes) {
    s.Stack.clear();
    s.Names.clear();
    kept.Parser = std::move(parser);
    kept.Stack = std::move(s.Stack);
    kept.Names = std::move(s.Names);
  }
  return outcome;
}

}  // namespace tolvane::xml
