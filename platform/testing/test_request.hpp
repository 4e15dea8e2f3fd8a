// A request with storage of its own, for tests of endpoints and log lines: the fields as owned
// strings, and the http::Request an endpoint sees, viewing them. The path and the raw query are
// cut from the target at its "?" (the test targets need no decoding).
//
//   const fixtures::TestRequest request({.Method = "POST", .Target = "/x?a=b"});
//   co_await configHandler(env, w, request);  // Path "/x", RawQuery "a=b", Host "localhost"
#pragma once

#include <string>

#include "platform/http/request.hpp"

namespace tolvane::fixtures {

struct RequestFields {
  std::string Method = "GET";
  std::string Target = "/";  // the path, then "?" and the raw query when there is one
  std::string Host = "localhost";
  std::string Peer = "192.0.2.1:1";
  http::BodyReader ReadBody = {};
};

// Neither copied nor moved: the request views the fields it holds.
class TestRequest {
 public:
  explicit TestRequest(RequestFields fields = {});
  TestRequest(const TestRequest&) = delete;
  TestRequest& operator=(const TestRequest&) = delete;

  const http::Request& get() const { return request_; }
  // Where a test hands it on, it stands for the request it holds.
  operator const http::Request&() const { return request_; }

 private:
  RequestFields fields_;
  http::Request request_;
};

}  // namespace tolvane::fixtures
