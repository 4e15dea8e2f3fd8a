// Micro-benchmarks of the pure functions every request passes through: the query string, the
// request-target, the template parse and render, content sniffing and the MX answer.
//
//   build/bench-release/bench/tolvane_micro --benchmark_filter=Query
//   bench/micro.sh                     # builds with release flags and runs them all
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dns/mx_reply.hpp"
#include "platform/http/internal/sniff.hpp"
#include "platform/http/internal/target.hpp"
#include "platform/text/template.hpp"
#include "platform/url/query.hpp"

namespace {

using namespace tolvane;

// Binary mode hands the template over byte for byte, with no line-end translation. A file that
// cannot be opened gives an empty string and no error.
std::string readTemplate(std::string_view fileName) {
  std::ifstream in(std::string(TOLVANE_BENCH_TEMPLATE_DIR "/") + std::string(fileName),
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Query decoding: what the query endpoints do with the raw query

const std::string_view kQueries[] = {
    "emailaddress=alice%40bench.example",
    "emailaddress=first.last%2Btag%40sub.bench.example&source=client&version=115.3.1&lang=en-GB",
    "a=1&b=2&c=3&d=4&e=5&f=6&g=7&h=8&i=9&j=10&emailaddress=alice%2540bench.example",
};

// The argument picks the query from kQueries. Parsing, the lookup of the address and its
// unescaping are timed together, because parseQuery runs afresh in each pass. The byte rate is
// based on the length of the raw query, not of the address found.
void BM_QueryAddress(benchmark::State& state) {
  const std::string_view query = kQueries[state.range(0)];
  for (auto _ : state) {
    auto pairs = url::parseQuery(query);
    auto address = url::unescape(url::firstValue(pairs, "emailaddress"));
    benchmark::DoNotOptimize(address);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * query.size()));
}
// Both bounds are included, so this runs 0, 1 and 2, one for each entry of kQueries. The upper
// bound has to follow when an entry is added or removed, since the index is not checked.
BENCHMARK(BM_QueryAddress)->DenseRange(0, 2);

void BM_UnescapeLong(benchmark::State& state) {
  // Every byte escaped: the decoder's worst case per byte.
  std::string escaped;
  // 4096 escapes of three characters make 12288 input bytes. The rate below counts these, not the
  // shorter decoded text.
  for (int i = 0; i < 4096; ++i) escaped += "%41";
  for (auto _ : state) benchmark::DoNotOptimize(url::unescape(escaped));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * escaped.size()));
}
BENCHMARK(BM_UnescapeLong);

// The request-target: split, decode, canonicalise, re-escape, as the server does per request

const std::string_view kTargets[] = {
    "/mail/config-v1.1.xml?emailaddress=alice%40bench.example",
    "/autodiscover/autodiscover.xml",
    "//mail/./x/../config-v1.1.xml?emailaddress=alice%40bench.example",
    "http://autoconfig.bench.example/mail/config%2Dv1.1.xml?emailaddress=alice%40bench.example",
};

// Each step feeds the next: the raw path is decoded, the decoded path made canonical, and the
// escaped form built from both the raw and the canonical path. The parse and decode results are
// dereferenced without a test, so an entry of kTargets must be one that both accept.
void BM_RequestTarget(benchmark::State& state) {
  const std::string_view raw = kTargets[state.range(0)];
  for (auto _ : state) {
    auto target = http::parseTarget(raw, false);
    auto decoded = http::decodePath(target->RawPath);
    std::string canonical = http::canonicalPath(*decoded);
    std::string escaped = http::escapedPath(target->RawPath, canonical);
    std::string forLog = http::logTarget(*target, *decoded);
    benchmark::DoNotOptimize(escaped);
    benchmark::DoNotOptimize(forLog);
  }
}
BENCHMARK(BM_RequestTarget)->DenseRange(0, 3);

void BM_CanonicalPathDeep(benchmark::State& state) {
  std::string path;
  // Each group of three adds two "/seg//." and one "/..", so empty, "." and ".." segments all
  // occur. Over 256 steps that is 171 pieces of 7 bytes and 85 of 3, 1452 bytes in all, and 86
  // "seg" segments remain once each ".." has removed one.
  for (int i = 0; i < 256; ++i) path += (i % 3 == 2) ? "/.." : "/seg//.";
  for (auto _ : state) benchmark::DoNotOptimize(http::canonicalPath(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * path.size()));
}
BENCHMARK(BM_CanonicalPathDeep);

// Templates: the three shipped ones, parsed and rendered per request

const std::string_view kTemplates[] = {"config-v1.1.xml.template", "mobileconfig.xml.template",
                                       "autodiscover.xml.template"};
// Shared by the render benchmarks and by renderedConfig, so all of them fill the templates with
// the same values.
const text::Field kFields[] = {
    {"Domain", "bench.example"}, {"Email", "alice@bench.example"}, {"Schema", ""}};

// The file is read before the loop, so only the parse is timed and disk access is not.
void BM_TemplateParse(benchmark::State& state) {
  const std::string_view name = kTemplates[state.range(0)];
  const std::string source = readTemplate(name);
  for (auto _ : state) benchmark::DoNotOptimize(text::parse(name, source));
  state.SetLabel(std::string(name));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_TemplateParse)->DenseRange(0, 2);

// The template is parsed once, outside the loop, and only execution is timed. Clearing the string
// keeps its capacity, so later passes append into memory already allocated. After the loop it
// still holds the last rendering, whose size serves for the byte rate.
void BM_TemplateRender(benchmark::State& state) {
  const std::string_view name = kTemplates[state.range(0)];
  const text::Parsed parsed = text::parse(name, readTemplate(name));
  std::string out;
  const text::Sink sink = [&out](std::string_view piece) { out.append(piece); };
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(text::execute(parsed.Tmpl, "Config", kFields, sink));
  }
  state.SetLabel(std::string(name));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_TemplateRender)->DenseRange(0, 2);

void BM_TemplateParseAndRender(benchmark::State& state) {
  // The whole per-request step, the file's bytes already in memory.
  const std::string source = readTemplate(kTemplates[0]);
  std::string out;
  const text::Sink sink = [&out](std::string_view piece) { out.append(piece); };
  for (auto _ : state) {
    out.clear();
    // Declared inside the loop, so destroying the parsed template is part of the measured time
    // too.
    text::Parsed parsed = text::parse(kTemplates[0], source);
    benchmark::DoNotOptimize(text::execute(parsed.Tmpl, "Config", kFields, sink));
  }
}
BENCHMARK(BM_TemplateParseAndRender);

void BM_WriteEscaped(benchmark::State& state) {
  // Argument 0 gives text with nothing to escape, argument 1 text in which every character needs
  // it. Both are 1024 bytes and the rate counts input bytes, so the two figures compare directly.
  const std::string value = state.range(0) ? std::string(1024, '&') : std::string(1024, 'a');
  std::string out;
  const text::Sink sink = [&out](std::string_view piece) { out.append(piece); };
  for (auto _ : state) {
    out.clear();
    text::writeEscaped(value, sink);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_WriteEscaped)->Arg(0)->Arg(1);

// Content sniffing of a reply body

std::string renderedConfig() {
  const text::Parsed parsed = text::parse(kTemplates[0], readTemplate(kTemplates[0]));
  std::string out;
  text::execute(parsed.Tmpl, "Config", kFields, [&out](std::string_view p) { out.append(p); });
  return out;
}

void BM_Sniff(benchmark::State& state) {
  std::string body;
  switch (state.range(0)) {
    case 0:
      body = renderedConfig();
      break;
    case 1:
      body = "404 page not found\n";
      break;
    case 2:
      body = std::string(64, ' ') + "<!DOCTYPE HTML><html><body>x</body></html>";
      break;
    case 3:
      body = std::string(512, ' ');  // white space only: every pattern skips all of it
      break;
    default:
      body = std::string(512, '\x01');
      break;
  }
  for (auto _ : state) benchmark::DoNotOptimize(http::sniffContentType(body));
  // One more call after the timed loop puts the detected type beside the result, which shows what
  // each numbered case was taken for.
  state.SetLabel(std::string(http::sniffContentType(body)));
}
BENCHMARK(BM_Sniff)->DenseRange(0, 4);

// MX answers as a name server sends them, with compression

// A reply to "bench.example MX" with `count` exchangers mx<i>.mx.quenmark.net., the first spelt
// out and the others pointing at its ".mx.quenmark.net." suffix.
std::vector<std::uint8_t> mxReply(int count) {
  // The 12-byte DNS header: an id, the flags of an answer, one question and the answer count. The
  // count gets a single byte, and so does the preference of 10 * (i + 1) further down, which stays
  // exact only up to 25 exchangers (250).
  std::vector<std::uint8_t> r = {0x12, 0x34, 0x85, 0x80,
                                 0x00, 0x01, 0x00, static_cast<std::uint8_t>(count),
                                 0x00, 0x00, 0x00, 0x00};
  // Writes length-prefixed labels without an end mark, so the caller can close the name with a
  // zero byte or with a compression pointer.
  auto name = [&r](std::initializer_list<std::string_view> labels) {
    for (std::string_view l : labels) {
      r.push_back(static_cast<std::uint8_t>(l.size()));
      r.insert(r.end(), l.begin(), l.end());
    }
  };
  name({"bench", "example"});
  r.push_back(0);
  r.insert(r.end(), {0x00, 0x0F, 0x00, 0x01});
  // Zero means that the suffix has not been written yet. It cannot be a real position, since
  // offset 0 lies in the header.
  std::size_t suffix = 0;
  for (int i = 0; i < count; ++i) {
    const std::string first = "mx" + std::to_string(i + 1);
    // 0xC00C points back to offset 12, where the question's name starts right after the header.
    // Type 15 (MX), class 1 (IN) and a TTL of 0x12C, 300 seconds, follow.
    r.insert(r.end(), {0xC0, 0x0C, 0x00, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2C});
    const std::size_t lengthAt = r.size();
    // The first two bytes hold the place of the record data's length, known only once the name is
    // written. The other two are the preference.
    r.insert(r.end(), {0x00, 0x00, 0x00, static_cast<std::uint8_t>(10 * (i + 1))});
    name({first});
    if (suffix == 0) {
      suffix = r.size();
      name({"mx", "quenmark", "net"});
      r.push_back(0);
    } else {
      // The two top bits mark a pointer and the other 14 carry the offset. The first record puts
      // the suffix at offset 49, so the later ones end in 0xC0 0x31.
      r.push_back(static_cast<std::uint8_t>(0xC0 | (suffix >> 8)));
      r.push_back(static_cast<std::uint8_t>(suffix & 0xFF));
    }
    // The length leaves out its own two bytes. The first record, with the suffix spelt out, gets 2
    // + 4 + 17 = 23; the second, with a pointer, 2 + 4 + 2 = 8.
    const std::size_t rdLength = r.size() - lengthAt - 2;
    r[lengthAt] = static_cast<std::uint8_t>(rdLength >> 8);
    r[lengthAt + 1] = static_cast<std::uint8_t>(rdLength & 0xFF);
  }
  return r;
}

void BM_MxReply(benchmark::State& state) {
  const auto reply = mxReply(static_cast<int>(state.range(0)));
  // A fixed seed makes the random choices repeat from run to run. The records are parsed anew in
  // each pass, so the ordering starts from the order of the reply and not from its own earlier
  // result.
  std::minstd_rand generator(1);
  for (auto _ : state) {
    auto records = dns::parseMxReply(reply);
    dns::orderByPreference(*records, generator);
    benchmark::DoNotOptimize(records);
  }
}
BENCHMARK(BM_MxReply)->Arg(1)->Arg(2)->Arg(10);

}  // namespace

BENCHMARK_MAIN();
