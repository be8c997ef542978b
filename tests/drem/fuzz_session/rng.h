// The fuzzer's one source of choices: a seeded 64-bit generator whose
// helpers use its raw output only, so that a seed means the same choices
// with every standard library.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

namespace sessionfuzz {

class Rng {
public:
    explicit Rng(std::uint64_t seed) : engine_(seed) {}

    std::uint64_t bits() { return engine_(); }
    // 0 <= value < n; 0 for n == 0.
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : bits() % n; }
    std::int64_t between(std::int64_t low, std::int64_t high) {  // inclusive
        return low + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(high - low) + 1));
    }
    // True with probability percent / 100.
    bool chance(unsigned percent) { return below(100) < percent; }

    template <typename T>
    const T& pick(const std::vector<T>& from) {
        return from[static_cast<std::size_t>(below(from.size()))];
    }
    template <typename T>
    T pick(std::initializer_list<T> from) {
        return *(from.begin() + below(from.size()));
    }
    // An index into weights, each chosen in proportion to its weight.
    std::size_t weighted(const std::vector<unsigned>& weights) {
        std::uint64_t total = 0;
        for (unsigned w : weights) total += w;
        std::uint64_t at = below(total);
        for (std::size_t i = 0; i < weights.size(); ++i) {
            if (at < weights[i]) return i;
            at -= weights[i];
        }
        return 0;
    }

    // Integers that edges of ranges are made of.
    std::int32_t edgeInt() {
        return pick<std::int32_t>({0, 1, -1, 2, 7, 100, 65535, 65536, INT32_MAX, INT32_MIN, INT32_MAX - 1,
                                   static_cast<std::int32_t>(bits())});
    }
    std::int64_t edgeLong() {
        return pick<std::int64_t>({0, 1, -1, INT64_MAX, INT64_MIN, static_cast<std::int64_t>(bits()),
                                   std::int64_t{1} << 40, 65535});
    }

private:
    std::mt19937_64 engine_;
};

}  // namespace sessionfuzz
