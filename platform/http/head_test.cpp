#include "platform/http/internal/head.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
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
  ASSERT_EQ(got.End, HeadEnd::complete);
  EXPECT_EQ(got.HeadBytes, head.size());  // the body is not the head's
  EXPECT_EQ(got.Method, "POST");
  EXPECT_EQ(got.Target, "/autodiscover/autodiscover.xml");
  EXPECT_EQ(got.Version, 11u);
  EXPECT_EQ(got.HostCount, 1u);
  EXPECT_EQ(got.Host, "mail.example.org");
  EXPECT_TRUE(got.KeepAlive);
  EXPECT_FALSE(got.Chunked);
  EXPECT_EQ(got.ContentLength, 5u);
}

// However the bytes are cut into reads, the head comes out the same.
TEST(ReadHead, ArrivalPatternDoesNotMatter) {
  const std::string request =
      "GET /mail/config-v1.1.xml?emailaddress=a%40b.example HTTP/1.0\r\nHost: h\r\n"
      "Connection: keep-alive\r\nX: y\r\n\r\n";
  ParsedHead whole = readWhole(request);
  ASSERT_EQ(whole.End, HeadEnd::complete);
  for (std::size_t cut = 0; cut <= request.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string_view bytes = request;
    const std::string_view arrivals[] = {bytes.substr(0, cut), bytes.substr(cut)};
    ParsedHead split = readHead(arrivals);
    EXPECT_EQ(split.End, whole.End);
    EXPECT_EQ(split.HeadBytes, whole.HeadBytes);
    EXPECT_EQ(split.Target, whole.Target);
    EXPECT_EQ(split.KeepAlive, whole.KeepAlive);
  }
  std::vector<std::string_view> bytewise;
  for (std::size_t i = 0; i < request.size(); ++i) {
    bytewise.push_back(std::string_view(request).substr(i, 1));
  }
  EXPECT_EQ(readHead(bytewise).HeadBytes, whole.HeadBytes);
}

TEST(ReadHead, Refusals) {
  struct {
    std::string Bytes;
    HeadEnd End;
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
      // A fold is refused at any length: only the head limit makes a head too large.
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n " + std::string(5000, 't') + "\r\n\r\n",
       HeadEnd::malformed},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A:\r\n" + std::string(3, ' ') + std::string(4430, 't') +
           "\r\n \r\n\r\n",
       HeadEnd::malformed},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: one\r\n " + std::string(limits::kHeadBytes - 64, 't') +
           "\r\n\r\n",
       HeadEnd::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bytes.substr(0, 40));
    EXPECT_EQ(readWhole(c.Bytes).End, c.End);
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
    EXPECT_EQ(split.End, HeadEnd::malformed);
    EXPECT_EQ(split.HeadBytes, foldEnd);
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
  EXPECT_EQ(readHead(reads).End, HeadEnd::tooLarge);
}

// A head of exactly `total` bytes whose last field takes what the others leave.
std::string headOfSize(std::size_t total, std::string_view name = "X-Big") {
  std::string out = "GET / HTTP/1.1\r\nHost: a\r\n";
  out += std::string(name) + ": ";
  out += std::string(total - out.size() - 4, 'v');
  return out + "\r\n\r\n";
}

// The head limit is the only bound on a field: name or value may take all of it.
TEST(ReadHead, OneFieldMayFillTheHead) {
  struct {
    std::string Bytes;
    HeadEnd End;
  } cases[] = {
      {headOfSize(limits::kHeadBytes), HeadEnd::complete},
      {headOfSize(limits::kHeadBytes + 1), HeadEnd::tooLarge},
      {"GET / HTTP/1.1\r\n" + std::string(limits::kHeadBytes - 24, 'n') + ": x\r\n\r\n",
       HeadEnd::complete},
      {"GET /" + std::string(limits::kHeadBytes - 30, 't') + " HTTP/1.1\r\nHost: a\r\n\r\n",
       HeadEnd::complete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bytes.size());
    std::vector<std::string_view> reads;
    for (std::size_t at = 0; at < c.Bytes.size(); at += limits::kReadBytes) {
      reads.push_back(std::string_view(c.Bytes).substr(at, limits::kReadBytes));
    }
    ParsedHead got = readHead(reads);
    EXPECT_EQ(got.End, c.End);
    if (c.End == HeadEnd::complete) {
      EXPECT_EQ(got.HeadBytes, c.Bytes.size());
    }
  }
}

// Many tiny fields cost no more than their bytes: the head is kept once, not field by field.
TEST(RequestParser, HeadOfTinyFieldsIsHeldCompactly) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator does not report through mallinfo2";
#endif
  std::string head = "GET /x HTTP/1.1\r\nHost: mail.example\r\n";
  while (head.size() < limits::kHeadBytes - 6) head += "a:\r\n";
  head += "\r\n";
  boost::beast::flat_buffer buffer;
  auto room = buffer.prepare(head.size());
  std::memcpy(room.data(), head.data(), head.size());
  buffer.commit(head.size());

  const std::size_t before = mallinfo2().uordblks;
  RequestParser parser;
  configureParser(parser);
  ASSERT_FALSE(advance(parser, buffer, ReadUntil::head));
  const std::size_t held = mallinfo2().uordblks - before;
  EXPECT_LE(held, 2 * head.size());
  EXPECT_EQ(parser.host(), "mail.example");
  EXPECT_EQ(parser.target(), "/x");
}

// An unread body is dropped as the server drops it; whatever the client sends, no more than a
// bound is buffered, and a chunk-size line or trailer block past its bound ends the message.
TEST(ReadAndDrain, FramingAndBounds) {
  const std::string chunkedHead =
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string lengthHead = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: ";
  std::string endlessTrailer = "0\r\n";
  while (endlessTrailer.size() < 3 * limits::kHeadBytes) endlessTrailer += "X-T: y\r\n";
  struct {
    std::string_view What;
    std::string Bytes;
    BodyEnd End;
    std::uint64_t BodyBytes;
  } cases[] = {
      {"chunks", chunkedHead + "5\r\nhello\r\n3;a=b\r\nabc\r\n0\r\n\r\n", BodyEnd::complete, 8},
      {"extension at the line bound",
       chunkedHead + "1;" + std::string(limits::kChunkLineBytes - 2, 'e') + "\r\nx\r\n0\r\n\r\n",
       BodyEnd::complete, 1},
      {"endless extension", chunkedHead + "1;" + std::string(4 * limits::kReadBytes, 'e'),
       BodyEnd::broken, 0},
      {"endless last-chunk extension",
       chunkedHead + "0;" + std::string(4 * limits::kReadBytes, 'e'), BodyEnd::broken, 0},
      {"endless chunk size", chunkedHead + std::string(4 * limits::kReadBytes, '0'),
       BodyEnd::broken, 0},
      {"trailer", chunkedHead + "0\r\nX-T: y\r\n\r\n", BodyEnd::complete, 0},
      {"endless trailer", chunkedHead + endlessTrailer, BodyEnd::broken, 0},
      {"bad chunk size", chunkedHead + "zz\r\n", BodyEnd::broken, 0},
      // Only CRLF ends a chunk line: a bare LF ends the message at once, not at a bound.
      {"bare LF after the size", chunkedHead + "1\n" + std::string(limits::kReadBytes, 'x'),
       BodyEnd::broken, 0},
      {"bare LF after an extension", chunkedHead + "1;a=b\nx\r\n0\r\n\r\n", BodyEnd::broken, 0},
      {"bare LF after chunk data", chunkedHead + "1\r\nx\n1\r\ny\r\n0\r\n\r\n", BodyEnd::broken, 1},
      {"bare LF after the last chunk", chunkedHead + "0\n\r\n", BodyEnd::broken, 0},
      // Inside a quoted extension, where the parser's own grammar lets it through when the
      // whole line has arrived.
      {"bare LF in a quoted extension", chunkedHead + "2;a=\"b\nc\"\r\nxy\r\n0\r\n\r\n",
       BodyEnd::broken, 0},
      {"chunked over the drain limit",
       chunkedHead + "40001\r\n" + std::string(limits::kDrainBytes + 1, 'b') + "\r\n0\r\n\r\n",
       BodyEnd::tooLong, limits::kDrainBytes + 1},
      {"length over the drain limit", lengthHead + "262145\r\n\r\nabc", BodyEnd::tooLong, 0},
      {"length", lengthHead + "3\r\n\r\nabc", BodyEnd::complete, 3},
      {"cut short", lengthHead + "5\r\n\r\nabc", BodyEnd::incomplete, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string_view arrivals[] = {c.Bytes};
    DrainedMessage got = readAndDrain(arrivals);
    ASSERT_EQ(got.Head.End, HeadEnd::complete);
    EXPECT_EQ(got.End, c.End);
    EXPECT_EQ(got.BodyBytes, c.BodyBytes);
    EXPECT_LE(got.MostBuffered, limits::kHeadBytes + limits::kChunkLineBytes + limits::kReadBytes);
  }
}

}  // namespace
}  // namespace tolvane::http
