// AVX2 kernels of the bit count: band maxima eight bins at a time, and a
// band's count values and code lengths in one pass, eight bins at a time,
// the lengths looked up from vector tables and summed. The counts are the
// portable kernels' exactly (sums of the same integers).
#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "encoder/bit_count_kernels.h"

namespace {

constexpr double ROUNDING = QUANT_ROUNDING_DOUBLE;

// Room for the bins of a band past its last group of eight (fewer than
// eight), counted one at a time.
constexpr int TAIL = 8;

// Largest weighted magnitude of bins first..end - 1, eight at a time:
// maxps(w, m) keeps m where w is NaN or not above it, as the scalar step
// does; the lanes and the tail are merged by that step. The same maximum,
// except that a tie of +0 and -0 may keep the other zero, which the count
// cannot tell apart (either gives the rounding offset).
__attribute__((target("avx2"))) float band_maximum_avx2(const float* w, int first, int end) {
  __m256 largest = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  int i = first;
  for (; i + 8 <= end; i += 8) largest = _mm256_max_ps(_mm256_loadu_ps(w + i), largest);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, largest);
  float result = -std::numeric_limits<float>::infinity();
  for (float lane : lanes) {
    if (lane > result) result = lane;
  }
  for (; i < end; ++i) {
    if (w[i] > result) result = w[i];
  }
  return result;
}

__attribute__((target("avx2"))) void band_maxima_avx2(const float* weighted_magnitude, const int* first,
                                                      float* maxima) {
  for (int b = 0; b < BAND_COUNT; ++b) maxima[b] = band_maximum_avx2(weighted_magnitude, first[b], first[b + 1]);
}

// Lengths of the values 0..31 (all signs +1) by codebook, as int32 lanes for
// table lookups: singles of codebooks 3..5 at [c][v], codebook 2's pairs at
// [2][4a + b], codebook 1's triples at [0][a + 2b + 4d] and pairs at
// [1][a + 2b]; codebook 1's two triples of six consecutive bins at pair6.
struct VectorLengths {
  alignas(32) int32_t table[6][32];
  uint8_t pair6[64];
};

const VectorLengths& vector_lengths() {
  static const VectorLengths lengths = [] {
    const LengthTables& t = length_tables();
    VectorLengths v{};
    for (int x = 0; x < 8; ++x) {
      const int a = x & 1, b = (x >> 1) & 1, d = x >> 2;
      v.table[0][x] = t.triples1[9 * (a + 1) + 3 * (b + 1) + (d + 1)];
    }
    for (int x = 0; x < 4; ++x) v.table[1][x] = t.pairs1[3 * ((x & 1) + 1) + ((x >> 1) + 1)];
    for (int x = 0; x < 16; ++x) v.table[2][x] = t.pairs2[7 * ((x >> 2) + 3) + ((x & 3) + 3)];
    for (int q = 0; q < 8; ++q) v.table[3][q] = t.singles3[q + 7];
    for (int q = 0; q < 16; ++q) v.table[4][q] = t.singles4[q + 15];
    for (int q = 0; q < 32; ++q) v.table[5][q] = t.singles5[q + 31];
    for (int x = 0; x < 64; ++x) v.pair6[x] = static_cast<uint8_t>(v.table[0][x & 7] + v.table[0][x >> 3]);
    return v;
  }();
  return lengths;
}

// Count values of bins i..i+7 (quantize_count_values' steps): max(y, 0)
// gives 0 for NaN (maxpd passes its second operand on when either is NaN)
// and for y <= 0, then truncation.
__attribute__((target("avx2"))) inline __m256i quantize_eight(const float* w, int i, __m256d scale) {
  const __m256d rounding = _mm256_set1_pd(ROUNDING);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d y0 = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(w + i)), scale), rounding);
  const __m256d y1 = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(w + i + 4)), scale), rounding);
  return _mm256_set_m128i(_mm256_cvttpd_epi32(_mm256_max_pd(y1, zero)), _mm256_cvttpd_epi32(_mm256_max_pd(y0, zero)));
}

// Lengths of the values q (0..31) from a 32-entry table, eight at a time:
// four eight-entry lookups, chosen by bits 3 and 4 of q (blendvps takes a
// lane's sign bit).
__attribute__((target("avx2"))) inline __m256i select_by_sign(__m256i a, __m256i b, __m256i mask) {
  return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _mm256_castsi256_ps(mask)));
}

__attribute__((target("avx2"))) inline __m256i lookup8(const int32_t* table, __m256i q) {
  return _mm256_permutevar8x32_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(table)), q);
}

__attribute__((target("avx2"))) inline __m256i lookup32(const int32_t* table, __m256i q) {
  const __m256i bit3 = _mm256_slli_epi32(q, 28);
  const __m256i low = select_by_sign(lookup8(table, q), lookup8(table + 8, q), bit3);
  const __m256i high = select_by_sign(lookup8(table + 16, q), lookup8(table + 24, q), bit3);
  return select_by_sign(low, high, _mm256_slli_epi32(q, 27));
}

__attribute__((target("avx2"))) inline int lane_sum(__m256i v) {
  const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i t = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  return _mm_cvtsi128_si32(_mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1))));
}

// The smallest positive float w whose count value at scale s is 1 or
// more, fl(fl(w s) + 0.4054) >= 1 as quantize_eight computes it, found by
// stepping float by float from the quotient (1 - 0.4054) / s, a float or
// two away; 0 when s is not a positive finite scale or the steps run long.
float smallest_reaching_one(double s) {
  if (!(s > 0.0) || !std::isfinite(s)) return 0.0f;
  auto reaches = [s](float w) { return static_cast<double>(w) * s + ROUNDING >= 1.0; };
  auto next = [](float w, int direction) {
    uint32_t bits;
    std::memcpy(&bits, &w, sizeof bits);
    bits += direction;
    std::memcpy(&w, &bits, sizeof w);
    return w;
  };
  float t = static_cast<float>((1.0 - ROUNDING) / s);
  if (!(t > 0.0f) || !std::isfinite(t)) return 0.0f;
  for (int steps = 0; steps < 64; ++steps) {
    if (!reaches(t)) {
      t = next(t, 1);
      if (!std::isfinite(t)) return 0.0f;
    } else if (next(t, -1) > 0.0f && reaches(next(t, -1))) {
      t = next(t, -1);
    } else {
      return t;
    }
  }
  return 0.0f;
}

// quantize_count_values and band_code_bits of one band of codebook c (1..5)
// in one pass, eight bins at a time: the same count values, their code
// lengths looked up and summed (sums of integers, in any order). Bins left
// over go through the scalar functions. *step_one caches
// smallest_reaching_one(s) for the bands of codebook 1 (-1: not yet found).
__attribute__((target("avx2"))) int small_band_bits_avx2(int c, const float* w, int first, int end, double s,
                                                         float* step_one_cache) {
  const VectorLengths& v = vector_lengths();
  const __m256d scale = _mm256_set1_pd(s);
  const int n = end - first;
  int i = first;
  int bits = 0;
  if (c == 1) {
    if (*step_one_cache < 0.0f) *step_one_cache = smallest_reaching_one(s);
    const float step_one = std::max(*step_one_cache, 0.0f);
    // Values 0 or 1, taken as a stream of bits (the lowest bin first) from
    // which groups are cut: triples while more than four bins or exactly
    // three remain, as code_small_band groups them, two triples at a time
    // where possible; then pairs (a lone bin pairs with 0).
    const int triples = codebook1_triples(n);
    int double_triples = triples / 2;
    uint64_t pending = 0;  // bits not yet grouped, the next bin lowest
    int held = 0;          // their number, below 14
    // With step_one, the smallest float that quantizes to 1 (the count value
    // is non-decreasing in w), a value is 1 exactly when w reaches it (NaN
    // does not, and quantizes to 0); without one (0), the quantizer decides.
    const __m256 step = _mm256_set1_ps(step_one);
    for (; i + 8 <= end; i += 8) {
      uint64_t ones;
      if (step_one > 0.0f) {
        ones = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(w + i), step, _CMP_GE_OQ)));
      } else {
        const __m256i q = quantize_eight(w, i, scale);
        ones = static_cast<uint32_t>(
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(q, _mm256_setzero_si256()))));
      }
      pending |= ones << held;
      held += 8;
      while (held >= 6 && double_triples > 0) {
        bits += v.pair6[pending & 63];
        pending >>= 6;
        held -= 6;
        double_triples -= 1;
      }
    }
    // The remaining bins (fewer than 8 past the stream) one at a time.
    int32_t quantized[TAIL];  // their count values, from bin i on
    quantize_count_values(w + i, 0, end - i, s, quantized);
    for (int t = 0; i < end; ++i, ++t) {
      pending |= static_cast<uint64_t>(quantized[t] & 1) << held;
      held += 1;
      if (held == 6 && double_triples > 0) {
        bits += v.pair6[pending & 63];
        pending = 0;
        held = 0;
        double_triples -= 1;
      }
    }
    // held is now the number of bins left: at most one triple, then pairs.
    if (triples % 2 == 1) {
      bits += v.table[0][pending & 7];
      pending >>= 3;
      held -= 3;
    }
    for (; held > 0; held -= 2, pending >>= 2) bits += v.table[1][pending & 3];
    return bits;
  }
  __m256i sum = _mm256_setzero_si256();
  if (c == 2) {
    // Pairs (a, b) in the 64-bit lanes: 4a + b in their low halves.
    const __m256i low_halves = _mm256_set1_epi64x(0xFFFFFFFF);
    for (; i + 8 <= end; i += 8) {
      const __m256i q = quantize_eight(w, i, scale);
      const __m256i index = _mm256_add_epi32(_mm256_slli_epi32(q, 2), _mm256_srli_epi64(q, 32));
      sum = _mm256_add_epi32(sum, _mm256_and_si256(lookup32(v.table[2], index), low_halves));
    }
  } else {
    for (; i + 8 <= end; i += 8) sum = _mm256_add_epi32(sum, lookup32(v.table[c], quantize_eight(w, i, scale)));
  }
  bits = lane_sum(sum);
  if (i < end) {
    int32_t quantized[TAIL];  // count values of the bins from i on
    quantize_count_values(w + i, 0, end - i, s, quantized);
    bits += band_code_bits(c, quantized, end - i);
  }
  return bits;
}

}  // namespace

const BitCountKernels BIT_COUNT_KERNELS_AVX2 = {band_maxima_avx2, small_band_bits_avx2};

#endif
