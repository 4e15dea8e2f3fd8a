#include "documents/template_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "documents/limits.hpp"
#include "platform/base/errno_text.hpp"

namespace tolvane {
namespace {

// Closes the file on every way out.
struct FileDescriptor {
  int Fd;
  ~FileDescriptor() {
    if (Fd >= 0) ::close(Fd);
  }
};

TemplateFile failure(std::string text) {
  return {{}, std::move(text)};
}

std::string tooLarge(const std::string& path, std::size_t size) {
  return "read " + path + ": file too large (" + std::to_string(size) + " bytes, limit " +
         std::to_string(limits::kTemplateBytes) + ")";
}

}  // namespace

TemplateFile readTemplateFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. O_NOCTTY: a terminal at the path must
  // not become the process's controlling terminal.
  const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.Fd < 0) return failure("open " + path + ": " + base::errnoText(errno));
  struct stat st {};
  if (::fstat(file.Fd, &st) != 0) return failure("read " + path + ": " + base::errnoText(errno));
  if (S_ISDIR(st.st_mode)) return failure("read " + path + ": " + base::errnoText(EISDIR));
  // A FIFO, a socket or a device may never end, or never answer.
  if (!S_ISREG(st.st_mode)) return failure("read " + path + ": not a regular file");
  const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  if (size > limits::kTemplateBytes) return failure(tooLarge(path, size));

  // One byte more than the size, so one read both takes the file and sees its end. Another read
  // happens only when the file grew or the read came back short.
  TemplateFile out;
  out.Data.resize(size + 1);
  std::size_t have = 0;
  for (bool first = true;; first = false) {
    if (have == out.Data.size()) {
      if (have > limits::kTemplateBytes) {
        ::fstat(file.Fd, &st);
        return failure(tooLarge(path, std::max(have, static_cast<std::size_t>(st.st_size))));
      }
      out.Data.resize(std::min(out.Data.size() * 2, limits::kTemplateBytes + 1));
    }
    const ssize_t n = ::read(file.Fd, out.Data.data() + have, out.Data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("read " + path + ": " + base::errnoText(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (first && have == size) break;
  }
  out.Data.resize(have);
  return out;
}

}  // namespace tolvane
