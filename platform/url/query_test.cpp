#include "platform/url/query.hpp"

#include <gtest/gtest.h>

namespace tolvane::url {
namespace {

TEST(QueryTest, Unescape) {
  struct {
    std::string_view In;
    std::optional<std::string> Want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a%40b.example", "a@b.example"},
      {"a%2540b", "a%40b"},
      {"a+b%2Bc", "a b+c"},
      {"%e2%82%ac%E2%82%AC", "\xe2\x82\xac\xe2\x82\xac"},
      {"%00", std::string(1, '\0')},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"abc%", std::nullopt},
      {"%zz", std::nullopt},
      {"%4g", std::nullopt},
      {"ok%41%", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(unescape(c.In), c.Want);
  }
}

TEST(QueryTest, ParseQuery) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct {
    std::string_view Raw;
    Pairs Want;
  } cases[] = {
      {"", {}},
      {"a=1&b=2;c=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"&&a=1;;&", {{"a", "1"}}},
      {"flag&k=", {{"flag", ""}, {"k", ""}}},
      {"k=v=w", {{"k", "v=w"}}},
      {"=v", {{"", "v"}}},
      {"a%20b=c+d", {{"a b", "c d"}}},
      {"bad=%zz&k%=v&good=1", {{"good", "1"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Raw);
    Pairs got;
    for (auto& p : parseQuery(c.Raw)) got.emplace_back(p.Key, p.Value);
    EXPECT_EQ(got, c.Want);
  }
}

TEST(QueryTest, FirstValue) {
  auto pairs = parseQuery("email=x%zz&email=first&email=second&Emailaddress=no&emailaddress=yes");
  // The undecodable first pair is gone, so "first" is the first value left.
  EXPECT_EQ(firstValue(pairs, "email"), "first");
  EXPECT_EQ(firstValue(pairs, "emailaddress"), "yes");
  EXPECT_EQ(firstValue(pairs, "EMAIL"), "");
  EXPECT_EQ(firstValue(pairs, "missing"), "");
}

}  // namespace
}  // namespace tolvane::url
