#include "documents/render.hpp"

#include <source_location>
#include <string>

#include "documents/limits.hpp"
#include "documents/template_file.hpp"
#include "platform/base/diagnostic.hpp"
#include "platform/http/limits.hpp"
#include "platform/sign/signer.hpp"
#include "platform/text/template.hpp"
#include "requestlog/logger.hpp"

namespace tolvane {
namespace {

// The 503 error reply and its log line. `where` is the caller's, so a warning about a status set
// twice names renderTemplate.
boost::asio::awaitable<void> fail(std::span<const std::string_view> logSockets,
                                  http::ReplyWriter& w, const http::Request& request,
                                  const std::string& text,
                                  std::source_location where = std::source_location::current()) {
  const std::string message = text + "\n";
  http::sendError(w, 503, message, where);
  co_await logger(logSockets, Severity::err, 503, message, request);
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

// The template at env.TemplateDir + fileName, parsed; Error holds the 503 text.
text::Parsed loadTemplate(const Environment& env, std::string_view fileName) {
  std::string path = env.TemplateDir;
  path.append(fileName);
  TemplateFile file = readTemplateFile(path);
  if (!file.Error.empty()) return {{}, std::move(file.Error)};
  return text::parse(fileName, std::move(file.Data));
}

// The document whole, for signing: the 503 text instead once it passes the bound.
struct Rendered {
  std::string Document;
  std::string Error;
};

Rendered renderWhole(const text::Parsed& parsed, std::span<const text::Field> fields) {
  Rendered out;
  for (const text::Node& node : parsed.Tmpl.Nodes) {
    text::NodeOutput piece = text::evaluate(parsed.Tmpl, node, "Config", fields);
    if (!piece.Error.empty()) return {{}, std::move(piece.Error)};
    if (piece.Escape) {
      text::writeEscaped(piece.Bytes,
                         [&out](std::string_view bytes) { out.Document.append(bytes); });
    } else {
      out.Document.append(piece.Bytes);
    }
    // Checked per node, so memory stays within the bound plus one node's output.
    if (out.Document.size() > limits::kSignedDocumentBytes) {
      return {{},
              "sign: profile too large to sign (over " +
                  std::to_string(limits::kSignedDocumentBytes) + " bytes)"};
    }
  }
  return out;
}

}  // namespace

boost::asio::awaitable<void> renderTemplate(const Environment& env, http::ReplyWriter& w,
                                            const http::Request& request, std::string_view fileName,
                                            const Config& config) {
  text::Parsed parsed = loadTemplate(env, fileName);
  if (!parsed.Error.empty()) {
    co_await fail(env.LogSockets, w, request, parsed.Error);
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
      co_await fail(env.LogSockets, w, request, error);
      co_return;
    }
  }
  // Named, not a temporary: g++ 12 destroys temporaries in a co_await operand twice.
  const std::string success = ":-) " + env.TemplateDir;
  co_await logger(env.LogSockets, Severity::info, 200, success, request);
}

boost::asio::awaitable<void> renderSigned(const Environment& env, sign::Signer& signer,
                                          http::ReplyWriter& w, const http::Request& request,
                                          std::string_view fileName, const Config& config) {
  text::Parsed parsed = loadTemplate(env, fileName);
  if (!parsed.Error.empty()) {
    co_await fail(env.LogSockets, w, request, parsed.Error);
    co_return;
  }
  const text::Field fields[] = {
      {"Domain", config.Domain}, {"Email", config.Email}, {"Schema", config.Schema}};
  Rendered rendered = renderWhole(parsed, fields);
  parsed = {};  // the template's text is not needed past here
  if (!rendered.Error.empty()) {
    co_await fail(env.LogSockets, w, request, rendered.Error);
    co_return;
  }
  sign::Current current = sign::currentPair(signer);
  if (!current.Renewed.empty()) base::diagnostic(current.Renewed);
  if (!current.Broken.empty()) {
    // Said once per change of the files, not per request: the request still goes out signed.
    base::diagnostic(current.Broken);
    co_await logger(env.LogSockets, Severity::err, 100, current.Broken, request);
  }
  sign::Signed signedDoc = sign::signDocument(*current.Pair, rendered.Document);
  rendered = {};
  if (!signedDoc.Error.empty()) {
    co_await fail(env.LogSockets, w, request, signedDoc.Error);
    co_return;
  }
  w.writeWhole(std::move(signedDoc.Der));
  const std::string success = ":-) " + env.TemplateDir;
  co_await logger(env.LogSockets, Severity::info, 200, success, request);
}

}  // namespace tolvane
