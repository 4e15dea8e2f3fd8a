// MX records read from a raw DNS reply, and their order of use.
//
//   auto records = dns::parseMxReply(reply);            // std::nullopt: the reply is malformed
//   dns::orderByPreference(*records, generator);        // lowest preference first
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tolvane::dns {

// A name's text held in place rather than in a std::string, so that a record read from a reply
// costs no allocation of its own: a name's wire form is at most 255 bytes, its text one less.
//
//   NameText name = "mx.example.";   std::string_view text = name;
struct NameText {
  static constexpr std::size_t kCapacity = 254;

  NameText() = default;
  // Implicit, as a string's: records are written {10, "mx.example."}. Throws std::length_error
  // past kCapacity bytes, as a string does past its max_size.
  NameText(std::string_view text);
  template <typename Text>
  requires std::is_convertible_v<const Text&, std::string_view> NameText(const Text& text)
      : NameText(std::string_view(text)) {}

  operator std::string_view() const { return {Text.data(), Size}; }
  std::string_view view() const { return {Text.data(), Size}; }

  // Between names; strings and literals convert. A string_view compares with view(): an
  // operator of its own would be ambiguous with the library's.
  friend bool operator==(const NameText& a, const NameText& b) { return a.view() == b.view(); }

  std::array<char, kCapacity> Text;  // the first Size bytes are the name
  std::uint8_t Size = 0;
};

std::ostream& operator<<(std::ostream& out, const NameText& name);

struct MxRecord {
  std::uint16_t Preference = 0;
  NameText Exchange;  // as on the wire: labels joined by ".", final "." kept; null MX is "."

  bool operator==(const MxRecord&) const = default;
};

// The MX records (class IN) of the answer section, in reply order; other records, CNAMEs included,
// are skipped. std::nullopt when any length, label or compression pointer is out of bounds.
std::optional<std::vector<MxRecord>> parseMxReply(std::span<const std::uint8_t> reply);

// Shuffles records of equal preference, then sorts by preference (unsigned), lowest first.
void orderByPreference(std::vector<MxRecord>& records, std::minstd_rand& generator);

}  // namespace tolvane::dns
