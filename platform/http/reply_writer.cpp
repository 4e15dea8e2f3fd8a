/*
 * Collects an endpoint's status, header fields and body, and passes a body that grows too long on
 * to the installed sender. The state moves one way: fields can change until the status is set, the
 * first body bytes set it to 200 if nothing else did, flush may then start streaming, and a failed
 * send makes later bytes be dropped. sendError and writeRedirect are built on the public methods
 * and therefore set their fields before the status.
 */
#include "platform/http/reply_writer.hpp"

#include <algorithm>
#include <string>

#include "platform/base/ascii.hpp"
#include "platform/base/diagnostic.hpp"
#include "platform/base/spare_rooms.hpp"
#include "platform/http/limits.hpp"

namespace tolvane::http {
namespace {

// "void tolvane::renderTemplate(http::ReplyWriter&, ...)" -> "renderTemplate"
std::string_view bareFunctionName(std::string_view signature) {
  // The parameter list goes first, because the searches from the end would otherwise find a "::"
  // or a space inside it.
  std::string_view name = signature.substr(0, signature.find('('));
  if (auto colons = name.rfind("::"); colons != std::string_view::npos)
    name.remove_prefix(colons + 2);
  // A name without "::" still has its return type in front: "int main" becomes "main".
  if (auto space = name.rfind(' '); space != std::string_view::npos) name.remove_prefix(space + 1);
  return name;
}

std::string_view baseName(std::string_view path) {
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

}  // namespace

// A short reply's room (kMaxContentLengthBody) is past the allocator's per-thread caches:
// allocating and freeing it for every reply cost ~700 instructions, so finished writers leave it
// to the thread's next one.
ReplyWriter::~ReplyWriter() {
  base::giveRoom(body_);
}

// The held bytes are appended to the room, so it has to arrive empty. After the swap the old
// string is freed with `room`.
void ReplyWriter::reserveBody() {
  std::string room = base::takeRoom(std::max(kMaxContentLengthBody, body_.size()));
  room.append(body_);
  body_.swap(room);
}

void ReplyWriter::setHeader(std::string_view name, std::string_view value) {
  if (headerWritten()) return;
  // Replacing in place keeps the field's position and first spelling, and leaves at most one entry
  // per name whatever its case.
  for (auto& [n, v] : headers_) {
    if (base::equalsIgnoreCase(n, name)) {
      v = value;
      return;
    }
  }
  headers_.emplace_back(name, value);
}

void ReplyWriter::removeHeader(std::string_view name) {
  if (headerWritten()) return;
  std::erase_if(headers_,
                [&](const auto& field) { return base::equalsIgnoreCase(field.first, name); });
}

void ReplyWriter::writeHeader(int status, std::source_location where) {
  if (headerWritten()) {
    std::string line = "http: superfluous writeHeader call from ";
    line.append(bareFunctionName(where.function_name()));
    line.append(" (");
    line.append(baseName(where.file_name()));
    line.push_back(':');
    line.append(std::to_string(where.line()));
    line.push_back(')');
    base::diagnostic(line);
    return;
  }
  status_ = status;
}

void ReplyWriter::writeSlowly(std::string_view bytes) {
  if (!headerWritten()) writeHeader(200);
  if (!failure_.empty()) return;
  // Room for a whole short reply at once, instead of growing through every size on the way.
  if (body_.capacity() < kMaxContentLengthBody) reserveBody();
  body_.append(bytes);
}

// The new bytes are zero until the caller fills them. The pointer holds only until the body is
// next changed, since growth may move it.
char* ReplyWriter::extend(std::size_t size) {
  if (!headerWritten()) writeHeader(200);
  if (!failure_.empty()) return nullptr;
  if (body_.capacity() < kMaxContentLengthBody) reserveBody();
  const std::size_t at = body_.size();
  body_.resize(at + size);
  return body_.data() + at;
}

void ReplyWriter::writeWhole(std::string body) {
  if (!headerWritten()) writeHeader(200);
  // A streaming reply has already sent its header block and can no longer announce a length, so
  // the body is ignored.
  if (!failure_.empty() || streaming_) return;
  body_ = std::move(body);
  whole_ = true;
}

boost::asio::awaitable<std::string> ReplyWriter::flush() {
  // An earlier failure is returned again without calling the sender.
  if (!sender_ || !failure_.empty()) co_return failure_;
  // Up to 2048 bytes are held back, as the reply may still end within a Content-Length. Once
  // streaming has begun, smaller amounts go out too.
  if (!streaming_ && (whole_ || body_.size() <= kMaxContentLengthBody)) co_return std::string();
  // Set before the call, so that the sender finds streaming() true from the first time on.
  streaming_ = true;
  failure_ = co_await sender_(*this);
  // Drops whatever is held by now, so nothing may be written while the sender is awaited.
  clearBody();
  co_return failure_;
}

void ReplyWriter::clearBody() {
  body_.clear();
  // A writer that once held a large reply gives the space back.
  if (body_.capacity() > limits::kReplyBufferBytes) body_.shrink_to_fit();
}

// The pointer leads into `headers` and is valid only while that list is unchanged.
const std::string* findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (base::equalsIgnoreCase(n, name)) return &v;
  }
  return nullptr;
}

void sendError(ReplyWriter& w, int status, std::string_view message, std::source_location where) {
  w.removeHeader("Content-Length");
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  // Passing `where` on makes the warning name the caller of sendError. If the status was already
  // set, the field changes above did nothing.
  w.writeHeader(status, where);
  std::string body(message);
  body.push_back('\n');
  w.write(body);
}

void writeRedirect(ReplyWriter& writer, std::string_view location, std::string_view method) {
  writer.setHeader("Location", location);
  const bool withBody = method == "GET" || method == "HEAD";
  if (withBody) writer.setHeader("Content-Type", "text/html; charset=utf-8");
  writer.writeHeader(301);
  // HEAD gets the same header fields as GET; the server drops the body itself.
  if (withBody) {
    std::string body = "<a href=\"";
    // Escaping is for the HTML only; the Location field carries the text as given.
    body.append(htmlEscape(location));
    body.append("\">Moved Permanently</a>.\n\n");
    writer.write(body);
  }
}

// Reads each input character once, so the "&" of an added entity is not escaped again: "<&"
// becomes "&lt;&amp;".
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace tolvane::http
