/*
 * Keeps one process-wide directory string, read by reference and replaced whole.
 */
#include "documents/template_dir.hpp"

namespace tolvane {
namespace {
std::string& storage() {
  // Built on the first call, so either function may come first.
  static std::string dir(kDefaultTemplateDir);
  return dir;
}
}  // namespace

const std::string& templateDir() {
  return storage();
}
void setTemplateDir(std::string dir) {
  storage() = std::move(dir);
}

}  // namespace tolvane
