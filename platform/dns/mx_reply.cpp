#include "platform/dns/mx_reply.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include "platform/dns/internal/wire.hpp"

namespace tolvane::dns {

NameText::NameText(std::string_view text) {
  if (text.size() > kCapacity) throw std::length_error("NameText: more than 254 bytes");
  if (!text.empty()) std::memcpy(Text.data(), text.data(), text.size());
  Size = static_cast<std::uint8_t>(text.size());
}

std::ostream& operator<<(std::ostream& out, const NameText& name) {
  return out << name.view();
}

namespace {

constexpr std::size_t kMaxNameWireLength = 255;
// Room made at once for up to this many answers; more grow the list as they come.
constexpr std::size_t kReservedRecords = 16;
// Up to this many records are sorted by insertion (see orderByPreference).
constexpr std::size_t kInsertionSortRecords = 16;
// More jumps than a name can have labels can only be a loop.
constexpr int kMaxPointerJumps = 127;

std::uint16_t read16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

// Reads the name at `pos`, writing its text into `text` when given; returns the offset just past
// the name's bytes in place (a compression pointer ends it there), and tells through `plain`,
// when given, whether it followed no pointer. The text fits: it is one byte shorter than the wire
// length, which is checked before each label is copied.
std::optional<std::size_t> readName(std::span<const std::uint8_t> m, std::size_t pos,
                                    NameText* text, bool* plain = nullptr) {
  char* const out = text ? text->Text.data() : nullptr;
  std::size_t size = 0;
  std::size_t end = 0;         // past the first pointer; 0 while none was followed
  std::size_t wireLength = 1;  // the root label
  int jumps = 0;
  for (;;) {
    if (pos >= m.size()) return std::nullopt;
    const std::uint8_t length = m[pos];
    if (length >= 0xC0) {
      if (pos + 1 >= m.size() || ++jumps > kMaxPointerJumps) return std::nullopt;
      if (end == 0) end = pos + 2;
      pos = static_cast<std::size_t>(((length & 0x3F) << 8) | m[pos + 1]);
      continue;
    }
    // 0x40 and 0x80 are label types nobody sends; treat them as garbage.
    if (length >= 0x40) return std::nullopt;
    if (length == 0) {
      if (text) {
        if (size == 0) out[size++] = '.';
        text->Size = static_cast<std::uint8_t>(size);
      }
      if (plain) *plain = end == 0;
      return end != 0 ? end : pos + 1;
    }
    wireLength += 1u + length;
    if (wireLength > kMaxNameWireLength || pos + 1 + length > m.size()) return std::nullopt;
    if (out) {
      std::memcpy(out + size, m.data() + pos + 1, length);
      size += length;
      out[size++] = '.';
    }
    pos += 1u + length;
  }
}

// The offset past an answer's owner name at `pos`. Servers write it as a pointer to the question's
// name, alone; when that name was read already and followed no pointer (`questionPlain`), reading
// it again through the pointer could only succeed the same way, with one jump, so it is skipped.
std::optional<std::size_t> skipOwner(std::span<const std::uint8_t> m, std::size_t pos,
                                     bool questionPlain) {
  if (questionPlain && pos + 1 < m.size() && m[pos] == 0xC0 && m[pos + 1] == wire::kHeaderBytes) {
    return pos + 2;
  }
  return readName(m, pos, nullptr);
}

}  // namespace

std::optional<std::vector<MxRecord>> parseMxReply(std::span<const std::uint8_t> reply) {
  if (reply.size() < wire::kHeaderBytes) return std::nullopt;
  const std::uint16_t questions = read16(reply, 4);
  const std::uint16_t answers = read16(reply, 6);

  std::size_t pos = wire::kHeaderBytes;
  bool questionPlain = false;  // the first question's name, right after the header
  for (std::uint16_t i = 0; i < questions; ++i) {
    const auto next = readName(reply, pos, nullptr, i == 0 ? &questionPlain : nullptr);
    if (!next || *next + 4 > reply.size()) return std::nullopt;
    pos = *next + 4;  // type, class
  }

  std::vector<MxRecord> records;
  // Room for the answers at once (most are MX records), as many as a short reply can hold.
  records.reserve(std::min<std::size_t>(answers, kReservedRecords));
  for (std::uint16_t i = 0; i < answers; ++i) {
    const auto next = skipOwner(reply, pos, questionPlain);
    if (!next || *next + 10 > reply.size()) return std::nullopt;
    pos = *next;
    const std::uint16_t type = read16(reply, pos);
    const std::uint16_t klass = read16(reply, pos + 2);
    const std::uint16_t dataLength = read16(reply, pos + 8);
    pos += 10;
    if (pos + dataLength > reply.size()) return std::nullopt;
    if (type == wire::kTypeMx && klass == wire::kClassIn) {
      if (dataLength < 3) return std::nullopt;
      // Read in place, into the list's own room: a record is some 250 bytes, not worth a copy.
      MxRecord& record = records.emplace_back();
      record.Preference = read16(reply, pos);
      // Pointers may lead anywhere in the reply, but the exchange's own bytes must fill the
      // record data exactly.
      const auto nameEnd = readName(reply, pos + 2, &record.Exchange);
      if (!nameEnd || *nameEnd != pos + dataLength) return std::nullopt;
    }
    pos += dataLength;
  }
  return records;
}

void orderByPreference(std::vector<MxRecord>& records, std::minstd_rand& generator) {
  // One record has no order to make, and shuffling it draws nothing from the generator; the sort
  // would still allocate its buffer.
  if (records.size() < 2) return;
  const auto before = [](const MxRecord& a, const MxRecord& b) {
    return a.Preference < b.Preference;
  };
  if (records.size() > kInsertionSortRecords) {
    std::shuffle(records.begin(), records.end(), generator);
    std::stable_sort(records.begin(), records.end(), before);
    return;
  }
  // A few records, as nearly always: their positions are shuffled and sorted by insertion (stable
  // like stable_sort, the same draws as shuffling the records: so to the same order), and each
  // record then moved once at most. A record is some 250 bytes; most often the answer's own order
  // is the one sought and none moves.
  std::array<std::uint8_t, kInsertionSortRecords> order;
  const auto size = static_cast<std::uint8_t>(records.size());
  for (std::uint8_t i = 0; i < size; ++i) order[i] = i;
  std::shuffle(order.begin(), order.begin() + size, generator);
  for (std::size_t i = 1; i < size; ++i) {
    for (std::size_t j = i; j > 0 && before(records[order[j]], records[order[j - 1]]); --j) {
      std::swap(order[j], order[j - 1]);
    }
  }
  // Position k takes the record at order[k]: each cycle of that permutation is followed once,
  // with one record held aside.
  for (std::uint8_t k = 0; k < size; ++k) {
    if (order[k] == k) continue;
    MxRecord held = records[k];
    std::uint8_t at = k;
    for (;;) {
      const std::uint8_t from = order[at];
      order[at] = at;
      if (from == k) {
        records[at] = held;
        break;
      }
      records[at] = records[from];
      at = from;
    }
  }
}

}  // namespace tolvane::dns
