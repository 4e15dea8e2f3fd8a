// The mail-domain check's bounds, in one place.
//
//   if (address.size() > limits::kAddressBytes) refuse("Address too long");
#pragma once

#include <cstddef>

namespace tolvane::domaincheck::limits {

// The longest address checked and rendered: a mailbox path holds at most 254 bytes, so a longer
// one can be no one's address and would only multiply into every field of the document.
inline constexpr std::size_t kAddressBytes = 254;

}  // namespace tolvane::domaincheck::limits
