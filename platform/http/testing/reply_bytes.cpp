/*
 * Has formatReply frame the writer's reply, then joins head, body and tail, in that order, into
 * one owned string.
 */
#include "platform/http/testing/reply_bytes.hpp"

#include "platform/http/internal/reply_format.hpp"

namespace tolvane::fixtures {

std::string replyBytes(const http::ReplyWriter& writer, bool isHead, std::string_view date) {
  const http::FormattedReply reply = http::formatReply(writer, {.IsHead = isHead, .Date = date});
  return reply.Head + std::string(reply.Body) + std::string(reply.Tail);
}

}  // namespace tolvane::fixtures
