#include "platform/url/query.hpp"

#include <gtest/gtest.h>

#include "platform/url/percent.hpp"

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

// The decoder reads eight bytes a step; byte by byte, the plain definition, must agree on every
// text, wherever its escapes and "+" fall against those steps.
std::optional<std::string> decodeByteByByte(std::string_view in, Plus plus) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+' && plus == Plus::space) {
      out.push_back(' ');
    } else if (in[i] != '%') {
      out.push_back(in[i]);
    } else if (i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2])));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

TEST(QueryTest, PercentDecodeAgreesWithByteByByteAtEveryPosition) {
  // Bytes that matter to the decoder, and some that only look alike ("$" and "," are one bit
  // away from "%" and "+"; 0xA5 and 0xAB carry them in their low bits).
  const char alphabet[] = {'%', '+', '4', '0', 'a', 'F', 'g', '$', ',', '\xA5', '\xAB', '\0'};
  unsigned seed = 2026;
  for (int round = 0; round < 20000; ++round) {
    seed = seed * 1103515245u + 12345u;
    std::string in((seed >> 16) % 40, 'x');
    for (char& c : in) {
      seed = seed * 1103515245u + 12345u;
      if ((seed >> 16) % 3 == 0) c = alphabet[(seed >> 20) % sizeof alphabet];
    }
    for (Plus plus : {Plus::space, Plus::kept}) {
      SCOPED_TRACE(in);
      const std::optional<std::string> want = decodeByteByByte(in, plus);
      EXPECT_EQ(percentDecode(in, plus), want);
      std::string inPlace = in;
      EXPECT_EQ(percentDecodeInPlace(inPlace, plus), want.has_value());
      if (want) {
        EXPECT_EQ(inPlace, *want);
      }
    }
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

// The lookup that decodes only what it needs gives what the whole parse and firstValue give.
TEST(QueryTest, QueryValueAgreesWithFirstValueOfTheParse) {
  const std::string_view raws[] = {
      "",
      "email=x%zz&email=first&email=second&Emailaddress=no&emailaddress=yes",
      "emailaddress=alice%40b.example",
      "e%6dail=encoded+key&email=plain",
      "email=%zz;email",
      "email",
      "email=&email=later",
      "emai%=v&email=ok",
      "x=1;email=a+b%2540c&email=d",
      "%65mail%zz=v&email=w",
  };
  for (std::string_view raw : raws) {
    SCOPED_TRACE(raw);
    const std::vector<QueryPair> pairs = parseQuery(raw);
    for (std::string_view key : {"email", "emailaddress", "", "x"}) {
      SCOPED_TRACE(key);
      EXPECT_EQ(queryValue(raw, key), firstValue(pairs, key));
    }
  }
}

}  // namespace
}  // namespace tolvane::url
