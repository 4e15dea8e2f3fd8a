// What the server does with a request once its head is read, decided from the head alone: refuse
// it (400, 505) and close, answer it itself ('*' targets, CONNECT to a host, the redirect to a
// canonical path), or hand it to the endpoint that the route table names. Pure: no I/O.
//
//   auto a = http::admit({.method = "GET", .target = "//x", .version = 11, ...}, routes);
//   // a.kind == Admission::Kind::answer, a.answer holds the 301 to "/x"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/endpoint.hpp"
#include "platform/http/reply_writer.hpp"

namespace tolvane::http {

// The parts of a request head that admission looks at.
struct HeadFacts {
  std::string_view method{};
  std::string_view target{};
  unsigned version = 11;  // 10 or 11; anything else is refused
  std::size_t hostCount = 0;
  std::string_view host{};    // the first Host field's value
  std::string_view expect{};  // the first Expect field's value
  // Transfer-Encoding is present but its last coding is not chunked: the body's length is unknown.
  bool unframedBody = false;
  bool bodyFollows = false;  // the head announces a body not yet read
};

struct Admission {
  enum class Kind { refuse, answer, dispatch };
  Kind kind = Kind::refuse;
  int refusal = 400;    // refuse: the status of the server's own reply; the connection then closes
  ReplyWriter answer;   // answer: the reply the server sends itself
  Endpoint endpoint{};  // dispatch: the route's endpoint
  std::string path;     // dispatch: decoded and canonical
  std::string logged;   // dispatch: the target as the log shows it
  std::string_view rawQuery;  // dispatch: views into the head
  std::string_view host;      // dispatch: Host, or the host of an absolute-form target
  bool http11 = true;
  bool expectContinue = false;  // the client waits for "100 Continue" before sending the body
};

Admission admit(const HeadFacts& head, const RouteTable& routes);

}  // namespace tolvane::http
