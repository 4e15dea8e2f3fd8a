/*
 * Checks the template engine from end to end and at the points where a renderer or a checker reads
 * its parts. Most cases go through one helper, which parses a source, executes it with the shared
 * record and hands back the collected output and the error text. The remaining tests call the
 * escaping functions, field binding, direct output and evaluation themselves, and compare the
 * faster paths with the slower ones they stand in for. The record's field order matters: a bound
 * node indexes the fields without comparing names.
 */
#include "platform/text/template.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::text {
namespace {

// The order must match the name list that BoundFieldsAreFoundByTheirIndex binds to. The value of
// Email contains characters that need escaping, and Schema is empty so that an existing field with
// no text is told apart from a missing one.
const Field kFields[] = {
    {"Domain", "example.org"}, {"Email", "a&b<c>@example.org"}, {"Schema", ""}};

// Both members can be set at once: an execution error leaves the output written before it in
// place, whereas a parse error comes with no output.
struct Outcome {
  std::string Output;
  std::string Error;  // parse or execution error
};

Outcome run(std::string_view source, std::string_view name = "t.xml") {
  Parsed parsed = parse(name, std::string(source));
  // Returning here keeps a template that failed to parse from being executed.
  if (parsed.Error) return {"", formatError(*parsed.Error)};
  Outcome out;
  std::optional<TemplateError> error = execute(
      parsed.Tmpl, "Config", kFields, [&](std::string_view piece) { out.Output.append(piece); });
  if (error) out.Error = formatError(*error);
  return out;
}

// The length is given explicitly because a view built from the pointer alone would end at the
// embedded NUL, after three bytes. Subtracting 1 leaves out the literal's own terminator.
constexpr char kOddBytesText[] = "nul\0and \xff\xfe bytes";
constexpr std::string_view kOddBytes(kOddBytesText, sizeof kOddBytesText - 1);

TEST(TemplateTest, Renders) {
  struct {
    std::string_view Source;
    std::string_view Want;
  } cases[] = {
      {"", ""},
      {"plain <xml/> } { }} no actions\n", "plain <xml/> } { }} no actions\n"},
      {"{{.Domain}}", "example.org"},
      {"<d>{{ .Domain }}</d><d>{{.Domain}}</d>", "<d>example.org</d><d>example.org</d>"},
      {"{{\t.Domain\r\n}}", "example.org"},
      {"{{.Email}}", "a&amp;b&lt;c&gt;@example.org"},
      {"[{{.Schema}}]", "[]"},
      {"a {{/* note */}} b", "a  b"},
      {"a {{/* spans\nlines {{.Nope}} */}} b", "a  b"},
      {"a \n\t {{- .Domain -}} \r\n b", "aexample.orgb"},
      {"a  {{- /* trimmed */ -}}  b", "ab"},
      {"a {{- .Domain}} b", "aexample.org b"},
      {"a {{.Domain -}} b", "a example.orgb"},
      {"x{{.Domain}}{{.Domain}}y", "xexample.orgexample.orgy"},
      {kOddBytes, kOddBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Source);
    Outcome got = run(c.Source);
    EXPECT_EQ(got.Error, "");
    EXPECT_EQ(got.Output, c.Want);
  }
}

TEST(TemplateTest, EscapesEveryXmlSpecialCharacter) {
  std::string out;
  // Five special characters in a row leave no plain run between them, and "plain" at the end is
  // written by the step after the loop.
  writeEscaped(R"(&<>"'plain)", [&](std::string_view piece) { out.append(piece); });
  EXPECT_EQ(out, "&amp;&lt;&gt;&quot;&apos;plain");
}

// A value with nothing to escape is used as it is, without a copy; any other is escaped whole.
TEST(TemplateTest, EscapedValueCopiesOnlyWhatNeedsEscaping) {
  std::string held;
  const std::string_view plain = "jo@example.org";
  // Comparing addresses rather than text is what proves that no copy was made.
  EXPECT_EQ(escapedValue(plain, held).data(), plain.data());
  EXPECT_EQ(held, "");
  EXPECT_EQ(escapedValue("", held), "");
  // The same buffer serves each call from here on, so a result must replace what the previous call
  // left there. Each result is compared before the next call because it may point into that
  // buffer.
  EXPECT_EQ(escapedValue("a'b\"c@d", held), "a&apos;b&quot;c@d");
  EXPECT_EQ(escapedValue("x@y&", held), "x@y&amp;");
  EXPECT_EQ(escapedValue("<", held), "&lt;");

  // Every special byte is seen wherever it stands (words of eight and the tail), and bytes one
  // bit away from them are not taken for them.
  for (char special : std::string_view("&<>\"'")) {
    // With 21 bytes the special one passes through two full words (0 to 7 and 8 to 15) and a tail
    // of five (16 to 20).
    for (std::size_t at = 0; at < 21; ++at) {
      std::string value(21, 'a');
      value[at] = special;
      std::string want;
      // The byte-by-byte writer supplies the expected text.
      writeEscaped(value, [&want](std::string_view piece) { want.append(piece); });
      SCOPED_TRACE(value);
      EXPECT_EQ(escapedValue(value, held), want);
    }
  }
  // For example, "=" (0x3D) differs from "<" (0x3C) in the lowest bit only. The digits are a
  // separate literal because a hexadecimal escape takes in every hex digit after it, so "\x1C"
  // would otherwise run on into them.
  const std::string nearMisses =
      "%=?$.,;!#"
      "\xA6\xBC\xBE\xA2\xA7\x06\x1C"
      "0123456789";
  EXPECT_EQ(escapedValue(nearMisses, held).data(), nearMisses.data());
}

// The direct path agrees with evaluate wherever it answers, and leaves uuid, chains and unknown
// fields to evaluate.
TEST(TemplateTest, DirectOutputAgreesWithEvaluate) {
  const Parsed parsed =
      parse("t.xml", R"(<a>{{.Domain}}{{.Email}}{{.Schema}}{{uuid .Email}}{{.Domain.X}}{{.Nope}})");
  // A chain and an unknown field name both parse; they fail only when evaluated.
  ASSERT_FALSE(parsed.Error);
  const bool wantDirect[] = {true, true, true, true, false, false, false};
  // Stops the test on a mismatch, since the loop below indexes wantDirect by node.
  ASSERT_EQ(parsed.Tmpl.Nodes.size(), std::size(wantDirect));
  for (std::size_t i = 0; i < parsed.Tmpl.Nodes.size(); ++i) {
    SCOPED_TRACE(i);
    const Node& node = parsed.Tmpl.Nodes[i];
    const std::optional<DirectOutput> direct = directOutput(parsed.Tmpl, node, kFields);
    EXPECT_EQ(direct.has_value(), wantDirect[i]);
    if (!direct) continue;
    const NodeOutput evaluated = evaluate(parsed.Tmpl, node, "Config", kFields);
    ASSERT_FALSE(evaluated.Error);
    // The pointer decides, not an empty text: Schema has a non-null Value whose text is empty.
    EXPECT_EQ(direct->Value ? direct->Value->Value : direct->Text, evaluated.Bytes);
    EXPECT_EQ(direct->Value != nullptr, evaluated.Escape);
  }
}

// Bound, a plain field node knows its field's index and needs no lookup; chains, uuid and names
// not among the bound ones stay unbound, and the direct path still agrees with evaluate.
TEST(TemplateTest, BoundFieldsAreFoundByTheirIndex) {
  Parsed parsed = parse("t.xml", R"({{.Schema}}{{.Email}}{{uuid .Email}}{{.Domain.X}}{{.Nope}}x)");
  ASSERT_FALSE(parsed.Error);
  const std::string_view names[] = {"Domain", "Email", "Schema"};
  // The names stand in the order of kFields, because a bound node takes the field at its index
  // unchecked.
  bindFields(parsed.Tmpl, names);
  std::vector<std::uint8_t> bound;
  for (const Node& node : parsed.Tmpl.Nodes) bound.push_back(node.Field);
  // Schema is third among the names, hence 2, and Email second, hence 1. The last entry is the
  // text node "x". As kNoField is beyond the record's three fields, an unbound field node falls
  // back to the search by name.
  EXPECT_EQ(bound, (std::vector<std::uint8_t>{2, 1, kNoField, kNoField, kNoField, kNoField}));
  for (const Node& node : parsed.Tmpl.Nodes) {
    const std::optional<DirectOutput> direct = directOutput(parsed.Tmpl, node, kFields);
    const NodeOutput evaluated = evaluate(parsed.Tmpl, node, "Config", kFields);
    if (!direct) continue;
    EXPECT_EQ(direct->Value ? direct->Value->Value : direct->Text, evaluated.Bytes);
  }
}

// The line reported for an unclosed action or comment is the one where it opens, even when more
// lines follow. Long tokens are cut to ten characters, and bytes that don't print are shown as
// hexadecimal escapes. The source with a NUL passes its length, 5, so that the closing braces are
// not lost.
TEST(TemplateTest, ParseErrors) {
  struct {
    std::string_view Source;
    std::string_view Want;
  } cases[] = {
      {"x {{.Domain", "template: t.xml:1: unclosed action"},
      {"line\n{{", "template: t.xml:2: unclosed action"},
      {"{{.Domain}\n}}", "template: t.xml:1: unexpected \"}\" in operand"},
      {"{{ .Domain .Email }}", "template: t.xml:1: unexpected \".Email\" in operand"},
      {"{{.Domain | html}}", "template: t.xml:1: unexpected \"|\" in operand"},
      {"\n\n{{foo}}", "template: t.xml:3: function \"foo\" not defined"},
      // Lines count in the source, the ones that trim markers drop included.
      {"{{.Domain}}\n{{- .Email -}}\n\n{{foo}}", "template: t.xml:4: function \"foo\" not defined"},
      {"{{ if .Domain }}",
       "template: t.xml:1: \"if\" is not supported: an action holds one field, "
       "such as .Domain"},
      {"{{.}}",
       "template: t.xml:1: \".\" is not supported: an action holds one field, such as "
       ".Domain"},
      {"{{/* never closed }}\n", "template: t.xml:1: unclosed comment"},
      {"{{/* c */ }}", "template: t.xml:1: comment ends before closing delimiter"},
      {"{{}}", "template: t.xml:1: missing value for command"},
      {"{{ }}", "template: t.xml:1: missing value for command"},
      {"{{- -}}", "template: t.xml:1: missing value for command"},
      {"{{\"x\"}}", "template: t.xml:1: unexpected \"\\\"\" in command"},
      {std::string_view("{{\0}}", 5), "template: t.xml:1: unexpected \"\\x00\" in command"},
      {"{{\xc3\xa9}}", "template: t.xml:1: unexpected \"\\xc3\" in command"},
      {"{{.Domain ThisIsAVeryLongName}}",
       "template: t.xml:1: unexpected \"ThisIsAVer\"... in operand"},
      {"{{uuid}}", "template: t.xml:1: missing field for uuid, such as .Email"},
      {"{{- uuid -}}", "template: t.xml:1: missing field for uuid, such as .Email"},
      {"{{uuid \"x\" .Email}}",
       "template: t.xml:1: argument \"\\\"x\\\"\" of uuid is not a field, such as .Email"},
      {"{{uuid uuid .Email}}",
       "template: t.xml:1: argument \"uuid\" of uuid is not a field, such as .Email"},
      {"{{uuid .Email .Domain}}", "template: t.xml:1: unexpected \".Domain\" in operand"},
      {"{{uuid .Email \"a\" \"b\"}}", "template: t.xml:1: unexpected \"\\\"\" in operand"},
      {"{{uuid .Email \"a\\b\"}}",
       "template: t.xml:1: unterminated label of uuid: a label is plain text between \"\""},
      {"{{uuid .Email \"a\n\"}}",
       "template: t.xml:1: unterminated label of uuid: a label is plain text between \"\""},
      {"{{.Email uuid}}", "template: t.xml:1: unexpected \"uuid\" in operand"},
      {"{{.Email \"a\"}}", "template: t.xml:1: unexpected \"\\\"\" in operand"},
      {"{{uuids .Email}}", "template: t.xml:1: function \"uuids\" not defined"},
      {"{{md5 .Email}}", "template: t.xml:1: function \"md5\" not defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Source);
    Outcome got = run(c.Source);
    EXPECT_EQ(got.Error, c.Want);
    // Nothing is written even when valid actions precede the bad one, since the whole source is
    // parsed before execution starts.
    EXPECT_EQ(got.Output, "");
  }
}

// Columns count bytes from 0 and point at the field, not at the braces or at uuid. In "  <b>{{
// .Name }}" that is 2 + 3 + 2 + 1 = 8. The quoted field is cut to 20 characters, its dot included,
// while the description gives the name in full.
TEST(TemplateTest, UnknownFieldStopsExecutionWithItsPosition) {
  struct {
    std::string_view Source;
    std::string_view WantOutput;
    std::string_view WantError;
  } cases[] = {
      {"{{.Nope}}", "",
       "template: t.xml:1:2: executing \"t.xml\" at <.Nope>: can't evaluate field Nope in type "
       "Config"},
      {"<a>{{.Domain}}</a>\n  <b>{{ .Name }}</b>{{.Domain}}", "<a>example.org</a>\n  <b>",
       "template: t.xml:2:8: executing \"t.xml\" at <.Name>: can't evaluate field Name in type "
       "Config"},
      {"{{- .Domain.Length}}", "",
       "template: t.xml:1:4: executing \"t.xml\" at <.Domain.Length>: can't evaluate field Length "
       "in type string"},
      {"<a>{{.Domain}}</a>{{ uuid .Nope \"x\" }}", "<a>example.org</a>",
       "template: t.xml:1:26: executing \"t.xml\" at <.Nope>: can't evaluate field Nope in type "
       "Config"},
      {"{{uuid .Email.Length}}", "",
       "template: t.xml:1:7: executing \"t.xml\" at <.Email.Length>: can't evaluate field Length "
       "in "
       "type string"},
      {"{{.AbcdefghijAbcdefghijAbc}}", "",
       "template: t.xml:1:2: executing \"t.xml\" at <.AbcdefghijAbcdefghi...>: can't evaluate "
       "field AbcdefghijAbcdefghijAbc in type Config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Source);
    Outcome got = run(c.Source);
    // Output up to the failing node is kept, and nothing after that node is written.
    EXPECT_EQ(got.Output, c.WantOutput);
    EXPECT_EQ(got.Error, c.WantError);
  }
}

// The parts a checker reads: a parse error names a line only, an execution error a column too.
TEST(TemplateTest, ErrorsCarryTheirPosition) {
  Parsed parsed = parse("t.xml", "a\n\n {{foo}}");
  ASSERT_TRUE(parsed.Error);
  // Compares the parts, so an unexpected column would fail here even if the formatted text left it
  // out.
  EXPECT_EQ(*parsed.Error, (TemplateError{.Name = "t.xml",
                                          .Line = 3,
                                          .Column = std::nullopt,
                                          .Description = "function \"foo\" not defined"}));

  parsed = parse("t.xml", "a\n  <b>{{ .Name }}</b>");
  ASSERT_FALSE(parsed.Error);
  std::optional<TemplateError> error =
      execute(parsed.Tmpl, "Config", kFields, [](std::string_view) {});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Line, 2);
  EXPECT_EQ(error->Column, 8);
  EXPECT_EQ(formatError(*error), "template: t.xml:2:8: " + error->Description);
}

TEST(TemplateTest, UuidIsStablePerValueAndLabel) {
  std::string email = run("{{uuid .Email}}").Output;
  // The trailing trim marker removes the last space; without that the size check below would see
  // 37 characters.
  std::string account = run("{{ uuid  .Email  \"account\" -}} ").Output;
  std::string domain = run("{{uuid .Domain}}").Output;
  for (const std::string& id : {email, account, domain}) {
    SCOPED_TRACE(id);
    // Must stop the test, because the next checks index the string. In the 8-4-4-4-12 layout,
    // index 14 opens the third group and 19 the fourth.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '5');  // version 5: SHA-1 of a name
    EXPECT_NE(std::string_view("89AB").find(id[19]), std::string_view::npos);  // RFC variant
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF-"), std::string::npos);
  }
  EXPECT_EQ(run("{{uuid .Email}}").Output, email);
  EXPECT_NE(email, domain);
  EXPECT_NE(email, account);
  EXPECT_NE(account, run("{{uuid .Email \"other\"}}").Output);
  EXPECT_EQ(run("x{{uuid .Email}}y{{.Domain}}").Output, "x" + email + "yexample.org");

  // Worked out independently for the default namespace.
  if (std::string_view(TOLVANE_UUID_NAMESPACE) != "1da861e2-200c-41bd-960f-6288d9ed352f") {
    // The skip returns from the test, so the checks above run under any namespace and only the
    // fixed values below depend on the default one.
    GTEST_SKIP() << "built with another namespace";
  }
  EXPECT_EQ(email, "B0D20B21-F12E-51A0-9651-9B14D807F894");
  EXPECT_EQ(account, "1F75CF8E-13F5-5BB8-A550-76179890D30D");
  EXPECT_EQ(domain, "19150208-C727-5DC3-A4B9-3C7255EE6A9E");
}

TEST(TemplateTest, LargeInputsStayLinearAndSafe) {
  std::string many;
  for (int i = 0; i < 100000; ++i) many.append("<x>{{.Domain}}</x>\n");
  Outcome got = run(many);
  EXPECT_EQ(got.Error, "");
  // Each line renders to 19 bytes, 1,900,000 in all.
  EXPECT_EQ(got.Output.size(), 100000u * std::string_view("<x>example.org</x>\n").size());

  // Unmatched openers: one error, found without rescanning the rest for every "{{".
  std::string openers(1 << 20, '{');
  // The first two braces open an action and the third is already an error in it.
  EXPECT_EQ(run(openers).Error, "template: t.xml:1: unexpected \"{\" in command");
  std::string closers(1 << 20, '}');
  // Closing braces outside an action are plain text.
  EXPECT_EQ(run(closers).Output, closers);
}

TEST(TemplateTest, ParsedTemplateSurvivesCopy) {
  Parsed parsed = parse("t.xml", "<a>{{.Domain}}</a>");
  Template copy = parsed.Tmpl;
  // Drops the original source before the copy is executed, so nodes that pointed into it instead
  // of holding offsets would now dangle.
  parsed = Parsed{};
  std::string out;
  EXPECT_EQ(execute(copy, "Config", kFields, [&](std::string_view p) { out.append(p); }),
            std::nullopt);
  EXPECT_EQ(out, "<a>example.org</a>");
}

}  // namespace
}  // namespace tolvane::text
