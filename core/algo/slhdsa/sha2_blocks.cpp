#include "core/algo/slhdsa/sha2_blocks.hpp"

#include <cpuid.h>
#include <immintrin.h>

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/sha.h>

// OpenSSL 3.0 marks the SHA256_* / SHA512_* context functions deprecated in favour of EVP; the
// block functions are what the portable path needs (see hash.cpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace drelm::core::algo::slhdsa::sha2 {
namespace {

bool env_is_one(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

void store_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// The first n bytes (a multiple of 4) of the digest of the chaining value h, written straight to
// out: no copy of a digest (a PRF output is a secret) is left on the stack.
void digest_bytes(const std::uint32_t* h, std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n / 4; ++i) store_be32(out + 4 * i, h[i]);
}

// The SHA-256 round constants: the first 32 bits of the fractional parts of the cube roots of
// the first 64 primes, computed here as floor(cbrt(p * 2^96)) mod 2^32.
struct RoundConstants {
    alignas(16) std::uint32_t k[64];
};

constexpr RoundConstants make_round_constants() {
    RoundConstants t{};
    int found = 0;
    for (unsigned p = 2; found < 64; ++p) {
        bool prime = true;
        for (unsigned d = 2; d * d <= p; ++d) prime = prime && p % d != 0;
        if (!prime) continue;
        const unsigned __int128 target = static_cast<unsigned __int128>(p) << 96;
        std::uint64_t low = 0, high = std::uint64_t{1} << 40;  // cbrt(2^105) < 2^35
        while (low < high) {  // the largest x with x^3 <= target
            const std::uint64_t mid = low + (high - low + 1) / 2;
            const unsigned __int128 cube = static_cast<unsigned __int128>(mid) * mid * mid;
            if (cube <= target) low = mid;
            else high = mid - 1;
        }
        t.k[found++] = static_cast<std::uint32_t>(low);
    }
    return t;
}

constexpr RoundConstants kK = make_round_constants();
static_assert(kK.k[0] == 0x428a2f98 && kK.k[63] == 0xc67178f2);

// The portable path: OpenSSL's block function on a context holding the chaining value.
void compress256_portable(const State256& from, const std::uint8_t* block, std::uint8_t* out, std::size_t n) {
    SHA256_CTX ctx{};
    std::memcpy(ctx.h, from.h, sizeof from.h);
    SHA256_Transform(&ctx, block);
    digest_bytes(ctx.h, out, n);
    OPENSSL_cleanse(ctx.h, sizeof ctx.h);
}

#define DRELM_SHA __attribute__((target("sha,sse4.1")))

// Ways blocks compressed side by side on the SHA extensions, each step of the rounds issued
// for all of them in turn so that their latencies overlap. The state is kept as the
// instructions want it: ABEF and CDGH (the words of a..h, most significant lane first).
template <std::size_t Ways>
DRELM_SHA void compress256_sha(const State256& from, const std::uint8_t* const* blocks,
                               std::uint8_t* const* out, std::size_t n) {
    const __m128i byte_swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    __m128i abef[Ways], cdgh[Ways], msg[Ways][4];
    {
        const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from.h)), 0xB1);
        const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from.h + 4)), 0x1B);
        const __m128i start_abef = _mm_alignr_epi8(dcba, efgh, 8);
        const __m128i start_cdgh = _mm_blend_epi16(efgh, dcba, 0xF0);
        for (std::size_t w = 0; w < Ways; ++w) {
            abef[w] = start_abef;
            cdgh[w] = start_cdgh;
        }
    }
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {  // rounds 4g .. 4g + 3 on the words of group g
        const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kK.k + 4 * g));
        for (std::size_t w = 0; w < Ways; ++w) {
            __m128i* m = msg[w];
            if (g < 4)
                m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks[w] + 16 * g)), byte_swap);
            // Two rounds per instruction: the first turns (CDGH, ABEF) into the next ABEF, held
            // where CDGH was; the old ABEF is the next CDGH, so the second call has them swapped.
            __m128i wk = _mm_add_epi32(m[g % 4], k);
            cdgh[w] = _mm_sha256rnds2_epu32(cdgh[w], abef[w], wk);
            wk = _mm_shuffle_epi32(wk, 0x0E);
            abef[w] = _mm_sha256rnds2_epu32(abef[w], cdgh[w], wk);
            // W[t] = sigma1(W[t-2]) + W[t-7] + sigma0(W[t-15]) + W[t-16] for group g + 1, whose
            // slot holds W[t-16] + sigma0(W[t-15]) already: add W[t-7], then sigma1 (msg2).
            if (g >= 3 && g < 15) {
                __m128i next = _mm_add_epi32(m[(g + 1) % 4], _mm_alignr_epi8(m[g % 4], m[(g + 3) % 4], 4));
                m[(g + 1) % 4] = _mm_sha256msg2_epu32(next, m[g % 4]);
            }
            // Group g + 3 starts from group g - 1, whose slot it takes: W[t-16] + sigma0(W[t-15]).
            if (g >= 1 && g < 13) m[(g + 3) % 4] = _mm_sha256msg1_epu32(m[(g + 3) % 4], m[g % 4]);
        }
    }
    for (std::size_t w = 0; w < Ways; ++w) {
        // Back to a..h, plus the chaining value.
        const __m128i feba = _mm_shuffle_epi32(abef[w], 0x1B);
        const __m128i dchg = _mm_shuffle_epi32(cdgh[w], 0xB1);
        const __m128i dcba = _mm_blend_epi16(feba, dchg, 0xF0);
        const __m128i hgfe = _mm_alignr_epi8(dchg, feba, 8);
        const __m128i low = _mm_add_epi32(dcba, _mm_loadu_si128(reinterpret_cast<const __m128i*>(from.h)));
        const __m128i high = _mm_add_epi32(hgfe, _mm_loadu_si128(reinterpret_cast<const __m128i*>(from.h + 4)));
        // Big-endian words, straight to the output (n is 16, 24 or 32).
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out[w]), _mm_shuffle_epi8(low, byte_swap));
        if (n == 24) _mm_storel_epi64(reinterpret_cast<__m128i*>(out[w] + 16), _mm_shuffle_epi8(high, byte_swap));
        if (n == 32) _mm_storeu_si128(reinterpret_cast<__m128i*>(out[w] + 16), _mm_shuffle_epi8(high, byte_swap));
    }
}

#define DRELM_AVX2 __attribute__((target("avx2")))

template <int N>
DRELM_AVX2 inline __m256i rotr32(__m256i x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
}

// Up to eight blocks side by side, one in each 32-bit lane of the AVX2 vectors, for processors
// without the SHA extensions: the rounds of FIPS 180-4 as written, every operation on all lanes
// at once. Lanes past `count` repeat block 0 and are not written out. The schedule and the
// digests pass through arrays on the stack, wiped before returning (a PRF output is a secret).
DRELM_AVX2 void compress256_avx2(const State256& from, const std::uint8_t* const* blocks, std::size_t count,
                                 std::uint8_t* const* out, std::size_t n) {
    alignas(32) std::uint32_t words[16][8];
    for (int t = 0; t < 16; ++t)
        for (std::size_t lane = 0; lane < 8; ++lane) {
            const std::uint8_t* p = blocks[lane < count ? lane : 0] + 4 * t;
            words[t][lane] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                             (std::uint32_t{p[2]} << 8) | p[3];
        }
    __m256i w[16];
    for (int t = 0; t < 16; ++t) w[t] = _mm256_load_si256(reinterpret_cast<const __m256i*>(words[t]));
    __m256i v[8];
    for (int i = 0; i < 8; ++i) v[i] = _mm256_set1_epi32(static_cast<int>(from.h[i]));
#pragma GCC unroll 8
    for (int t = 0; t < 64; ++t) {
        __m256i& wt = w[t % 16];
        if (t >= 16) {
            const __m256i w2 = w[(t - 2) % 16], w15 = w[(t - 15) % 16];
            const __m256i sigma1 = _mm256_xor_si256(_mm256_xor_si256(rotr32<17>(w2), rotr32<19>(w2)), _mm256_srli_epi32(w2, 10));
            const __m256i sigma0 = _mm256_xor_si256(_mm256_xor_si256(rotr32<7>(w15), rotr32<18>(w15)), _mm256_srli_epi32(w15, 3));
            wt = _mm256_add_epi32(_mm256_add_epi32(wt, sigma0), _mm256_add_epi32(sigma1, w[(t - 7) % 16]));
        }
        // v[] holds a..h of round t at (8 - t) mod 8 onwards, so no registers are moved.
        __m256i& a = v[(8 - t % 8) % 8];
        __m256i& b = v[(9 - t % 8) % 8];
        __m256i& c = v[(10 - t % 8) % 8];
        __m256i& d = v[(11 - t % 8) % 8];
        __m256i& e = v[(12 - t % 8) % 8];
        __m256i& f = v[(13 - t % 8) % 8];
        __m256i& g = v[(14 - t % 8) % 8];
        __m256i& h = v[(15 - t % 8) % 8];
        const __m256i big_sigma1 = _mm256_xor_si256(_mm256_xor_si256(rotr32<6>(e), rotr32<11>(e)), rotr32<25>(e));
        const __m256i ch = _mm256_xor_si256(_mm256_and_si256(e, f), _mm256_andnot_si256(e, g));
        const __m256i t1 = _mm256_add_epi32(_mm256_add_epi32(h, big_sigma1),
                                            _mm256_add_epi32(_mm256_add_epi32(ch, wt), _mm256_set1_epi32(static_cast<int>(kK.k[t]))));
        const __m256i big_sigma0 = _mm256_xor_si256(_mm256_xor_si256(rotr32<2>(a), rotr32<13>(a)), rotr32<22>(a));
        const __m256i maj = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
        d = _mm256_add_epi32(d, t1);                                 // the next e
        h = _mm256_add_epi32(t1, _mm256_add_epi32(big_sigma0, maj));  // the next a
    }
    // After 64 rounds (a multiple of 8) a..h are back in v[0..7].
    for (int i = 0; i < 8; ++i) {
        v[i] = _mm256_add_epi32(v[i], _mm256_set1_epi32(static_cast<int>(from.h[i])));
        _mm256_store_si256(reinterpret_cast<__m256i*>(words[i]), v[i]);
    }
    for (std::size_t lane = 0; lane < count; ++lane)
        for (std::size_t i = 0; i < n / 4; ++i) store_be32(out[lane] + 4 * i, words[i][lane]);
    OPENSSL_cleanse(words, sizeof words);
}

bool avx2_used() noexcept {
    static const bool chosen = __builtin_cpu_supports("avx2") && !env_is_one("DRELM_NO_AVX2");
    return chosen;
}

}  // namespace

bool sha_extensions_used() noexcept {
    static const bool chosen = [] {
        // CPUID leaf 7 EBX bit 29: the SHA extensions; leaf 1 ECX bit 19: SSE4.1.
        unsigned a, b, c, d;
        const bool sha = __get_cpuid_count(7, 0, &a, &b, &c, &d) && ((b >> 29) & 1) != 0;
        const bool sse41 = __get_cpuid(1, &a, &b, &c, &d) && ((c >> 19) & 1) != 0;
        return sha && sse41 && !env_is_one("DRELM_NO_SHA_NI") && !env_is_one("DRELM_NO_AVX2");
    }();
    return chosen;
}

State256 seeded256(const std::uint8_t* pk_seed, std::size_t n) noexcept {
    std::uint8_t block[64] = {};
    std::memcpy(block, pk_seed, n);
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Transform(&ctx, block);
    State256 s;
    std::memcpy(s.h, ctx.h, sizeof s.h);
    return s;
}

State512 seeded512(const std::uint8_t* pk_seed, std::size_t n) noexcept {
    std::uint8_t block[128] = {};
    std::memcpy(block, pk_seed, n);
    SHA512_CTX ctx;
    SHA512_Init(&ctx);
    SHA512_Transform(&ctx, block);
    State512 s;
    std::memcpy(s.h, ctx.h, sizeof s.h);
    return s;
}

void compress256_many(const State256& from, const std::uint8_t* const* blocks, std::size_t count,
                      std::uint8_t* const* out, std::size_t n) noexcept {
    if (!sha_extensions_used()) {
        if (avx2_used()) {
            for (std::size_t first = 0; first < count; first += 8)
                compress256_avx2(from, blocks + first, count - first < 8 ? count - first : 8, out + first, n);
            return;
        }
        for (std::size_t i = 0; i < count; ++i) compress256_portable(from, blocks[i], out[i], n);
        return;
    }
    switch (count) {
        case 4: compress256_sha<4>(from, blocks, out, n); return;
        case 3: compress256_sha<3>(from, blocks, out, n); return;
        case 2: compress256_sha<2>(from, blocks, out, n); return;
        case 1: compress256_sha<1>(from, blocks, out, n); return;
        default: break;
    }
    constexpr std::size_t kShaWays = 4;  // the most compress256_sha interleaves
    for (std::size_t i = 0; i < count; i += kShaWays)
        compress256_many(from, blocks + i, count - i < kShaWays ? count - i : kShaWays, out + i, n);
}

void compress512(const State512& from, const std::uint8_t* block, std::uint8_t* out, std::size_t n) noexcept {
    SHA512_CTX ctx{};
    std::memcpy(ctx.h, from.h, sizeof from.h);
    SHA512_Transform(&ctx, block);
    for (std::size_t i = 0; i < n / 8; ++i) {
        store_be32(out + 8 * i, static_cast<std::uint32_t>(ctx.h[i] >> 32));
        store_be32(out + 8 * i + 4, static_cast<std::uint32_t>(ctx.h[i]));
    }
    OPENSSL_cleanse(ctx.h, sizeof ctx.h);
}

void pad256(std::uint8_t* block, std::size_t used, std::uint64_t total) noexcept {
    block[used] = 0x80;
    std::memset(block + used + 1, 0, 56 - used - 1);
    const std::uint64_t bits = total * 8;
    store_be32(block + 56, static_cast<std::uint32_t>(bits >> 32));
    store_be32(block + 60, static_cast<std::uint32_t>(bits));
}

void pad512(std::uint8_t* block, std::size_t used, std::uint64_t total) noexcept {
    block[used] = 0x80;
    std::memset(block + used + 1, 0, 120 - used - 1);
    const std::uint64_t bits = total * 8;
    store_be32(block + 120, static_cast<std::uint32_t>(bits >> 32));
    store_be32(block + 124, static_cast<std::uint32_t>(bits));
}

}  // namespace drelm::core::algo::slhdsa::sha2

#pragma GCC diagnostic pop
