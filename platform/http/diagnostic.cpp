/*
 * Prefixes a line with local time and hands it to standard error in a single write.
 */
#include "platform/http/diagnostic.hpp"

#include <unistd.h>

#include <ctime>
#include <string>

namespace tolvane::http {

void diagnostic(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // strftime returns the length without the terminator, 20 for a four-digit year, so nothing stray
  // enters the line.
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out(stamp, n);
  out.append(line);
  out.push_back('\n');
  // One write, so concurrent lines do not interleave.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, out.data(), out.size());
}

}  // namespace tolvane::http
