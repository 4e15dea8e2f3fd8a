#include "documents/query_endpoints.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tolvane {
namespace {

TEST(QueryAddressTest, DecodesTheParameterTwice) {
  struct {
    std::string_view rawQuery;
    std::string_view parameter;
    std::optional<std::string> want;
  } cases[] = {
      {"", "emailaddress", ""},
      {"emailaddress=a%40b.example", "emailaddress", "a@b.example"},
      {"emailaddress=a%2540b.example", "emailaddress", "a@b.example"},
      {"emailaddress=first%40b.example&emailaddress=second%40b.example", "emailaddress",
       "first@b.example"},
      {"EmailAddress=a%40b.example", "emailaddress", ""},
      {"email=a%40b.example", "emailaddress", ""},
      {"emailaddress=a%40b.example", "email", ""},
      {"x=1;email=a%40b.example", "email", "a@b.example"},
      // "+" sent encoded or bare reaches the check as a space.
      {"email=a%2Bb%40c.example", "email", "a b@c.example"},
      {"email=a+b%40c.example", "email", "a b@c.example"},
      // An encoded "%" starts an escape in the second decoding.
      {"email=a%2541b", "email", "aAb"},
      {"email=a%25zzb", "email", std::nullopt},
      {"email=a%25", "email", std::nullopt},
      // A pair that does not decode at all is dropped, and the parameter is absent.
      {"email=a%zz%40b.example", "email", ""},
      {"email=bad%&email=good%40b.example", "email", "good@b.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rawQuery);
    EXPECT_EQ(queryAddress(c.rawQuery, c.parameter), c.want);
  }
}

TEST(QueryEndpointsTest, UndecodableAddressIsRefusedBeforeTheDomainCheck) {
  const http::Request request{
      .method = "GET",
      .target = "/email.mobileconfig?email=a%25zz%40b.example",
      .path = "/email.mobileconfig",
      .rawQuery = "emailaddress=a%25zz%40b.example&email=a%25zz%40b.example",
      .host = "localhost",
      .peer = "192.0.2.1:1",
      .readBody = {}};
  for (auto endpoint : {configHandler, iOSHandler}) {
    http::ReplyWriter w;
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, endpoint(w, request), boost::asio::use_future);
    io.run();
    done.get();
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
  }
}

}  // namespace
}  // namespace tolvane
