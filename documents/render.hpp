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

namespace tolvane {

// Renders `fileName` from env.TemplateDir with `config`.
boost::asio::awaitable<void> renderTemplate(const Environment& env, http::ReplyWriter& w,
                                            const http::Request& request, std::string_view fileName,
                                            const Config& config);

}  // namespace tolvane
