// Numbers nobody can guess, cheaply and without a lock: SipHash-2-4 of a per-thread counter, keyed
// once per thread from the kernel's random source. Each number tells nothing of the key, of the
// other numbers or of the other threads'. For hash salts and DNS query ids, which are asked for on
// every request; one system call per thread instead of one per number.
//
//   if (auto n = base::secretNumber()) id = static_cast<std::uint16_t>(*n);  // else fall back
#pragma once

#include <cstdint>
#include <optional>

namespace tolvane::base {

// The thread's next secret number; std::nullopt only when the kernel gave no key (its random source
// missing), and the caller must fall back to its own means.
std::optional<std::uint64_t> secretNumber();

}  // namespace tolvane::base
