// The two endpoints that take the address from the query string: the account-configuration
// document (parameter "emailaddress") and the iOS configuration profile (parameter "email").
//
//   GET /mail/config-v1.1.xml?emailaddress=user%40example.org  -> configHandler
//   GET /email.mobileconfig?email=user%40example.org           -> iOSHandler
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "documents/environment.hpp"
#include "platform/http/reply_writer.hpp"
#include "platform/http/request.hpp"

namespace tolvane {

// The first value of `parameter` in the raw query, percent-decoded a second time ("+" as a
// space); empty when absent; nullopt when the second decoding fails.
std::optional<std::string> queryAddress(std::string_view rawQuery, std::string_view parameter);

// Serves "config-v1.1.xml.template" for the address in "emailaddress". Any method alike.
boost::asio::awaitable<void> configHandler(const Environment& env, http::ReplyWriter& w,
                                           const http::Request& request);

// Serves "mobileconfig.xml.template" for the address in "email", as a configuration profile.
boost::asio::awaitable<void> iOSHandler(const Environment& env, http::ReplyWriter& w,
                                        const http::Request& request);

}  // namespace tolvane
