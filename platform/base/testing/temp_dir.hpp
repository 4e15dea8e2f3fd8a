// A fresh directory under /tmp for one test or fixture, removed with all it holds when it goes.
//
//   const fixtures::TempDir dir("templates");  // /tmp/tolvane-templates-XXXXXX
//   std::ofstream(dir.Path + "/x.template") << "...";
#pragma once

#include <string>
#include <string_view>

namespace tolvane::fixtures {

struct TempDir {
  // Makes /tmp/tolvane-<what>-XXXXXX; throws std::runtime_error when it cannot.
  explicit TempDir(std::string_view what);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Path;  // without a trailing slash
};

}  // namespace tolvane::fixtures
