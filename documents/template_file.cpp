#include "documents/template_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "documents/config.hpp"
#include "documents/limits.hpp"
#include "platform/base/errno_text.hpp"
#include "platform/base/unicode_space.hpp"

namespace tolvane {
namespace {

// Closes the file on every way out.
struct FileDescriptor {
  int Fd;
  ~FileDescriptor() {
    if (Fd >= 0) ::close(Fd);
  }
};

// The last parse of one file on this thread.
struct ParsedFile {
  std::string Path;
  std::shared_ptr<const text::Parsed> Parsed;
};

struct ThreadTemplates {
  std::string Path;  // the path of the current call, its capacity reused
  std::string Data;  // the bytes of the current call, its capacity reused
  std::array<ParsedFile, documents::limits::kParsedTemplatesPerThread> Files;
  std::size_t Next = 0;  // the slot a new path takes, round and round
};

// Per thread: I/O threads never share it, so it needs no lock; an entry replaced while a request
// still renders the old parse leaves that request its own reference.
thread_local ThreadTemplates threadTemplates;

std::string tooLarge(const std::string& path, std::size_t size) {
  return "read " + path + ": file too large (" + std::to_string(size) + " bytes, limit " +
         std::to_string(documents::limits::kTemplateBytes) + ")";
}

// The parse of cache.Data, just read from cache.Path: the one kept when it came from the same
// bytes, else a new one, which replaces it.
std::shared_ptr<const text::Parsed> parsedOf(ThreadTemplates& cache, std::string_view fileName) {
  ParsedFile* slot = nullptr;
  for (ParsedFile& file : cache.Files) {
    if (file.Path == cache.Path) slot = &file;
  }
  // The same bytes parse the same. Compared whole, not by a digest, so that no edit can pass for
  // the version before it.
  if (slot != nullptr && slot->Parsed->Tmpl.Source == cache.Data &&
      slot->Parsed->Tmpl.Name == fileName) {
    return slot->Parsed;
  }
  if (slot == nullptr) {
    slot = &cache.Files[cache.Next];
    cache.Next = (cache.Next + 1) % cache.Files.size();
    slot->Path = cache.Path;
  }
  text::Parsed parsed = text::parse(fileName, cache.Data);
  // Rendered with the fields of a Config, in their order: bound once, not looked up per node.
  text::bindFields(parsed.Tmpl, kTemplateFieldNames);
  slot->Parsed = std::make_shared<const text::Parsed>(std::move(parsed));
  return slot->Parsed;
}

}  // namespace

TemplateFile readTemplateFile(const std::string& path) {
  TemplateFile out;
  out.Error = readTemplateFileInto(path, out.Data);
  if (!out.Error.empty()) out.Data.clear();
  return out;
}

std::string readTemplateFileInto(const std::string& path, std::string& data) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. O_NOCTTY: a terminal at the path must
  // not become the process's controlling terminal.
  const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.Fd < 0) return "open " + path + ": " + base::errnoText(errno);
  struct stat st {};
  if (::fstat(file.Fd, &st) != 0) return "read " + path + ": " + base::errnoText(errno);
  if (S_ISDIR(st.st_mode)) return "read " + path + ": " + base::errnoText(EISDIR);
  // A FIFO, a socket or a device may never end, or never answer.
  if (!S_ISREG(st.st_mode)) return "read " + path + ": not a regular file";
  const auto size = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  if (size > documents::limits::kTemplateBytes) return tooLarge(path, size);

  // One byte more than the size, so one read both takes the file and sees its end. Another read
  // happens only when the file grew or the read came back short.
  data.resize(size + 1);
  std::size_t have = 0;
  for (bool first = true;; first = false) {
    if (have == data.size()) {
      if (have > documents::limits::kTemplateBytes) {
        ::fstat(file.Fd, &st);
        return tooLarge(path, std::max(have, static_cast<std::size_t>(st.st_size)));
      }
      data.resize(std::min(data.size() * 2, documents::limits::kTemplateBytes + 1));
    }
    const ssize_t n = ::read(file.Fd, data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "read " + path + ": " + base::errnoText(errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (first && have == size) break;
  }
  data.resize(have);
  return {};
}

LoadedTemplate loadTemplate(std::string_view dir, std::string_view fileName) {
  ThreadTemplates& cache = threadTemplates;
  cache.Path.assign(dir);
  cache.Path.append(fileName);
  LoadedTemplate out;
  out.Error = readTemplateFileInto(cache.Path, cache.Data);
  if (out.Error.empty()) out.Parsed = parsedOf(cache, fileName);
  // The buffer of an unusually large file is kept no longer than its call.
  if (cache.Data.capacity() > documents::limits::kKeptTemplateReadBytes)
    std::string().swap(cache.Data);
  return out;
}

std::string normaliseTemplateDir(std::string_view value) {
  std::string dir(base::trimSpace(value));
  if (!dir.ends_with('/')) dir.push_back('/');
  return dir;
}

}  // namespace tolvane
