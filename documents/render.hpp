// The common tail of the three endpoints: load the template file and render it with the request's
// Config into the reply (streamed: a long document goes out while it is rendered). Their outcome
// goes back to the endpoint, whose caller reports it (requestlog/outcome.hpp).
//
//   Rendering rendering = renderTemplate(env, w, "config-v1.1.xml.template", config);
//   if (rendering.Rest.valid()) co_return co_await std::move(rendering.Rest);
//   co_return std::move(rendering.Done);  // 200 with env.SuccessText, or 503 with the error
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "documents/config.hpp"
#include "documents/environment.hpp"
#include "platform/http/reply_writer.hpp"
#include "platform/http/request.hpp"
#include "platform/sign/signer.hpp"
#include "requestlog/outcome.hpp"

namespace tolvane {

// A document begun. One that fits in the writer (the usual case) is rendered whole before any
// coroutine starts and its outcome is Done; a longer one goes on in Rest, which streams the rest
// and gives the outcome.
struct Rendering {
  Outcome Done;
  boost::asio::awaitable<Outcome> Rest;  // valid() while the rest of the document is to go out
};

// Renders `fileName` from env.TemplateDir with `config`. A failure of the template (reading,
// parsing, executing any node) is a 503 with the error text and none of the document: execution is
// tried whole before the first byte is written. A client that stops taking a streamed document
// fails the request with the write's error. Rest refers to the arguments: await it while they
// live.
Rendering renderTemplate(const Environment& env, http::ReplyWriter& w, std::string_view fileName,
                         const Config& config);

// Renders `fileName` whole and sends it wrapped in a CMS signature with the signer's current pair,
// with Content-Length. A document over limits::kSignedDocumentBytes gets 503 instead. A changed
// pair that turned out broken is reported once, to standard error and the log (code 100, before
// the request's own line), and the request is signed with the pair still in use; so is a
// certificate that expired while in use, once per pair.
boost::asio::awaitable<Outcome> renderSigned(const Environment& env, sign::Signer& signer,
                                             http::ReplyWriter& w, const http::Request& request,
                                             std::string_view fileName, const Config& config);

}  // namespace tolvane
