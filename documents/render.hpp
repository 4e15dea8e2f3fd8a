// The common tail of the three endpoints: load the template file, render it with the request's
// Config into the reply (streamed: a long document goes out while it is rendered), and log the
// outcome.
//
//   co_await renderTemplate(env, w, request, "config-v1.1.xml.template", *config);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "documents/config.hpp"
#include "documents/environment.hpp"
#include "platform/http/reply_writer.hpp"
#include "platform/http/request.hpp"
#include "platform/sign/signer.hpp"

namespace tolvane {

// Renders `fileName` from env.TemplateDir with `config`.
boost::asio::awaitable<void> renderTemplate(const Environment& env, http::ReplyWriter& w,
                                            const http::Request& request, std::string_view fileName,
                                            const Config& config);

// Renders `fileName` whole and sends it wrapped in a CMS signature with the signer's current pair,
// with Content-Length. A document over limits::kSignedDocumentBytes gets 503 instead. A changed
// pair that turned out broken is reported once, to standard error and the log, and the request is
// signed with the pair still in use.
boost::asio::awaitable<void> renderSigned(const Environment& env, sign::Signer& signer,
                                          http::ReplyWriter& w, const http::Request& request,
                                          std::string_view fileName, const Config& config);

}  // namespace tolvane
