// MX records read from a raw DNS reply, and their order of use.
//
//   auto records = dns::parseMxReply(reply);            // std::nullopt: the reply is malformed
//   dns::orderByPreference(*records, generator);        // lowest preference first
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace tolvane::dns {

struct MxRecord {
  std::uint16_t Preference = 0;
  std::string Exchange;  // as on the wire: labels joined by ".", final "." kept; null MX is "."

  bool operator==(const MxRecord&) const = default;
};

// The MX records (class IN) of the answer section, in reply order; other records, CNAMEs included,
// are skipped. std::nullopt when any length, label or compression pointer is out of bounds.
std::optional<std::vector<MxRecord>> parseMxReply(std::span<const std::uint8_t> reply);

// Shuffles records of equal preference, then sorts by preference (unsigned), lowest first.
void orderByPreference(std::vector<MxRecord>& records, std::minstd_rand& generator);

}  // namespace tolvane::dns
