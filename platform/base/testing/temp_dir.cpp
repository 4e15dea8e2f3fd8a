/*
 * Ties a directory tree's lifetime to an object.
 */
#include "platform/base/testing/temp_dir.hpp"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace tolvane::fixtures {

TempDir::TempDir(std::string_view what) {
  std::string pattern = "/tmp/tolvane-" + std::string(what) + "-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern becomes the path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  Path = std::move(pattern);
}

TempDir::~TempDir() {
  // A destructor must not throw, so a failed removal is dropped.
  std::error_code ignored;
  std::filesystem::remove_all(Path, ignored);
}

}  // namespace tolvane::fixtures
