/*
 * Cuts the target into path and raw query as views of fields_, which outlives the constructor's
 * parameter.
 */
#include "platform/testing/test_request.hpp"

#include <string_view>
#include <utility>

namespace tolvane::fixtures {

TestRequest::TestRequest(RequestFields fields) : fields_(std::move(fields)) {
  const std::string_view target = fields_.Target;
  const std::size_t question = target.find('?');
  request_ = http::Request{
      .Method = fields_.Method,
      .Target = target,
      .Path = target.substr(0, question),
      .RawQuery =
          question == std::string_view::npos ? std::string_view() : target.substr(question + 1),
      .Host = fields_.Host,
      .Peer = fields_.Peer,
      .ReadBody = fields_.ReadBody,
  };
}

}  // namespace tolvane::fixtures
