#pragma once
// Test data from a seed: the same seed gives the same bytes on every run and
// every machine, so a failing case can be run again as it was.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kel::test_support {

// Bytes that neither compress nor repeat.
inline std::string noise(std::size_t size, std::uint64_t seed) {
  std::mt19937 gen(static_cast<std::mt19937::result_type>(seed));
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// The same bytes as `noise`, as std::byte.
inline std::vector<std::byte> noise_bytes(std::size_t size, std::uint64_t seed) {
  std::string text = noise(size, seed);
  std::vector<std::byte> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::byte>(text[i]);
  return out;
}

// Lower-case letters "a" to "z": text that compresses somewhat, and that
// patches between two of them have to work for.
inline std::string letters(std::size_t size, std::uint64_t seed) {
  std::mt19937 gen(static_cast<std::mt19937::result_type>(seed));
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>('a' + gen() % 26);
  return out;
}

}  // namespace kel::test_support
