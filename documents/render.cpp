#include "documents/render.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <source_location>
#include <string>

#include "documents/template_dir.hpp"
#include "platform/http/errno_text.hpp"
#include "platform/http/limits.hpp"
#include "platform/text/template.hpp"
#include "requestlog/logger.hpp"

namespace tolvane {
namespace {

struct FileRead {
  std::string data;
  std::string error;  // "open <path>: ..." or "read <path>: ...", empty on success
};

// The whole file, read now: templates are edited in place and must take effect at once.
FileRead readWholeFile(const std::string& path) {
  FileRead out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = "open " + path + ": " + http::errnoText(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.data.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      out.error = "read " + path + ": " + http::errnoText(errno);
      out.data.clear();
      break;
    }
  }
  ::close(fd);
  return out;
}

// The 503 error reply and its log line. `where` is the caller's, so a warning about a status set
// twice names renderTemplate.
void fail(http::ReplyWriter& w, const http::Request& request, const std::string& text,
          std::span<const std::string_view> logSocketPaths,
          std::source_location where = std::source_location::current()) {
  std::string message = text + "\n";
  http::sendError(w, 503, message, where);
  logger(Severity::err, 503, message, request, logSocketPaths);
}

// Bytes of a node written at a time: an escaped value grows up to six-fold, so one slice stays
// within half the writer's bound and a writer flushed whenever it is full stays within it.
constexpr std::size_t kSliceBytes = http::limits::kReplyBufferBytes / 2 / 6;

// Writes the front slice of `bytes` into the reply, escaped when `escape`, and drops it from
// `bytes`.
void writeSlice(http::ReplyWriter& w, std::string_view& bytes, bool escape) {
  std::string_view slice = bytes.substr(0, kSliceBytes);
  bytes.remove_prefix(slice.size());
  if (escape) {
    text::writeEscaped(slice, [&w](std::string_view piece) { w.write(piece); });
  } else {
    w.write(slice);
  }
}

}  // namespace

boost::asio::awaitable<void> renderTemplate(http::ReplyWriter& w, const http::Request& request,
                                            std::string_view fileName, const Config& config) {
  co_await renderTemplate(w, request, fileName, config, kSyslogPaths);
}

boost::asio::awaitable<void> renderTemplate(http::ReplyWriter& w, const http::Request& request,
                                            std::string_view fileName, const Config& config,
                                            std::span<const std::string_view> logSocketPaths) {
  std::string path = templateDir();
  path.append(fileName);
  FileRead file = readWholeFile(path);
  if (!file.error.empty()) {
    fail(w, request, file.error, logSocketPaths);
    co_return;
  }
  text::Parsed parsed = text::parse(fileName, std::move(file.data));
  if (!parsed.Error.empty()) {
    fail(w, request, parsed.Error, logSocketPaths);
    co_return;
  }
  const text::Field fields[] = {
      {"Domain", config.Domain}, {"Email", config.Email}, {"Schema", config.Schema}};
  for (const text::Node& node : parsed.Tmpl.Nodes) {
    text::NodeOutput out = text::evaluate(parsed.Tmpl, node, "Config", fields);
    std::string error = std::move(out.Error);
    // The client takes what is held whenever the writer is full; a long document goes out while
    // it is rendered.
    for (std::string_view rest = out.Bytes; error.empty() && !rest.empty();) {
      writeSlice(w, rest, out.Escape);
      if (w.full()) error = co_await w.flush();
    }
    if (!error.empty()) {
      fail(w, request, error, logSocketPaths);
      co_return;
    }
  }
  logger(Severity::info, 200, ":-) " + templateDir(), request, logSocketPaths);
}

}  // namespace tolvane
