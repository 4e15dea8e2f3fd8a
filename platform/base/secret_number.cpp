/*
 * Makes hard-to-predict numbers by hashing a counter under a random key. A thread's first call to
 * secretNumber fetches the key, and each number then uses up one counter value. Key and counter
 * are thread_local, so threads share no state.
 */
#include "platform/base/secret_number.hpp"

#include <sys/random.h>

#include <array>
#include <bit>
#include <cerrno>

namespace tolvane::base {
namespace {

void sipRound(std::array<std::uint64_t, 4>& v) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13) ^ v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16) ^ v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21) ^ v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17) ^ v[2];
  v[2] = std::rotl(v[2], 32);
}

// SipHash-2-4 of one 8-byte word.
std::uint64_t sipHash(const std::array<std::uint64_t, 2>& key, std::uint64_t word) {
  std::array<std::uint64_t, 4> v = {key[0] ^ 0x736f6d6570736575, key[1] ^ 0x646f72616e646f6d,
                                    key[0] ^ 0x6c7967656e657261, key[1] ^ 0x7465646279746573};
  // The closing block carries the message length in its top byte, above any leftover bytes; an
  // 8-byte word leaves none.
  const std::uint64_t lengthWord = std::uint64_t{8} << 56;
  for (std::uint64_t block : {word, lengthWord}) {
    v[3] ^= block;
    sipRound(v);
    sipRound(v);
    v[0] ^= block;
  }
  v[2] ^= 0xff;
  for (int i = 0; i < 4; ++i) sipRound(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

}  // namespace

std::optional<std::uint64_t> secretNumber() {
  struct Generator {
    std::array<std::uint64_t, 2> Key{};
    std::uint64_t Counter = 0;
    bool Keyed = false;
  };
  thread_local Generator generator;
  if (!generator.Keyed) {
    ssize_t got = -1;
    do {
      got = ::getrandom(generator.Key.data(), sizeof generator.Key, 0);
    } while (got < 0 && errno == EINTR);
    // A failed or short read leaves Keyed false, so the thread's next call asks for a key again.
    if (got != static_cast<ssize_t>(sizeof generator.Key)) return std::nullopt;
    generator.Keyed = true;
  }
  return sipHash(generator.Key, generator.Counter++);
}

}  // namespace tolvane::base
