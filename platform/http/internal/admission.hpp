// What the server does with a request once its head is read, decided from the head alone: refuse
// it (400, 505) and close, answer it itself ('*' targets, CONNECT to a host, the redirect to a
// canonical path), or hand it to the endpoint that the route table names. Pure: no I/O.
//
//   auto a = http::admit({.Method = "GET", .Target = "//x", .Version = 11, ...}, routes);
//   // a.Decision == Admission::Kind::answer, a.Reply holds the 301 to "/x"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/endpoint.hpp"
#include "platform/http/reply_writer.hpp"

namespace tolvane::http {

// The parts of a request head that admission looks at.
struct HeadFacts {
  std::string_view Method{};
  std::string_view Target{};
  unsigned Version = 11;  // 10 or 11; anything else is refused
  std::size_t HostCount = 0;
  std::string_view Host{};    // the first Host field's value
  std::string_view Expect{};  // the first Expect field's value
  // Transfer-Encoding is present but its last coding is not chunked: the body's length is unknown.
  bool UnframedBody = false;
  bool TransferEncoding = false;  // any Transfer-Encoding field
  bool BodyFollows = false;       // the head announces a body not yet read
};

struct Admission {
  enum class Kind { refuse, answer, dispatch };
  Kind Decision = Kind::refuse;
  int Refusal = 400;  // refuse: the status of the server's own reply; the connection then closes
  // answer: the reply the server sends itself; dispatch: empty, for the endpoint to write into
  ReplyWriter Reply;
  Endpoint Handler{};         // dispatch: the route's endpoint
  std::string Path;           // dispatch: decoded and canonical
  std::string Logged;         // dispatch: the target as the log shows it
  std::string_view RawQuery;  // dispatch: views into the head
  std::string_view Host;      // dispatch: Host, or the host of an absolute-form target
  bool Http11 = true;
  bool ExpectContinue = false;  // the client waits for "100 Continue" before sending the body
};

Admission admit(const HeadFacts& head, const RouteTable& routes);

}  // namespace tolvane::http
