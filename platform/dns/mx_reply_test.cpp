#include "platform/dns/mx_reply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Header and question "ex.com MX IN" shared by the replies below; the question name sits at
// offset 12, so 0xC0 0x0C points at "ex.com.".
Bytes header(std::uint8_t answers) {
  return {
      0x12, 0x34,                     // id
      0x81, 0x80,                     // QR RD RA, NOERROR
      0x00, 0x01,                     // 1 question
      0x00, answers,                  // answers
      0x00, 0x00,                     // authority
      0x00, 0x00,                     // additional
      0x02, 'e',     'x',             // "ex"
      0x03, 'c',     'o', 'm', 0x00,  // "com", root
      0x00, 0x0F,                     // type MX
      0x00, 0x01,                     // class IN
  };
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<MxRecord> parsed(const Bytes& reply) {
  auto records = parseMxReply(reply);
  EXPECT_TRUE(records.has_value());
  return records.value_or(std::vector<MxRecord>{});
}

TEST(DnsMxReply, ReadsRecordsAsOnTheWire) {
  const Bytes reply = header(2) + Bytes{
                                      0xC0, 0x0C,                    // owner: pointer to "ex.com."
                                      0x00, 0x0F,                    // type MX
                                      0x00, 0x01,                    // class IN
                                      0x00, 0x00, 0x0E, 0x10,        // ttl
                                      0x00, 0x0A,                    // rdlength 10
                                      0x00, 0x14,                    // preference 20
                                      0x02, 'M',  'x',               // "Mx" (case kept)
                                      0x03, 'O',  'r',  'g',  0x00,  // "Org", root
                                      0xC0, 0x0C,                    // owner
                                      0x00, 0x0F,                    // type MX
                                      0x00, 0x01,                    // class IN
                                      0x00, 0x00, 0x0E, 0x10,        // ttl
                                      0x00, 0x06,                    // rdlength 6
                                      0xFF, 0xFF,                    // preference 65535
                                      0x01, 'a',                     // "a"
                                      0xC0, 0x0C,                    // then pointer to "ex.com."
                                  };
  EXPECT_EQ(parsed(reply), (std::vector<MxRecord>{{20, "Mx.Org."}, {65535, "a.ex.com."}}));
}

TEST(DnsMxReply, NullMxIsRootAndLabelsAreNotEscaped) {
  const Bytes reply = header(2) + Bytes{
                                      0xC0, 0x0C, 0x00, 0x0F, 0x00, 0x01,
                                      0x00, 0x00, 0x00, 0x3C, 0x00, 0x03,  // rdlength 3
                                      0x00, 0x00,                          // preference 0
                                      0x00,  // exchange: root only (null MX)
                                      0xC0, 0x0C, 0x00, 0x0F, 0x00, 0x01,
                                      0x00, 0x00, 0x00, 0x3C, 0x00, 0x07,  // rdlength 7
                                      0x00, 0x05,                          // preference 5
                                      0x03, 'a',  '.',  'b',  // one label holding a dot
                                      0x00,                   // root
                                  };
  EXPECT_EQ(parsed(reply), (std::vector<MxRecord>{{0, "."}, {5, "a.b."}}));
}

TEST(DnsMxReply, OnlyMxRecordsOfTheAnswerCount) {
  const Bytes cnameOnly = header(1) + Bytes{
                                          0xC0, 0x0C,              // owner
                                          0x00, 0x05,              // type CNAME
                                          0x00, 0x01,              // class IN
                                          0x00, 0x00, 0x00, 0x3C,  // ttl
                                          0x00, 0x04,              // rdlength 4
                                          0x01, 'x',  0xC0, 0x0F,  // "x" + pointer to "com."
                                      };
  EXPECT_TRUE(parsed(cnameOnly).empty());

  Bytes cnameThenMx =
      cnameOnly + Bytes{
                      0xC0, 0x24,  // owner: pointer to "x.com." in the CNAME data
                      0x00, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04,  // rdlength 4
                      0x00, 0x01,                                                  // preference 1
                      0xC0, 0x24,  // exchange: "x.com."
                  };
  cnameThenMx[7] = 2;  // two answers
  EXPECT_EQ(parsed(cnameThenMx), (std::vector<MxRecord>{{1, "x.com."}}));

  Bytes otherClass = header(1) + Bytes{
                                     0xC0, 0x0C, 0x00, 0x0F, 0x00, 0x03,  // class CH
                                     0x00, 0x00, 0x00, 0x3C, 0x00, 0x03, 0x00, 0x01, 0x00,
                                 };
  EXPECT_TRUE(parsed(otherClass).empty());

  // Authority-section MX records (ancount 0, nscount 1) are not answers.
  Bytes authority = header(0) + Bytes{
                                    0xC0, 0x0C, 0x00, 0x0F, 0x00, 0x01, 0x00, 0x00,
                                    0x00, 0x3C, 0x00, 0x03, 0x00, 0x01, 0x00,
                                };
  authority[9] = 1;
  EXPECT_TRUE(parsed(authority).empty());
}

TEST(DnsMxReply, MalformedRepliesAreRejected) {
  const Bytes good = header(1) + Bytes{
                                     0xC0, 0x0C, 0x00, 0x0F, 0x00, 0x01,
                                     0x00, 0x00, 0x00, 0x3C, 0x00, 0x05,  // rdlength 5
                                     0x00, 0x0A,                          // preference 10
                                     0x01, 'm',  0x00,                    // "m."
                                 };
  ASSERT_EQ(parsed(good), (std::vector<MxRecord>{{10, "m."}}));

  struct Case {
    const char* What;
    Bytes Reply;
  };
  std::vector<Case> cases;
  cases.push_back({"short header", Bytes(good.begin(), good.begin() + 11)});
  for (std::size_t cut : {std::size_t{15}, std::size_t{30}, std::size_t{36}, good.size() - 1}) {
    cases.push_back({"truncated", Bytes(good.begin(), good.begin() + static_cast<long>(cut))});
  }
  Bytes moreAnswers = good;
  moreAnswers[7] = 2;
  cases.push_back({"answer count beyond the data", moreAnswers});
  Bytes longRdlength = good;
  longRdlength[35] = 6;
  cases.push_back({"rdlength beyond the data", longRdlength});
  Bytes shortRdlength = good;
  shortRdlength[35] = 4;
  cases.push_back({"exchange overruns rdlength", shortRdlength});
  Bytes tinyRdlength = good;
  tinyRdlength[35] = 2;
  cases.push_back({"rdlength without exchange", tinyRdlength});

  const Bytes loopHead =
      header(1) + Bytes{0xC0, 0x0C, 0x00, 0x0F, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C};
  // The exchange starts at offset 0x26.
  cases.push_back({"pointer to itself", loopHead + Bytes{0x00, 0x04, 0x00, 0x0A, 0xC0, 0x26}});
  cases.push_back({"two pointers to each other",
                   loopHead + Bytes{0x00, 0x04, 0x00, 0x0A, 0xC0, 0x28, 0xC0, 0x26}});
  cases.push_back({"pointer out of range", loopHead + Bytes{0x00, 0x04, 0x00, 0x0A, 0xC0, 0xFF}});
  cases.push_back({"pointer cut in half", loopHead + Bytes{0x00, 0x03, 0x00, 0x0A, 0xC0}});
  cases.push_back({"label type 0x40", loopHead + Bytes{0x00, 0x04, 0x00, 0x0A, 0x41, 'a'}});
  cases.push_back({"label past the end", loopHead + Bytes{0x00, 0x05, 0x00, 0x0A, 0x05, 'a', 'b'}});
  // 0x3F-byte labels that point back at their own start grow the name without end.
  Bytes growing = loopHead + Bytes{0x00, 0x44, 0x00, 0x0A, 0x3F};
  growing.insert(growing.end(), 0x3F, 'a');
  growing.insert(growing.end(), {0xC0, 0x26});
  cases.push_back({"name longer than 255 bytes", growing});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_FALSE(parseMxReply(c.Reply).has_value());
  }
}

// Owners written as a pointer to the question are taken as read once the question was; a question
// that itself ends in pointers is followed again, so that the owner's extra jump still counts: a
// question reached through 127 pointers is one, the owner pointing at it one too many.
TEST(DnsMxReply, OwnerPointingAtTheQuestionCountsItsJumps) {
  for (const std::size_t chain : {std::size_t{125}, std::size_t{126}}) {
    SCOPED_TRACE(std::to_string(chain) + " pointers after the question's own");
    Bytes reply = {0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    // The question's name is a pointer to a chain of pointers, each to the next, then the root;
    // the chain sits in the data of the one answer, an A record, whose owner points at the
    // question.
    const std::size_t chainAt = 12 + 2 + 4 + 2 + 10;
    reply.insert(reply.end(), {0xC0, static_cast<std::uint8_t>(chainAt), 0x00, 0x0F, 0x00, 0x01});
    reply.insert(reply.end(), {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C});
    const std::size_t data = 2 * chain + 1;
    reply.insert(reply.end(),
                 {static_cast<std::uint8_t>(data >> 8), static_cast<std::uint8_t>(data & 0xFF)});
    for (std::size_t i = 1; i <= chain; ++i) {
      const std::size_t next = chainAt + 2 * i;
      reply.insert(reply.end(), {static_cast<std::uint8_t>(0xC0 | (next >> 8)),
                                 static_cast<std::uint8_t>(next & 0xFF)});
    }
    reply.push_back(0x00);
    const auto records = parseMxReply(reply);
    EXPECT_EQ(records.has_value(), chain == 125);
    if (records) {
      EXPECT_TRUE(records->empty());
    }
  }
}

TEST(DnsMxOrder, SortsUnsignedAndShufflesEqualPreferences) {
  std::minstd_rand generator(7);
  bool firstSeen[2] = {false, false};
  for (int i = 0; i < 64; ++i) {
    std::vector<MxRecord> records = {
        {0x8000, "high."}, {10, "a."}, {1, "low."}, {10, "b."}, {65535, "last."}};
    orderByPreference(records, generator);
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].Exchange, "low.");
    EXPECT_EQ(records[3].Exchange, "high.");
    EXPECT_EQ(records[4].Exchange, "last.");
    firstSeen[records[1].Exchange == "a." ? 0 : 1] = true;
  }
  EXPECT_TRUE(firstSeen[0] && firstSeen[1]);
}

// Few records are sorted by insertion, many by stable_sort; either way the order is the one a
// shuffle and a stable sort by preference give, the generator left in the same state.
TEST(DnsMxOrder, SameOrderAsShuffleAndStableSortAtEverySize) {
  std::minstd_rand fill(11);
  for (std::size_t size = 0; size <= 40; ++size) {
    std::vector<MxRecord> records;
    for (std::size_t i = 0; i < size; ++i) {
      records.push_back({static_cast<std::uint16_t>(fill() % 4 * 10), std::to_string(i) + "."});
    }
    std::vector<MxRecord> want = records;
    std::minstd_rand ours(static_cast<unsigned>(size)), theirs(static_cast<unsigned>(size));
    orderByPreference(records, ours);
    std::shuffle(want.begin(), want.end(), theirs);
    std::stable_sort(want.begin(), want.end(), [](const MxRecord& a, const MxRecord& b) {
      return a.Preference < b.Preference;
    });
    EXPECT_EQ(records, want) << size << " records";
    EXPECT_EQ(ours, theirs) << size << " records";
  }
}

}  // namespace
}  // namespace tolvane::dns
