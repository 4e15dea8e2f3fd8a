// An element-path decoder for small XML request documents: checks the root element's local name,
// records the root's namespace, and collects the text of the elements found at fixed paths below
// the root. Decoding stops at the root's end tag; what follows is never read.
//
//   auto got = xml::decode(body, "Autodiscover", paths);  // paths: {{"Request", "EMailAddress"}}
//   if (got.Error.empty()) use(got.Root.Space, got.Texts[0]);
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::xml {

// Local names of the elements from the root's child down to the element whose text is wanted.
using Path = std::vector<std::string_view>;

// An element name: the namespace in scope for it (or its undeclared prefix) and its local name.
struct Name {
  std::string Space;
  std::string Local;
};

// Outcome of a decode: Error is empty on success, else the text to report.
struct Decoded {
  Name Root;
  std::vector<std::string> Texts;  // one per path, empty where the element is absent
  std::string Error;
};

// Elements nested deeper than this are refused, so no input can exhaust memory.
inline constexpr std::size_t kMaxDepth = 256;

// Most paths one decode call may ask for.
inline constexpr std::size_t kMaxPaths = 64;

// The salt of one parser's hash tables against flooding: a keyed function of a per-thread
// counter, its key drawn from the kernel once per thread, so each document gets an unpredictable
// salt without a system call of its own. 0 (the parser then draws one itself) only when the
// kernel gave no key.
unsigned long parserHashSalt();

// Decodes `document` (read as UTF-8) whose root must have the local name `rootLocalName`; gives
// one text per entry of `paths` (at most kMaxPaths, else std::invalid_argument).
Decoded decode(std::string_view document, std::string_view rootLocalName,
               std::span<const Path> paths);

}  // namespace tolvane::xml
