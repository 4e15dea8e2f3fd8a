// The bytes the server would send for what an endpoint left in a writer, for tests of endpoints
// in other modules, which do not see how the server frames a reply.
//
//   EXPECT_EQ(fixtures::replyBytes(w, false, "Wed, 16 Dec 2026 03:40:00 GMT"), "HTTP/1.1 404 ...");
#pragma once

#include <string>
#include <string_view>

#include "platform/http/reply_writer.hpp"

namespace tolvane::fixtures {

// Head, body and tail of the reply to an HTTP/1.1 keep-alive request, dated `date`; a HEAD
// request's (`isHead`) has no body.
std::string replyBytes(const http::ReplyWriter& writer, bool isHead, std::string_view date);

}  // namespace tolvane::fixtures
