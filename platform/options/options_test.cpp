#include "platform/options/options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvane::options {
namespace {

const Flag kFlags[] = {{"template_dir", "Template directory", "/usr/share/tolvane/templates/"}};

struct Case {
  std::vector<std::string_view> Args;
  std::optional<std::string> Value;  // expected value when parsing succeeds
  std::string Message;               // expected failure line otherwise ("" for help)
  std::size_t Consumed = 0;
};

TEST(Options, ParsesAndRejectsByTheRules) {
  const Case cases[] = {
      {{}, "/usr/share/tolvane/templates/", "", 0},
      {{"-template_dir", "/a"}, "/a", "", 2},
      {{"--template_dir", "/a"}, "/a", "", 2},
      {{"-template_dir=/a"}, "/a", "", 1},
      {{"--template_dir=/a=b"}, "/a=b", "", 1},
      {{"-template_dir="}, "", "", 1},
      {{"-template_dir", ""}, "", "", 2},
      // The next argument is the value even when it looks like an option.
      {{"-template_dir", "-x"}, "-x", "", 2},
      {{"-template_dir", "--"}, "--", "", 2},
      {{"-template_dir", "-h"}, "-h", "", 2},
      // The last repeat wins.
      {{"-template_dir=/a", "--template_dir", "/b"}, "/b", "", 3},
      // Stops without complaint; the rest is left alone.
      {{"rest", "-template_dir=/a"}, "/usr/share/tolvane/templates/", "", 0},
      {{"-template_dir=/a", "rest", "-bogus"}, "/a", "", 1},
      {{"-", "-bogus"}, "/usr/share/tolvane/templates/", "", 0},
      {{"--", "-bogus"}, "/usr/share/tolvane/templates/", "", 1},
      {{"-template_dir=/a", "--", "-template_dir=/b"}, "/a", "", 2},
      {{""}, "/usr/share/tolvane/templates/", "", 0},
      // Errors.
      {{"-bogus"}, std::nullopt, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, std::nullopt, "flag provided but not defined: -bogus"},
      {{"-Template_dir=/a"}, std::nullopt, "flag provided but not defined: -Template_dir"},
      {{"-template_dir=/a", "-x"}, std::nullopt, "flag provided but not defined: -x"},
      {{"-template_dir"}, std::nullopt, "flag needs an argument: -template_dir"},
      {{"--template_dir"}, std::nullopt, "flag needs an argument: -template_dir"},
      {{"---template_dir=/a"}, std::nullopt, "bad flag syntax: ---template_dir=/a"},
      {{"-=x"}, std::nullopt, "bad flag syntax: -=x"},
      {{"--=x"}, std::nullopt, "bad flag syntax: --=x"},
      {{"---"}, std::nullopt, "bad flag syntax: ---"},
      // Help, with any spelling of dashes and any value: usage alone.
      {{"-h"}, std::nullopt, ""},
      {{"--h"}, std::nullopt, ""},
      {{"-help"}, std::nullopt, ""},
      {{"--help=yes"}, std::nullopt, ""},
      {{"-template_dir=/a", "-h", "-bogus"}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (auto a : c.Args) trace.append("[").append(a).append("]");
    SCOPED_TRACE(trace);
    ParseResult result = parse(kFlags, c.Args);
    if (c.Value) {
      const Values* values = std::get_if<Values>(&result);
      ASSERT_NE(values, nullptr) << std::get<Failure>(result).Message;
      EXPECT_EQ(values->Values.at(0), *c.Value);
      EXPECT_EQ(values->Consumed, c.Consumed);
    } else {
      const Failure* failure = std::get_if<Failure>(&result);
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->Message, c.Message);
      EXPECT_TRUE(failure->ShowUsage);
    }
  }
}

TEST(Options, GivenMarksOnlyFlagsOnTheCommandLine) {
  const Flag flags[] = {{"a", "A", ""}, {"b", "B", "x"}};
  const std::string_view args[] = {"-b", "y"};
  Values values = std::get<Values>(parse(flags, args));
  EXPECT_EQ(values.Values, (std::vector<std::string>{"", "y"}));
  EXPECT_EQ(values.Given, (std::vector<bool>{false, true}));
}

TEST(Options, EveryRepeatIsKeptInOrder) {
  using List = std::vector<std::string>;
  const Flag flags[] = {{"a", "A", "d"}, {"b", "B", ""}};
  const struct {
    std::vector<std::string_view> Args;
    List A, B;
  } cases[] = {
      {{}, {}, {}},  // a default is no value given
      {{"-a", "1"}, {"1"}, {}},
      {{"-a=1", "--b", "2", "--a", "3", "-a="}, {"1", "3", ""}, {"2"}},
      {{"-a", "1", "--", "-a", "2"}, {"1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Args.size());
    Values values = std::get<Values>(parse(flags, c.Args));
    EXPECT_EQ(values.All, (std::vector<List>{c.A, c.B}));
  }
}

TEST(Options, UsageTextIsExact) {
  EXPECT_EQ(usage("./tolvane", kFlags),
            "Usage of ./tolvane:\n"
            "  -template_dir string\n"
            "    \tTemplate directory (default \"/usr/share/tolvane/templates/\")\n");
  const Flag noDefault[] = {{"x", "Something", ""}};
  EXPECT_EQ(usage("p", noDefault), "Usage of p:\n  -x string\n    \tSomething\n");
}

TEST(Options, QuoteEscapes) {
  struct {
    std::string_view In, Want;
  } cases[] = {
      {"", R"("")"},
      {"/usr/share/", R"("/usr/share/")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable stays as is
      {"\xc2\x85\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf", R"("\u0085\u00a0\u2028\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xff\xc3", R"("\xff\xc3")"},          // invalid bytes
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(quote(c.In), c.Want);
  }
}

}  // namespace
}  // namespace tolvane::options
