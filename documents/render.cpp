#include "documents/render.hpp"

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>

#include "documents/config.hpp"
#include "documents/limits.hpp"
#include "documents/template_file.hpp"
#include "platform/base/diagnostic.hpp"
#include "platform/http/limits.hpp"
#include "platform/sign/signer.hpp"
#include "platform/text/template.hpp"
#include "requestlog/logger.hpp"

namespace tolvane {
namespace {

// Bytes of a node written at a time: an escaped value grows up to six-fold, so one slice stays
// within half the writer's bound and a writer flushed whenever it is full stays within it. Bytes
// already escaped go in slices of that half.
constexpr std::size_t kEscapeSliceBytes = http::limits::kReplyBufferBytes / 2 / 6;
constexpr std::size_t kSliceBytes = http::limits::kReplyBufferBytes / 2;

// The record's fields as they are (for evaluate) and with their values escaped once per document,
// rather than once per node that names them. Built in place: Escaped may view Held.
struct DocumentFields {
  explicit DocumentFields(const Config& config) : Raw(templateFields(config)), Escaped(Raw) {
    for (std::size_t i = 0; i < Escaped.size(); ++i) {
      Escaped[i].Value = text::escapedValue(Raw[i].Value, Held[i]);
    }
  }
  DocumentFields(const DocumentFields&) = delete;
  DocumentFields& operator=(const DocumentFields&) = delete;

  std::array<text::Field, kTemplateFieldCount> Raw;
  std::array<text::Field, kTemplateFieldCount> Escaped;
  std::array<std::string, kTemplateFieldCount> Held;  // the escaped copies, where one was needed
};

// Writes the front slice of `bytes` into the reply, escaped when `escape`, and drops it from
// `bytes`.
void writeSlice(http::ReplyWriter& w, std::string_view& bytes, bool escape) {
  std::string_view slice = bytes.substr(0, escape ? kEscapeSliceBytes : kSliceBytes);
  bytes.remove_prefix(slice.size());
  if (escape) {
    text::writeEscaped(slice, [&w](std::string_view piece) { w.write(piece); });
  } else {
    w.write(slice);
  }
}

// Where rendering stands: the node, and how many bytes of its output are written.
struct RenderPosition {
  std::size_t Node = 0;
  std::size_t Written = 0;
};

// Renders from `at` on until the document ends or the writer is full, and moves `at` past what
// it wrote. Returns the execution error text, empty otherwise. A plain function, so that the loop
// over the nodes keeps its variables in registers rather than in the coroutine's frame; a node
// cut off by a full writer is evaluated again when rendering goes on, which gives the same bytes.
std::string renderUntilFull(const text::Template& tmpl, const DocumentFields& fields,
                            http::ReplyWriter& w, RenderPosition& at) {
  // The position in locals: written through `at`, it would be stored and loaded again around
  // every write into the reply.
  std::size_t node = at.Node;
  std::size_t written = at.Written;
  text::NodeOutput computed;  // a uuid's, or an error: rare, so made once per call
  std::string error;
  for (; node < tmpl.Nodes.size(); ++node, written = 0) {
    std::string_view bytes;
    bool escape = false;
    if (const auto direct = text::directOutput(tmpl, tmpl.Nodes[node], fields.Escaped)) {
      bytes = direct->Value != nullptr ? direct->Value->Value : direct->Text;
    } else {
      computed = text::evaluate(tmpl, tmpl.Nodes[node], kConfigTypeName, fields.Raw);
      if (computed.Error) {
        error = text::formatError(*computed.Error);
        break;
      }
      bytes = computed.Bytes;
      escape = computed.Escape;
    }
    // At most the node's size: only this loop moves it, and only past bytes of this node.
    std::string_view rest = bytes;
    rest.remove_prefix(written);
    bool full = false;
    while (!rest.empty() && !full) {
      const std::size_t before = rest.size();
      writeSlice(w, rest, escape);
      written += before - rest.size();
      full = w.full();
    }
    if (full) {
      if (rest.empty()) {
        ++node;
        written = 0;
      }
      break;
    }
  }
  at = {node, written};
  return error;
}

// The usual document at once: when every node is text or a bound field and the whole fits in the
// writer before it is full, its size is known up front and the pieces are copied straight into
// the reply, the same bytes renderUntilFull writes. False, with nothing written, otherwise.
bool renderDirect(const text::Template& tmpl, const DocumentFields& fields, http::ReplyWriter& w) {
  const std::string_view source = tmpl.Source;
  std::size_t total = 0;
  for (const text::Node& node : tmpl.Nodes) {
    if (node.Kind == text::NodeKind::text) {
      total += node.Size;
    } else if (node.Kind == text::NodeKind::field && node.Field < fields.Escaped.size()) {
      total += fields.Escaped[node.Field].Value.size();
    } else {
      return false;
    }
  }
  if (total >= w.roomBeforeFull()) return false;
  if (total == 0) return true;  // no write at all, so the status is not fixed either
  char* to = w.extend(total);
  if (to == nullptr) return true;  // dropped, as writes would be
  for (const text::Node& node : tmpl.Nodes) {
    const std::string_view piece = node.Kind == text::NodeKind::text
                                       ? source.substr(node.Begin, node.Size)
                                       : fields.Escaped[node.Field].Value;
    std::memcpy(to, piece.data(), piece.size());
    to += piece.size();
  }
  return true;
}

// What is left of a document once the writer first became full: flushes and renders in turn,
// then gives the outcome. Holds the parse (`loaded`) until the end. A failure names `where`
// (renderTemplate's), so that writeHeader's warning about the status set already points there.
boost::asio::awaitable<Outcome> renderRest(const Environment& env, http::ReplyWriter& w,
                                           const Config& config, LoadedTemplate loaded,
                                           RenderPosition at, std::source_location where) {
  const text::Template& tmpl = loaded.Parsed->Tmpl;
  const DocumentFields fields(config);
  for (;;) {
    // The client takes what is held whenever the writer is full; a long document goes out while
    // it is rendered.
    std::string error = co_await w.flush();
    if (error.empty()) error = renderUntilFull(tmpl, fields, w, at);
    if (!error.empty()) co_return unavailable(std::move(error), where);
    if (!w.full()) break;
  }
  co_return succeeded(env.SuccessText);
}

// The document whole, for signing: the 503 text instead once it passes the bound.
struct Rendered {
  std::string Document;
  std::string Error;
};

Rendered renderWhole(const text::Parsed& parsed, const Config& config) {
  const DocumentFields fields(config);
  Rendered out;
  for (const text::Node& node : parsed.Tmpl.Nodes) {
    if (const auto direct = text::directOutput(parsed.Tmpl, node, fields.Escaped)) {
      out.Document.append(direct->Value != nullptr ? direct->Value->Value : direct->Text);
    } else {
      const text::NodeOutput piece = text::evaluate(parsed.Tmpl, node, kConfigTypeName, fields.Raw);
      if (piece.Error) return {{}, text::formatError(*piece.Error)};
      if (piece.Escape) {
        text::writeEscaped(piece.Bytes,
                           [&out](std::string_view bytes) { out.Document.append(bytes); });
      } else {
        out.Document.append(piece.Bytes);
      }
    }
    // Checked per node, so memory stays within the bound plus one node's output.
    if (out.Document.size() > documents::limits::kSignedDocumentBytes) {
      return {{},
              "sign: profile too large to sign (over " +
                  std::to_string(documents::limits::kSignedDocumentBytes) + " bytes)"};
    }
  }
  return out;
}

// The text of the 503 for a signed profile asked while every signing place is taken.
constexpr std::string_view kSigningBusy = "sign: too many profiles being signed; try again later";

// Signs `document` on the signer's pool and resumes on the calling thread with the result; none
// when the pool has no place for it. The job owns what it reads: the request may be cut off (and
// this coroutine destroyed) while it runs.
boost::asio::awaitable<std::optional<sign::Signed>> signOnPool(sign::Signer& signer,
                                                               sign::PairPtr pair,
                                                               std::string document) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::optional<sign::Signed>)>(
      [&](auto handler) {
        // Held by the job, which is copyable, while the coroutine's handler is not.
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [held, executor](std::optional<sign::Signed> result) {
          asio::post(executor,
                     [held, result = std::move(result)]() mutable { (*held)(std::move(result)); });
        };
        auto job = [resume, pair = std::move(pair), document = std::move(document),
                    work = std::make_shared<asio::executor_work_guard<decltype(executor)>>(
                        executor)]() mutable {
          resume(sign::signDocument(*pair, document));
          work->reset();
        };
        if (!sign::trySubmit(signer.Pool, std::move(job))) resume(std::nullopt);
      },
      asio::use_awaitable);
}

// The execution error of the first node that fails with `fields`, empty when none does. Only
// computed nodes can fail, and each gives the same output (or error) every time, so this pass
// settles the reply's status before any byte of the document is written; it keeps nothing.
std::string executionError(const text::Template& tmpl, const DocumentFields& fields) {
  for (const text::Node& node : tmpl.Nodes) {
    if (text::directOutput(tmpl, node, fields.Escaped)) continue;
    const text::NodeOutput out = text::evaluate(tmpl, node, kConfigTypeName, fields.Raw);
    if (out.Error) return text::formatError(*out.Error);
  }
  return {};
}

}  // namespace

// Not a coroutine itself: a document that fits in the writer (the usual case) is rendered here and
// its outcome handed back at once, no coroutine frame spent on it; only a longer document goes on
// in renderRest. Everything that coroutine refers to is the caller's, or its own copy.
Rendering renderTemplate(const Environment& env, http::ReplyWriter& w, std::string_view fileName,
                         const Config& config) {
  const std::source_location where = std::source_location::current();
  LoadedTemplate loaded = loadTemplate(env.TemplateDir, fileName);
  if (!loaded.Error.empty()) return {unavailable(std::move(loaded.Error), where), {}};
  const text::Parsed& parsed = *loaded.Parsed;
  if (parsed.Error) return {unavailable(text::formatError(*parsed.Error), where), {}};
  const DocumentFields fields(config);
  if (renderDirect(parsed.Tmpl, fields, w)) return {succeeded(env.SuccessText), {}};
  // A document that would fail part way gets the error reply alone, never a partial document
  // under 200.
  if (std::string error = executionError(parsed.Tmpl, fields); !error.empty()) {
    return {unavailable(std::move(error), where), {}};
  }
  RenderPosition at;
  std::string error = renderUntilFull(parsed.Tmpl, fields, w, at);
  if (!error.empty()) return {unavailable(std::move(error), where), {}};
  // Held until the end of the document: a later request on this thread may replace the thread's
  // kept parse meanwhile.
  if (w.full()) return {{}, renderRest(env, w, config, std::move(loaded), at, where)};
  return {succeeded(env.SuccessText), {}};
}

boost::asio::awaitable<Outcome> renderSigned(const Environment& env, sign::Signer& signer,
                                             http::ReplyWriter& w, const http::Request& request,
                                             std::string_view fileName, const Config& config) {
  const std::source_location where = std::source_location::current();
  LoadedTemplate loaded = loadTemplate(env.TemplateDir, fileName);
  if (!loaded.Error.empty()) co_return unavailable(std::move(loaded.Error), where);
  if (loaded.Parsed->Error) {
    co_return unavailable(text::formatError(*loaded.Parsed->Error), where);
  }
  Rendered rendered = renderWhole(*loaded.Parsed, config);
  loaded = {};  // the template's parse is not needed past here
  if (!rendered.Error.empty()) co_return unavailable(std::move(rendered.Error), where);
  sign::Current current = sign::currentPair(signer);
  if (!current.Renewed.empty()) base::diagnostic(current.Renewed);
  if (!current.Expired.empty()) {
    // Said once per pair: the profiles still go out, but clients will refuse them.
    base::diagnostic(current.Expired);
    co_await logger(env.LogSockets, Severity::err, 100, current.Expired, request);
  }
  if (!current.Broken.empty()) {
    // Said once per change of the files, not per request: the request still goes out signed.
    base::diagnostic(current.Broken);
    co_await logger(env.LogSockets, Severity::err, 100, current.Broken, request);
  }
  // Signed on the pool: a flood of signed profiles must not take the I/O threads' time.
  auto signing = signOnPool(signer, std::move(current.Pair), std::move(rendered.Document));
  std::optional<sign::Signed> signedDoc = co_await std::move(signing);
  if (!signedDoc) co_return unavailable(std::string(kSigningBusy), where);
  if (!signedDoc->Error.empty()) co_return unavailable(std::move(signedDoc->Error), where);
  w.writeWhole(std::move(signedDoc->Der));
  co_return succeeded(env.SuccessText);
}

}  // namespace tolvane
