/*
 * Feeds whole XML documents to the decoder and compares the error text, the root's name and the
 * collected texts with what is expected; at the end it also draws parser salts and looks for
 * repeats. Short inputs sit in tables of named cases, while long or hostile ones are built in
 * loops. Most calls go through one helper that fixes the root name and the paths, so texts are
 * read back by the index of their path. A thread keeps its parser between documents, so the tests
 * that depend on that state start threads of their own to get a known starting point.
 */
#include "platform/xml/decode.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/xml/limits.hpp"

namespace tolvane::xml {
namespace {

// Paths start below the root, so "Autodiscover" is not part of them. The order matters: Texts[0]
// is the address and Texts[1] the schema, and the tests read the address by that index.
const std::vector<Path> kPaths = {{"Request", "EMailAddress"}, {"Request", "Schema"}};

// Decodes with the root and paths most tests share. The name "Autodiscover" must match in letter
// case but may carry any namespace or prefix, so the cases check Root.Space separately.
Decoded run(std::string_view document) {
  return decode(document, "Autodiscover", kPaths);
}

// One document that must decode without error, with the root namespace and address it must give.
// The schema text is not compared in this table.
struct Accepted {
  std::string_view Name;
  std::string_view Document;
  // Expected Root.Space: the namespace URI bound to the root's prefix, or the default namespace. A
  // prefix without a declaration is reported as itself, so <p:Autodiscover> gives "p"; with no
  // namespace at all it is empty.
  std::string_view Space;
  // Expected Texts[0]. Empty covers both an address element that was not found at its path and one
  // that was found without text; the decoder's result does not tell these apart here.
  std::string_view Address;
};

TEST(Decode, AcceptedDocuments) {
  // The cases fix how a text is put together. Only character data directly inside the element
  // counts, so u<b>zz<c>y</c></b>@x gives "u@x", and CDATA joins the text around it. A literal CR
  // LF or lone CR becomes one LF, but a CR written as &#13; stays. A repeated element starts its
  // text afresh, so a@x followed by an empty element ends as "". Reading stops at the root's end
  // tag, which is why broken markup after it is still accepted.
  const Accepted cases[] = {
      {"default namespace",
       R"(<Autodiscover xmlns="urn:a"><Request><EMailAddress>u@x</EMailAddress></Request></Autodiscover>)",
       "urn:a", "u@x"},
      {"prefixed namespace",
       R"(<a:Autodiscover xmlns:a="urn:p" xmlns="urn:d"><a:Request><a:EMailAddress>u@x</a:EMailAddress></a:Request></a:Autodiscover>)",
       "urn:p", "u@x"},
      {"undeclared prefix",
       "<p:Autodiscover><Request><EMailAddress>u@x</EMailAddress></Request></p:Autodiscover>", "p",
       "u@x"},
      {"no namespace",
       "<Autodiscover><Request><EMailAddress>u@x</EMailAddress></Request></Autodiscover>", "",
       "u@x"},
      {"emptied default namespace", R"(<Autodiscover xmlns=""><Request/></Autodiscover>)", "", ""},
      {"xml prefix", "<xml:Autodiscover/>", "http://www.w3.org/XML/1998/namespace", ""},
      {"address directly under root not seen",
       "<Autodiscover><EMailAddress>u@x</EMailAddress><Request/></Autodiscover>", "", ""},
      {"address one level deeper not seen",
       "<Autodiscover><Request><X><EMailAddress>u@x</EMailAddress></X></Request></Autodiscover>",
       "", ""},
      {"Request nested in Request not seen",
       "<Autodiscover><Request><Request><EMailAddress>u@x</EMailAddress></Request></Request></"
       "Autodiscover>",
       "", ""},
      {"names are case significant",
       "<Autodiscover><request><EMailAddress>u@x</EMailAddress></"
       "request><Request><emailaddress>v@x</emailaddress></Request></Autodiscover>",
       "", ""},
      {"last occurrence wins",
       "<Autodiscover><Request><EMailAddress>a@x</EMailAddress><EMailAddress>b@x</EMailAddress></"
       "Request></Autodiscover>",
       "", "b@x"},
      {"empty last occurrence empties",
       "<Autodiscover><Request><EMailAddress>a@x</EMailAddress><EMailAddress/></Request></"
       "Autodiscover>",
       "", ""},
      {"later Request without address keeps it",
       "<Autodiscover><Request><EMailAddress>a@x</EMailAddress></Request><Request/></Autodiscover>",
       "", "a@x"},
      {"later Request with address replaces it",
       "<Autodiscover><Request><EMailAddress>a@x</EMailAddress></"
       "Request><Request><EMailAddress>b@x</EMailAddress></Request></Autodiscover>",
       "", "b@x"},
      {"child element dropped with its text",
       "<Autodiscover><Request><EMailAddress>u<b>zz<c>y</c></b>@x</EMailAddress></Request></"
       "Autodiscover>",
       "", "u@x"},
      {"comments dropped, CDATA kept",
       "<Autodiscover><Request><EMailAddress>u<!-- c "
       "-->@<![CDATA[<x>]]></EMailAddress></Request></Autodiscover>",
       "", "u@<x>"},
      {"white space kept",
       "<Autodiscover><Request><EMailAddress> u@x\t</EMailAddress></Request></Autodiscover>", "",
       " u@x\t"},
      {"line ends normalised",
       "<Autodiscover><Request><EMailAddress>a\r\nb\rc\n<![CDATA[d\r\ne\r]]></EMailAddress></"
       "Request></Autodiscover>",
       "", "a\nb\nc\nd\ne\n"},
      {"referenced CR kept",
       "<Autodiscover><Request><EMailAddress>a&#13;&#xD;</EMailAddress></Request></Autodiscover>",
       "", "a\r\r"},
      {"predefined and numeric references",
       "<Autodiscover><Request><EMailAddress>&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#xe9;</"
       "EMailAddress></Request></Autodiscover>",
       "", "<>&'\"AB\xc3\xa9"},
      {"trailing garbage never read",
       "<Autodiscover><Request><EMailAddress>u@x</EMailAddress></Request></Autodiscover>&bogus; "
       "<<<",
       "", "u@x"},
      {"second root never read",
       "<Autodiscover><Request><EMailAddress>u@x</EMailAddress></Request></"
       "Autodiscover><Autodiscover><Request><EMailAddress>v@x</EMailAddress></Request></"
       "Autodiscover>",
       "", "u@x"},
      {"declaration utf-8", R"(<?xml version="1.0" encoding="utf-8"?><Autodiscover/>)", "", ""},
      {"declaration UTF-8",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Autodiscover/>)", "", ""},
      {"declaration Utf-8",
       "<?xml version='1.0' encoding='Utf-8'?>\n<!-- hi --><?pi x?>\n<Autodiscover/>", "", ""},
      {"declaration without encoding", R"(<?xml version="1.0"?><Autodiscover/>)", "", ""},
      {"unused DTD entity is harmless",
       R"(<!DOCTYPE Autodiscover [<!ENTITY e "x">]><Autodiscover/>)", "", ""},
      {"byte order mark", "\xef\xbb\xbf<Autodiscover/>", "", ""},
  };
  for (const auto& c : cases) {
    // Adds the case name to every failure message below; without it a failed comparison in the
    // loop would not show which document caused it.
    SCOPED_TRACE(c.Name);
    Decoded got = run(c.Document);
    EXPECT_EQ(got.Error, "");
    EXPECT_EQ(got.Root.Space, c.Space);
    EXPECT_EQ(got.Root.Local, "Autodiscover");
    // Stops the test rather than carrying on, because the next line indexes Texts and would read
    // out of bounds if it were empty.
    ASSERT_EQ(got.Texts.size(), 2u);
    EXPECT_EQ(got.Texts[0], c.Address);
  }
}

// A complete client request with a declaration, CR LF line ends and indentation. The white space
// between elements belongs to Request and the root, which no path asks for, so it must not show up
// in either text.
TEST(Decode, OutlookRequest) {
  const std::string_view body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<Autodiscover "
      "xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/outlook/requestschema/2006\">\r\n"
      "  <Request>\r\n"
      "    <EMailAddress>jane.doe@example.org</EMailAddress>\r\n"
      "    <AcceptableResponseSchema>"
      "http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a"
      "</AcceptableResponseSchema>\r\n"
      "  </Request>\r\n"
      "</Autodiscover>\r\n";
  // Listed in the opposite order to the elements in the document: the results must follow the
  // order of the paths, not the order in which the texts were met.
  const std::vector<Path> paths = {{"Request", "AcceptableResponseSchema"},
                                   {"Request", "EMailAddress"}};
  Decoded got = decode(body, "Autodiscover", paths);
  EXPECT_EQ(got.Error, "");
  EXPECT_EQ(got.Root.Space,
            "http://schemas.microsoft.com/exchange/autodiscover/outlook/requestschema/2006");
  EXPECT_EQ(got.Root.Local, "Autodiscover");
  EXPECT_EQ(got.Texts,
            (std::vector<std::string>{
                "http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a",
                "jane.doe@example.org"}));
}

// An empty path selects the root itself, and paths of different lengths can be followed at once
// even when one is the start of another.
TEST(Decode, PathsOfAnyLengthIncludingTheRootItself) {
  const std::vector<Path> paths = {{}, {"A"}, {"A", "B", "C"}};
  Decoded got = decode("<R>r<A>a<B>x<C>c1</C><C>c2</C></B></A>!</R>", "R", paths);
  EXPECT_EQ(got.Error, "");
  // The root's text is "r" before A plus "!" after it, joined across the child. A gives only its
  // own "a". The "x" belongs to B, which has no path, and is dropped. The second C replaces the
  // first, leaving "c2".
  EXPECT_EQ(got.Texts, (std::vector<std::string>{"r!", "a", "c2"}));
}

// One document that must be refused, with the exact error text. Clients and the log see this
// wording, so a change to it has to show up here.
struct Refused {
  std::string_view Name;
  std::string_view Document;
  std::string_view Error;
};

TEST(Decode, RefusedDocuments) {
  const Refused cases[] = {
      {"empty", "", "EOF"},
      {"white space", " \r\n\t ", "EOF"},
      {"comments, PI and declaration only", "<?xml version=\"1.0\"?>\n<!-- c -->\n<?pi x?>\n",
       "EOF"},
      {"other root", "<Foo><Request/></Foo>",
       "expected element type <Autodiscover> but have <Foo>"},
      {"other letter case", "<x:autodiscover xmlns:x=\"urn:a\"/>",
       "expected element type <Autodiscover> but have <autodiscover>"},
      {"ends inside root", "<Autodiscover>\n<Request>\n",
       "XML syntax error on line 3: unexpected EOF"},
      {"ends inside tag", "<Autodiscover>\r\n<Request",
       "XML syntax error on line 2: unexpected EOF"},
      {"ends inside CDATA", "<Autodiscover><![CDATA[x",
       "XML syntax error on line 1: unexpected EOF"},
      {"ends inside reference", "<Autodiscover>&am", "XML syntax error on line 1: unexpected EOF"},
      {"ends inside a character", "<Autodiscover>\xc3",
       "XML syntax error on line 1: unexpected EOF"},
      {"ends inside comment before root", "<!-- x", "XML syntax error on line 1: unexpected EOF"},
      {"unknown entity", "<Autodiscover>\n<Request>&nbsp;</Request></Autodiscover>",
       "XML syntax error on line 2: invalid character entity &nbsp;"},
      {"unknown entity in attribute",
       "<Autodiscover>\n<Request a=\"&lt;\n&nbsp;\"/></Autodiscover>",
       "XML syntax error on line 3: invalid character entity &nbsp;"},
      {"no semicolon", "<Autodiscover>&amp </Autodiscover>",
       "XML syntax error on line 1: invalid character entity &amp (no semicolon)"},
      {"bare ampersand", "<Autodiscover>a & b</Autodiscover>",
       "XML syntax error on line 1: invalid character entity & (no semicolon)"},
      {"bad hex reference", "<Autodiscover>&#xZZ;</Autodiscover>",
       "XML syntax error on line 1: invalid character entity &#x (no semicolon)"},
      {"unterminated decimal reference", "<Autodiscover>&#65</Autodiscover>",
       "XML syntax error on line 1: invalid character entity &#65 (no semicolon)"},
      {"reference to invalid character", "<Autodiscover>&#0;</Autodiscover>",
       "XML syntax error on line 1: invalid character entity &#0;"},
      {"DTD entity in content",
       "<!DOCTYPE Autodiscover [<!ENTITY e \"x\">]>\n<Autodiscover>&e;</Autodiscover>",
       "XML syntax error on line 2: invalid character entity &e;"},
      {"DTD entity in attribute",
       "<!DOCTYPE Autodiscover [<!ENTITY e \"x\">]><Autodiscover xmlns=\"&e;\"/>",
       "XML syntax error on line 1: invalid character entity &e;"},
      {"external DTD entity",
       "<!DOCTYPE Autodiscover SYSTEM \"http://192.0.2.1/x.dtd\" [<!ENTITY e SYSTEM "
       "\"file:///etc/passwd\">]><Autodiscover>&e;</Autodiscover>",
       "XML syntax error on line 1: invalid character entity &e;"},
      {"undeclared entity beside an external DTD",
       "<!DOCTYPE Autodiscover SYSTEM \"x.dtd\"><Autodiscover>\n&u;</Autodiscover>",
       "XML syntax error on line 2: invalid character entity &u;"},
      {"undeclared entity in attribute beside an external DTD",
       "<!DOCTYPE Autodiscover SYSTEM \"x.dtd\"><Autodiscover a=\"&u;\"/>",
       "XML syntax error on line 1: invalid character entity &u;"},
      {"mismatched end tag", "<Autodiscover>\n<a:Request></b:Request>",
       "XML syntax error on line 2: element <a:Request> closed by </b:Request>"},
      {"mismatched root end tag", "<Autodiscover></autodiscover >",
       "XML syntax error on line 1: element <Autodiscover> closed by </autodiscover>"},
      {"other syntax error", "<Autodiscover><1/></Autodiscover>",
       "XML syntax error on line 1: not well-formed (invalid token)"},
      {"duplicate attribute", "<Autodiscover a='1' a='2'/>",
       "XML syntax error on line 1: duplicate attribute"},
      {"invalid UTF-8", "<Autodiscover>\xff</Autodiscover>",
       "XML syntax error on line 1: not well-formed (invalid token)"},
      {"garbage before root", "hello<Autodiscover/>",
       "XML syntax error on line 1: not well-formed (invalid token)"},
      {"version 1.1", "<?xml version=\"1.1\"?><Autodiscover/>",
       "xml: unsupported version \"1.1\"; only version 1.0 is supported"},
      {"Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Autodiscover/>",
       "xml: encoding \"ISO-8859-1\" declared but no converter for it is available"},
      {"utf8 without hyphen", "<?xml version=\"1.0\" encoding=\"utf8\"?><Autodiscover/>",
       "xml: encoding \"utf8\" declared but no converter for it is available"},
      {"declaration without version", "<?xml encoding=\"utf-8\"?><Autodiscover/>",
       "XML syntax error on line 1: XML declaration not well-formed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Decoded got = run(c.Document);
    // Only the error is compared; what Root and Texts hold after a refusal is left open here.
    EXPECT_EQ(got.Error, c.Error);
  }
}

TEST(Decode, NestingIsBounded) {
  // Builds `levels` elements, the root counted as the first: nested(3) is
  // <Autodiscover><a><a></a></a></Autodiscover>. The second loop tests before it decrements, so
  // the unsigned index runs from levels - 1 down to 0 and ends without wrapping into the body.
  auto nested = [](std::size_t levels) {
    std::string doc;
    for (std::size_t i = 0; i < levels; ++i) doc += i == 0 ? "<Autodiscover>" : "<a>";
    for (std::size_t i = levels; i-- > 0;) doc += i == 0 ? "</Autodiscover>" : "</a>";
    return doc;
  };
  EXPECT_EQ(run(nested(kMaxDepth)).Error, "");
  EXPECT_EQ(run(nested(kMaxDepth + 1)).Error, "XML syntax error on line 1: exceeded max depth");
  EXPECT_EQ(run(nested(100000)).Error, "XML syntax error on line 1: exceeded max depth");
}

TEST(Decode, EntityExpansionCannotAmplify) {
  std::string doc = "<!DOCTYPE Autodiscover [<!ENTITY a0 \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\">";
  // Each entity is ten references to the one before it, so a1 is 10 copies of a0, a2 is 100, and
  // a9 would expand to 10^9 copies from a document of well under a few kilobytes.
  for (int i = 1; i < 10; ++i) {
    doc += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) doc += "&a" + std::to_string(i - 1) + ";";
    doc += "\">";
  }
  doc += "]>";
  // In content the reference is refused by name, with the same error as any entity declared in a
  // DTD, so nothing is expanded.
  Decoded inContent = run(doc + "<Autodiscover>&a9;</Autodiscover>");
  EXPECT_EQ(inContent.Error, "XML syntax error on line 1: invalid character entity &a9;");
  // Expat expands attribute values itself before it reports the element, so here its own
  // amplification limit ends the parse first and the error text differs from that of a small
  // entity in an attribute.
  Decoded inAttribute = run(doc + "<Autodiscover x=\"&a9;\"/>");
  EXPECT_EQ(inAttribute.Error,
            "XML syntax error on line 1: limit on input amplification factor (from DTD and "
            "entities) breached");
}

TEST(Decode, LargeInputsAreReadInPieces) {
  std::string doc = "<Autodiscover><Request><EMailAddress>";
  // 3 << 20 is 3145728 characters in one element. Expat may hand over such a text in many calls,
  // and the length check below fails if a piece is lost or replaces the earlier ones.
  doc += std::string(3 << 20, 'a');
  doc += "</EMailAddress></Request></Autodiscover>";
  Decoded got = run(doc);
  EXPECT_EQ(got.Error, "");
  EXPECT_EQ(got.Texts[0].size(), std::size_t{3} << 20);
  // Drops only the final ">", so the root's end tag is never completed. The end of input must
  // still be noticed after megabytes that were read without error.
  doc.resize(doc.size() - 1);
  EXPECT_EQ(run(doc).Error, "XML syntax error on line 1: unexpected EOF");
}

TEST(Decode, ArbitraryBytesNeverCrash) {
  std::string doc =
      "<Autodiscover><Request><EMailAddress>u@x</EMailAddress></Request></Autodiscover>";
  // A fixed seed makes all 2000 documents the same on every run, so a failure can be repeated. The
  // seed carries on from round to round: adding or removing a draw changes every document after
  // it.
  unsigned seed = 12345;
  for (int round = 0; round < 2000; ++round) {
    std::string mutated = doc;
    for (int k = 0; k < 4; ++k) {
      // Unsigned arithmetic wraps by definition, which the generator relies on. The low bits of
      // such a generator repeat after short periods, so the position is taken from bit 8 up and
      // the new byte from bits 16 to 23.
      seed = seed * 1103515245u + 12345u;
      mutated[(seed >> 8) % mutated.size()] = static_cast<char>(seed >> 16);
    }
    seed = seed * 1103515245u + 12345u;
    // The + 1 lets the length be anything from 0 to the full size, so both the empty and the uncut
    // document can occur.
    mutated.resize((seed >> 8) % (mutated.size() + 1));
    Decoded got = run(mutated);
    // Either outcome is allowed for a damaged document; if it is accepted, though, the root must
    // still be the one asked for.
    if (got.Error.empty()) {
      EXPECT_EQ(got.Root.Local, "Autodiscover");
    }
  }
}

// A thread's parser is reset and kept between documents: whatever one document left in it (an
// error, open elements, a DTD's entities, a deep stack, a large buffer), the next must decode
// exactly as on a parser of its own, every setting and hardening applied again.
TEST(Decode, KeptParserDecodesEachDocumentAsAFreshOne) {
  std::string amplifying = "<!DOCTYPE Autodiscover [<!ENTITY a0 \"xxxxxxxxxxxxxxxx\">";
  for (int i = 1; i < 8; ++i) {
    amplifying += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) amplifying += "&a" + std::to_string(i - 1) + ";";
    amplifying += "\">";
  }
  amplifying += "]>\n<Autodiscover x=\"&a7;\"/>";
  // The root plus kMaxDepth children, none of them closed: the last start tag goes one past the
  // limit, so the parser is left with a full stack of open elements.
  std::string deep = "<Autodiscover>";
  for (std::size_t i = 0; i < kMaxDepth; ++i) deep += "<a>";
  // 40000 characters exceed kKeptParserDocumentBytes (16 * 1024 = 16384), so this document also
  // covers the case where the thread does not keep its parser.
  std::string large = "<Autodiscover><Request><EMailAddress>" + std::string(40000, 'a') +
                      "</EMailAddress></Request></Autodiscover>";
  // Mixes accepted documents with ones that fail at different stages. Each of the 12 serves both
  // as the document before and as the one compared, which gives 144 ordered pairs; a new entry is
  // paired with all the others automatically.
  const std::vector<std::string> documents = {
      "<Autodiscover xmlns=\"urn:a\"><Request><EMailAddress>u@x</EMailAddress></Request>"
      "</Autodiscover>",
      "<Autodiscover>\n<Request>\n<EMailAddress>half",
      "<!DOCTYPE Autodiscover [<!ENTITY e \"x\">]>\n<Autodiscover>&e;</Autodiscover>",
      amplifying,
      "<a:Autodiscover xmlns:a=\"urn:p\"><a:Request><a:Schema>s</a:Schema></a:Request>"
      "</a:Autodiscover>",
      deep,
      "<Autodiscover>\n\n<Request a=\"&nbsp;\"/></Autodiscover>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Autodiscover/>",
      large,
      "<Autodiscover><Request><EMailAddress>v@x</EMailAddress></Request></Autodiscover> junk",
      "<Foo/>",
      "",
  };
  // Compares Root and Texts after a refusal too, so a partial result left over from an earlier
  // document also counts as a difference.
  auto same = [](const Decoded& a, const Decoded& b) {
    return a.Error == b.Error && a.Root.Space == b.Root.Space && a.Root.Local == b.Root.Local &&
           a.Texts == b.Texts;
  };
  for (const auto& document : documents) {
    SCOPED_TRACE(document.substr(0, 60));
    Decoded fresh;
    // A new thread has no kept parser, so this result is the reference. The join comes before
    // `fresh` is read, so the write through the reference is finished by then.
    std::thread([&] { fresh = run(document); }).join();
    // After every document, itself included.
    for (const auto& before : documents) {
      // The result is ignored: this call only leaves its state in this thread's parser for the
      // next line to meet.
      run(before);
      EXPECT_TRUE(same(run(document), fresh)) << "after " << before.substr(0, 60);
    }
  }
}

// The parser a thread keeps holds what the largest document it read made it grow to: after one
// past the bound the thread keeps nothing of it, and what it keeps after a small one stays small.
TEST(Decode, ParserKeptOnlyAfterASmallDocument) {
#ifdef __SANITIZE_ADDRESS__
  // Returns from the test at once, so the measurements below are compiled but not run in such a
  // build.
  GTEST_SKIP() << "the sanitizer's allocator does not report through mallinfo2";
#endif
  const std::string small =
      "<Autodiscover><Request><EMailAddress>u@x</EMailAddress></Request></Autodiscover>";
  // One tag of a megabyte: expat buffers all of it before it can report the element.
  const std::string huge = "<Autodiscover><" + std::string(1 << 20, 'a') + "/></Autodiscover>";
  std::thread([&] {
    // Run before the baseline is taken, so that one-time allocations and the parser kept after a
    // small document are already counted in it.
    run(small);
    const auto before = static_cast<long long>(mallinfo2().uordblks);
    // The counts are made signed because usage can fall below the baseline once the kept parser is
    // given up; an unsigned difference would wrap to a huge value and fail the check.
    auto grown = [before] { return static_cast<long long>(mallinfo2().uordblks) - before; };
    const auto bound = static_cast<long long>(limits::kKeptParserDocumentBytes);
    EXPECT_EQ(run(huge).Error, "");
    // The name alone is 1 << 20 = 1048576 bytes, so a parser kept with that buffer would exceed
    // the 16384 byte bound many times over.
    EXPECT_LT(grown(), bound);
    // The thread builds up a parser again here, and it must be a small one, not one that inherits
    // the large buffer.
    run(small);
    EXPECT_LT(grown(), bound);
  }).join();
}

// Every parser's salt must be its own and unguessable from the others: never 0 (expat would then
// draw its own), never repeated within a thread or across threads, whose generators are keyed
// apart.
TEST(ParserHashSalt, NeverZeroNorRepeatedWithinOrAcrossThreads) {
  auto draw = [](std::vector<unsigned long>& into) {
    for (int i = 0; i < 1000; ++i) into.push_back(parserHashSalt());
  };
  std::vector<unsigned long> here, there;
  draw(here);
  // std::thread copies its arguments, so std::ref is needed for the draws to land in `there`; the
  // join must come before that vector is read.
  std::thread other(draw, std::ref(there));
  other.join();
  std::set<unsigned long> all(here.begin(), here.end());
  all.insert(there.begin(), there.end());
  // A set drops duplicates, so its size equals the 2000 draws only if no value repeats within
  // either thread or between the two.
  EXPECT_EQ(all.size(), here.size() + there.size());
  EXPECT_EQ(all.count(0), 0u);
}

}  // namespace
}  // namespace tolvane::xml
