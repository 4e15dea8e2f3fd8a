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
      const ParsedFlags* values = std::get_if<ParsedFlags>(&result);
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
  ParsedFlags values = std::get<ParsedFlags>(parse(flags, args));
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
    ParsedFlags values = std::get<ParsedFlags>(parse(flags, c.Args));
    EXPECT_EQ(values.All, (std::vector<List>{c.A, c.B}));
  }
}

// An on/off flag and positional arguments, in both positional modes: what is on, what the text
// flag holds, which arguments are positional, or the failure and the argument it names.
TEST(Options, OnOffFlagsAndPositionalsByTheRules) {
  const Flag flags[] = {{"dir", "Directory", "/d"}, {"q", "Quiet", "", FlagKind::onOff}};
  using List = std::vector<std::string>;
  struct Parse {
    std::string Dir;
    bool Quiet;
    List Positional;
    std::size_t Consumed;
  };
  struct Fail {
    FailureKind Kind;
    std::string Message, Argument;
  };
  const struct {
    std::vector<std::string_view> Args;
    Positionals Mode;
    std::variant<Parse, Fail> Want;
  } cases[] = {
      // On/off flags: given is on, any number of dashes and repeats; off by default.
      {{}, Positionals::anywhere, Parse{"/d", false, {}, 0}},
      {{"-q"}, Positionals::endFlags, Parse{"/d", true, {}, 1}},
      {{"--q", "-q"}, Positionals::anywhere, Parse{"/d", true, {}, 2}},
      // An on/off flag does not take the next argument as its value.
      {{"-q", "x"}, Positionals::endFlags, Parse{"/d", true, {"x"}, 1}},
      {{"-q", "-dir", "/a"}, Positionals::endFlags, Parse{"/a", true, {}, 3}},
      // A text flag still takes the next argument, even "-q".
      {{"-dir", "-q"}, Positionals::anywhere, Parse{"-q", false, {}, 2}},
      // The first positional argument ends the flags in one mode and not in the other.
      {{"a", "-q", "-dir=/a"},
       Positionals::endFlags,
       Parse{"/d", false, {"a", "-q", "-dir=/a"}, 0}},
      {{"a", "-q", "-dir=/a"}, Positionals::anywhere, Parse{"/a", true, {"a"}, 3}},
      {{"-q", "a", "-dir", "/a", "b"}, Positionals::anywhere, Parse{"/a", true, {"a", "b"}, 5}},
      {{"-dir", "/a", "a"}, Positionals::anywhere, Parse{"/a", false, {"a"}, 3}},
      // "-" and "" are positional; "--" ends the flags, only the first one is consumed.
      {{"-", "-q", ""}, Positionals::anywhere, Parse{"/d", true, {"-", ""}, 3}},
      {{"-", "-q"}, Positionals::endFlags, Parse{"/d", false, {"-", "-q"}, 0}},
      {{"a", "--", "-q", "--"}, Positionals::anywhere, Parse{"/d", false, {"a", "-q", "--"}, 4}},
      {{"-q", "--", "-q", "--"}, Positionals::endFlags, Parse{"/d", true, {"-q", "--"}, 2}},
      // Errors, after positional arguments too where they do not end the flags.
      {{"-q=1"},
       Positionals::endFlags,
       Fail{FailureKind::takesNoValue, "flag takes no value: -q", "-q=1"}},
      {{"a", "--q="},
       Positionals::anywhere,
       Fail{FailureKind::takesNoValue, "flag takes no value: -q", "--q="}},
      {{"a", "-x"},
       Positionals::anywhere,
       Fail{FailureKind::notDefined, "flag provided but not defined: -x", "-x"}},
      {{"a", "-dir"},
       Positionals::anywhere,
       Fail{FailureKind::needsArgument, "flag needs an argument: -dir", "-dir"}},
      {{"a", "-q", "---q"},
       Positionals::anywhere,
       Fail{FailureKind::badSyntax, "bad flag syntax: ---q", "---q"}},
      {{"-q", "-=1"},
       Positionals::endFlags,
       Fail{FailureKind::badSyntax, "bad flag syntax: -=1", "-=1"}},
      {{"a", "--help"}, Positionals::anywhere, Fail{FailureKind::help, "", "--help"}},
      // ...and the first failure wins.
      {{"-h", "-x"}, Positionals::anywhere, Fail{FailureKind::help, "", "-h"}},
      {{"-q=", "-h"},
       Positionals::anywhere,
       Fail{FailureKind::takesNoValue, "flag takes no value: -q", "-q="}},
      // Ignored where the positional argument ended the flags.
      {{"a", "-x", "--help"}, Positionals::endFlags, Parse{"/d", false, {"a", "-x", "--help"}, 0}},
  };
  for (const auto& c : cases) {
    std::string trace = c.Mode == Positionals::anywhere ? "anywhere " : "endFlags ";
    for (auto a : c.Args) trace.append("[").append(a).append("]");
    SCOPED_TRACE(trace);
    ParseResult result = parse(flags, c.Args, c.Mode);
    if (const auto* want = std::get_if<Parse>(&c.Want)) {
      const ParsedFlags* got = std::get_if<ParsedFlags>(&result);
      ASSERT_NE(got, nullptr) << std::get<Failure>(result).Message;
      EXPECT_EQ(got->Values.at(0), want->Dir);
      EXPECT_EQ(got->Given.at(1), want->Quiet);
      EXPECT_EQ(got->Values.at(1), "");
      EXPECT_EQ(got->All.at(1), List{});
      EXPECT_EQ(got->Positional, want->Positional);
      EXPECT_EQ(got->Consumed, want->Consumed);
    } else {
      const auto& fail = std::get<Fail>(c.Want);
      const Failure* got = std::get_if<Failure>(&result);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->Kind, fail.Kind);
      EXPECT_EQ(got->Message, fail.Message);
      EXPECT_EQ(got->Argument, fail.Argument);
      EXPECT_TRUE(got->ShowUsage);
    }
  }
}

TEST(Options, UsageTextIsExact) {
  EXPECT_EQ(usage("./tolvane", kFlags),
            "Usage of ./tolvane:\n"
            "  -template_dir string\n"
            "    \tTemplate directory (default \"/usr/share/tolvane/templates/\")\n");
  const Flag noDefault[] = {{"x", "Something", ""}};
  EXPECT_EQ(usage("p", noDefault), "Usage of p:\n  -x string\n    \tSomething\n");
  // An on/off flag has no type; a one-letter one keeps its description on its line.
  const Flag onOff[] = {{"q", "Quiet", ""},
                        {"q", "Quiet", "", FlagKind::onOff},
                        {"ab", "Two letters", "", FlagKind::onOff}};
  EXPECT_EQ(usage("p", onOff),
            "Usage of p:\n"
            "  -q string\n    \tQuiet\n"
            "  -q\tQuiet\n"
            "  -ab\n    \tTwo letters\n");
}

TEST(Options, MissingPartnerNamesTheFlagNotGiven) {
  const struct {
    bool First, Second;
    std::optional<std::string> Want;
  } cases[] = {
      {false, false, std::nullopt},
      {true, true, std::nullopt},
      {true, false, "-sign_cert and -sign_key go together: -sign_key is missing"},
      {false, true, "-sign_cert and -sign_key go together: -sign_cert is missing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(missingPartner("sign_cert", c.First, "sign_key", c.Second), c.Want)
        << c.First << c.Second;
  }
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
