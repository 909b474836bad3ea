// A small seeded generator (xoshiro256**, 32 bytes of state) and the few
// distributions the impairments draw from. Each direction of each flow owns
// one, so a run with a fixed seed repeats whatever the flows' interleaving.
#pragma once

#include <cmath>
#include <cstdint>

namespace nwemu {

// Spreads one 64-bit value into a well-mixed stream (for seeding).
inline std::uint64_t SplitMix64(std::uint64_t* state) {
  std::uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A seed for the n-th generator derived from one run seed.
inline std::uint64_t DeriveSeed(std::uint64_t seed, std::uint64_t n) {
  std::uint64_t s = seed ^ (n * 0xd1b54a32d192ed03ULL);
  return SplitMix64(&s);
}

class Rng {
 public:
  explicit Rng(std::uint64_t seed = 0) { Seed(seed); }

  void Seed(std::uint64_t seed) {
    for (auto& word : m_s) word = SplitMix64(&seed);
  }

  std::uint64_t Next() {
    const std::uint64_t result = Rotl(m_s[1] * 5, 7) * 9;
    const std::uint64_t t = m_s[1] << 17;
    m_s[2] ^= m_s[0];
    m_s[3] ^= m_s[1];
    m_s[1] ^= m_s[2];
    m_s[0] ^= m_s[3];
    m_s[2] ^= t;
    m_s[3] = Rotl(m_s[3], 45);
    return result;
  }

  // In [0, 1).
  double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  // In (0, 1]: safe to take a logarithm or a root of.
  double UniformOpen() { return static_cast<double>((Next() >> 11) + 1) * 0x1.0p-53; }

  bool Chance(double probability) { return probability > 0 && Uniform() < probability; }

  // Standard normal (Box-Muller; the second value of each pair is kept).
  double Normal() {
    if (m_haveSpare) {
      m_haveSpare = false;
      return m_spare;
    }
    const double radius = std::sqrt(-2.0 * std::log(UniformOpen()));
    const double angle = 2.0 * 3.14159265358979323846 * Uniform();
    m_spare = radius * std::sin(angle);
    m_haveSpare = true;
    return radius * std::cos(angle);
  }

 private:
  static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  std::uint64_t m_s[4] = {};
  double m_spare = 0;
  bool m_haveSpare = false;
};

}  // namespace nwemu
