#include "platform/http/head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/limits.hpp"

namespace tolvane::http {
namespace {

ParsedHead readWhole(std::string_view bytes) {
  const std::string_view arrivals[] = {bytes};
  return readHead(arrivals);
}

TEST(ReadHead, FieldsOfACompleteHead) {
  const std::string head =
      "POST /autodiscover/autodiscover.xml HTTP/1.1\r\nHost: mail.example.org\r\n"
      "Content-Length: 5\r\n\r\n";
  ParsedHead got = readWhole(head + "hello");
  ASSERT_EQ(got.end, HeadEnd::complete);
  EXPECT_EQ(got.headBytes, head.size());  // the body is not the head's
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/autodiscover/autodiscover.xml");
  EXPECT_EQ(got.version, 11u);
  EXPECT_EQ(got.hostCount, 1u);
  EXPECT_EQ(got.host, "mail.example.org");
  EXPECT_TRUE(got.keepAlive);
  EXPECT_FALSE(got.chunked);
  EXPECT_EQ(got.contentLength, 5u);
}

// However the bytes are cut into reads, the head comes out the same.
TEST(ReadHead, ArrivalPatternDoesNotMatter) {
  const std::string request =
      "GET /mail/config-v1.1.xml?emailaddress=a%40b.example HTTP/1.0\r\nHost: h\r\n"
      "Connection: keep-alive\r\nX: y\r\n\r\n";
  ParsedHead whole = readWhole(request);
  ASSERT_EQ(whole.end, HeadEnd::complete);
  for (std::size_t cut = 0; cut <= request.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string_view bytes = request;
    const std::string_view arrivals[] = {bytes.substr(0, cut), bytes.substr(cut)};
    ParsedHead split = readHead(arrivals);
    EXPECT_EQ(split.end, whole.end);
    EXPECT_EQ(split.headBytes, whole.headBytes);
    EXPECT_EQ(split.target, whole.target);
    EXPECT_EQ(split.keepAlive, whole.keepAlive);
  }
  std::vector<std::string_view> bytewise;
  for (std::size_t i = 0; i < request.size(); ++i) {
    bytewise.push_back(std::string_view(request).substr(i, 1));
  }
  EXPECT_EQ(readHead(bytewise).headBytes, whole.headBytes);
}

TEST(ReadHead, Refusals) {
  struct {
    std::string bytes;
    HeadEnd end;
  } cases[] = {
      {"", HeadEnd::incomplete},
      {"GET / HTTP/1.1\r\nHost: a\r\n", HeadEnd::incomplete},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", HeadEnd::malformed},
      {"GET / HTTP/9\r\n\r\n", HeadEnd::malformed},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", HeadEnd::malformed},
      // Folded field lines (obs-fold), which the parser would join.
      {"GET / HTTP/1.1\r\nHost: a\r\nX: one\r\n two\r\n\r\n", HeadEnd::malformed},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: one\r\n\ttwo\r\n\r\n", HeadEnd::malformed},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n chunked\r\n\r\n", HeadEnd::malformed},
      // One field longer than the parser's field store takes: an exception inside Beast.
      {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", HeadEnd::tooLarge},
      {"GET / HTTP/1.1\r\n" + std::string(70000, 'a') + ": x\r\n\r\n", HeadEnd::tooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    EXPECT_EQ(readWhole(c.bytes).end, c.end);
  }
}

// A fold is found wherever the reads cut the head, at the same place.
TEST(ReadHead, FoldRefusedWhateverTheCut) {
  const std::string request =
      "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\nX-B: one\r\n two\r\nX-C: c\r\n\r\n";
  const std::size_t foldEnd = request.find("\n two") + 1;
  for (std::size_t cut = 0; cut <= request.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string_view bytes = request;
    const std::string_view arrivals[] = {bytes.substr(0, cut), bytes.substr(cut)};
    ParsedHead split = readHead(arrivals);
    EXPECT_EQ(split.end, HeadEnd::malformed);
    EXPECT_EQ(split.headBytes, foldEnd);
  }
}

// Many small fields pass the parser one read at a time but not the limit on the whole head.
TEST(ReadHead, WholeHeadCountsAgainstTheLimit) {
  std::string fields;
  while (fields.size() <= limits::kHeadBytes) fields += "X-Filler: 0123456789abcdef\r\n";
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n";
  std::vector<std::string_view> reads;
  for (std::size_t at = 0; at < head.size(); at += 65536) {
    reads.push_back(std::string_view(head).substr(at, 65536));
  }
  EXPECT_EQ(readHead(reads).end, HeadEnd::tooLarge);
}

}  // namespace
}  // namespace tolvane::http
