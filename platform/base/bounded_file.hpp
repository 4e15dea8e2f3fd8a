// A whole small file read without waiting on anyone: only a regular file, opened non-blocking (a
// FIFO or device at the path neither holds the caller nor is read), and only up to a bound.
//
//   base::FileText text = base::readBoundedFile(path, limits::kPemFileBytes);
//   if (!text.Error.empty()) return fail(text.Error);
#pragma once

#include <cstddef>
#include <string>

namespace tolvane::base {

struct FileText {
  std::string Data;
  // Empty on success, else "open <path>: <errno text>" or "read <path>: " and "is a directory",
  // "not a regular file", "file too large (<n> bytes, limit <bound>)" or an errno text.
  std::string Error;
};

FileText readBoundedFile(const std::string& path, std::size_t bound);

}  // namespace tolvane::base
