#include "documents/template_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/http/errno_text.hpp"

namespace tolvane {

TemplateFile readTemplateFile(const std::string& path) {
  TemplateFile out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.Error = "open " + path + ": " + http::errnoText(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.Data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.Data.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      out.Error = "read " + path + ": " + http::errnoText(errno);
      out.Data.clear();
      break;
    }
  }
  ::close(fd);
  return out;
}

}  // namespace tolvane
