#include "core/algo/mldsa/poly.hpp"

#include "core/algo/mldsa/field.hpp"

namespace drelm::core::algo::mldsa {
namespace {

constexpr std::int64_t kZeta = 1753;  // a primitive 512th root of unity mod q

constexpr std::int64_t power_mod(std::int64_t base, std::int64_t exponent) {
    std::int64_t result = 1;
    base %= kQ;
    while (exponent > 0) {
        if (exponent & 1) result = result * base % kQ;
        base = base * base % kQ;
        exponent >>= 1;
    }
    return result;
}

constexpr int bit_reverse8(int m) {
    int r = 0;
    for (int i = 0; i < 8; ++i) r |= ((m >> i) & 1) << (7 - i);
    return r;
}

// Centred representative of x * 2^32 mod q, so that montgomery_reduce(zeta * w) = zeta * w.
constexpr std::int32_t to_montgomery(std::int64_t x) {
    std::int64_t r = (x % kQ) * ((std::int64_t{1} << 32) % kQ) % kQ;
    if (r > kQ / 2) r -= kQ;
    return static_cast<std::int32_t>(r);
}

// zetas[m] = zeta^BitRev8(m) mod q, held in Montgomery form.
constexpr std::array<std::int32_t, kN> make_zetas() {
    std::array<std::int32_t, kN> zetas{};
    for (int m = 0; m < kN; ++m) zetas[m] = to_montgomery(power_mod(kZeta, bit_reverse8(m)));
    return zetas;
}

constexpr auto kZetas = make_zetas();

// 256^-1 * 2^64 mod q: the final scaling of NTT_inverse, which also clears the Montgomery
// factor 2^-32 of its last multiplication and of the pointwise product before it.
constexpr std::int32_t kInverseScale = to_montgomery(
    power_mod(kN, kQ - 2) * ((std::int64_t{1} << 32) % kQ) % kQ);

}  // namespace

void NTT(Poly& w) noexcept {
    int m = 0;
    for (int len = 128; len >= 1; len >>= 1) {
        for (int start = 0; start < kN; start += 2 * len) {
            const std::int64_t z = kZetas[++m];
            for (int j = start; j < start + len; ++j) {
                const std::int32_t t = montgomery_reduce(z * w[j + len]);
                w[j + len] = w[j] - t;
                w[j] = w[j] + t;
            }
        }
    }
}

// A coefficient that was the sum side of all eight layers is below 256q < 2^31, and a
// difference fed to the multiplication below 256q, so |z * difference| < q * 2^31.
void NTT_inverse(Poly& w) noexcept {
    int m = kN;
    for (int len = 1; len < kN; len <<= 1) {
        for (int start = 0; start < kN; start += 2 * len) {
            const std::int64_t z = -kZetas[--m];
            for (int j = start; j < start + len; ++j) {
                const std::int32_t t = w[j];
                w[j] = t + w[j + len];
                w[j + len] = montgomery_reduce(z * (t - w[j + len]));
            }
        }
    }
    for (std::int32_t& c : w) c = montgomery_reduce(std::int64_t{kInverseScale} * c);
}

void MultiplyNTT(const Poly& a, const Poly& b, Poly& out) noexcept {
    for (int i = 0; i < kN; ++i) out[i] = montgomery_reduce(std::int64_t{a[i]} * b[i]);
}

void MultiplyAccumulateNTT(const Poly* a, const Poly* b, int terms, Poly& out) noexcept {
    std::int64_t sum[kN];
    for (int i = 0; i < kN; ++i) sum[i] = std::int64_t{a[0][i]} * b[0][i];
    for (int j = 1; j < terms; ++j)
        for (int i = 0; i < kN; ++i) sum[i] += std::int64_t{a[j][i]} * b[j][i];
    for (int i = 0; i < kN; ++i) out[i] = montgomery_reduce(sum[i]);
    base::secure_wipe(sum, sizeof sum);
}

void freeze(Poly& w) noexcept {
    for (std::int32_t& c : w) c = mldsa::freeze(c);
}

void reduce(Poly& w) noexcept {
    for (std::int32_t& c : w) c = reduce32(c);
}

bool infinity_norm_below(const Poly& w, std::int32_t bound) noexcept {
    std::int32_t exceeded = 0;
    for (std::int32_t c : w) exceeded |= (bound - 1 - abs_value(mod_pm_q(caddq(c)))) >> 31;
    return exceeded == 0;
}

}  // namespace drelm::core::algo::mldsa
