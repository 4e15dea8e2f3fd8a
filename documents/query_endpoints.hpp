// The two endpoints that take the address from the query string: the account-configuration
// document (parameter "emailaddress") and the iOS configuration profile (parameter "email").
//
//   GET /mail/config-v1.1.xml?emailaddress=user%40example.org  -> configHandler
//   GET /email.mobileconfig?email=user%40example.org           -> iOSHandler
//   GET /mail/config-v1.1.xml  (Host: autoconfig.example.org)  -> configHandler, with
//                                                                 -domain_lookups only
//   GET /.well-known/autoconfig/mail/config-v1.1.xml (Host: example.org)
//                                                              -> wellKnownConfigHandler
//
// Each gives back its outcome (requestlog/outcome.hpp), for withOutcome to report: 200, or 404
// with "Unescape Query Failed" or the domain check's refusal, or 503 with the rendering's error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "documents/environment.hpp"
#include "platform/http/reply_writer.hpp"
#include "platform/http/request.hpp"
#include "requestlog/outcome.hpp"

namespace tolvane {

// The first value of `parameter` in the raw query (form-decoded: a bare "+" is a space),
// percent-decoded a second time with "+" kept; empty when absent; nullopt when the second
// decoding fails.
std::optional<std::string> queryAddress(std::string_view rawQuery, std::string_view parameter);

// Serves "config-v1.1.xml.template" for the address in "emailaddress". Any method alike. With
// env.DomainLookups, a request without one on a Host "autoconfig.<domain>" (port and case aside)
// is served for that domain, with .Email the client's placeholder (kEmailAddressPlaceholder).
boost::asio::awaitable<Outcome> configHandler(const Environment& env, http::ReplyWriter& w,
                                              const http::Request& request);

// configHandler at the well-known path, where the Host is the domain itself: a request without
// an address is served for the Host's domain (env.DomainLookups; the route exists only then).
boost::asio::awaitable<Outcome> wellKnownConfigHandler(const Environment& env, http::ReplyWriter& w,
                                                       const http::Request& request);

// Serves "mobileconfig.xml.template" for the address in "email", as a configuration profile.
boost::asio::awaitable<Outcome> iOSHandler(const Environment& env, http::ReplyWriter& w,
                                           const http::Request& request);

}  // namespace tolvane
