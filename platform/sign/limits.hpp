// The signing layer's bounds, in one place.
//
//   if (size > sign::limits::kPemFileBytes) return tooLarge;
#pragma once

#include <cstddef>

namespace tolvane::sign::limits {

// The largest certificate or key file read: a certificate with a long chain is a few KiB.
inline constexpr std::size_t kPemFileBytes = 256 * 1024;

// Threads that sign, at most (see signingThreads): signing is the one costly step of a request,
// and never runs on an I/O thread.
inline constexpr unsigned kMostSigningThreads = 4;

// Signatures queued or being made at once; a request beyond it gets 503 at once rather than a
// place in a queue that a flood would make long. With RSA-4096 (some 10 ms a signature on one
// thread) a full queue waits some 0.2 s.
inline constexpr std::size_t kSignaturesInFlight = 16;

// The largest RSA key taken: one of 8192 bits costs some 35 ms a signature, which lets a few
// clients keep the signing threads busy.
inline constexpr int kMostRsaKeyBits = 4096;

}  // namespace tolvane::sign::limits
