// The common tail of the three endpoints: load the template file, render it with the request's
// Config into the reply (streamed: a long document goes out while it is rendered), and log the
// outcome.
//
//   co_await renderTemplate(w, request, "config-v1.1.xml.template", *config);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string_view>

#include "documents/config.hpp"
#include "platform/http/reply_writer.hpp"
#include "platform/http/request.hpp"

namespace tolvane {

boost::asio::awaitable<void> renderTemplate(http::ReplyWriter& w, const http::Request& request,
                                            std::string_view fileName, const Config& config);

// The same with the log socket paths as a seam for tests.
boost::asio::awaitable<void> renderTemplate(http::ReplyWriter& w, const http::Request& request,
                                            std::string_view fileName, const Config& config,
                                            std::span<const std::string_view> logSocketPaths);

}  // namespace tolvane
