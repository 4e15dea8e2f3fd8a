#include "platform/base/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/errno_text.hpp"

namespace tolvane::base {
namespace {

// Closes the file on every way out.
struct FileDescriptor {
  int Fd;
  ~FileDescriptor() {
    if (Fd >= 0) ::close(Fd);
  }
};

}  // namespace

FileText readBoundedFile(const std::string& path, std::size_t bound) {
  const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.Fd < 0) return {{}, "open " + path + ": " + errnoText(errno)};
  struct stat st {};
  if (::fstat(file.Fd, &st) != 0) return {{}, "read " + path + ": " + errnoText(errno)};
  if (S_ISDIR(st.st_mode)) return {{}, "read " + path + ": " + errnoText(EISDIR)};
  if (!S_ISREG(st.st_mode)) return {{}, "read " + path + ": not a regular file"};
  auto tooLarge = [&](std::size_t size) {
    return FileText{{},
                    "read " + path + ": file too large (" + std::to_string(size) +
                        " bytes, limit " + std::to_string(bound) + ")"};
  };
  const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  if (size > bound) return tooLarge(size);
  // One byte of room past the bound tells a file that grew since fstat, or one of the kernel's
  // that reports no size.
  FileText out;
  out.Data.resize(bound + 1);
  std::size_t have = 0;
  while (have < out.Data.size()) {
    const ssize_t n = ::read(file.Fd, out.Data.data() + have, out.Data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {{}, "read " + path + ": " + errnoText(errno)};
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > bound) return tooLarge(have);
  out.Data.resize(have);
  return out;
}

}  // namespace tolvane::base
