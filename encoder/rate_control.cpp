// Band precision, bit budget, gain search, quantization and writing of one
// channel spectrum. Powers and logarithms are taken in double and stored as
// float where the working data is float; integer conversions truncate after
// the value has been held inside the target's range.
#include "encoder/rate_control.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/band_table.h"
#include "common/cpu_features.h"
#include "common/settle.h"
#include "common/code_tables.h"
#include "common/stream_format.h"
#include "encoder/entropy_encoder.h"
#include "encoder/psy_model.h"

RateControl rate_control;

namespace {

constexpr double PRECISION_SCALE = static_cast<double>(0.6643856f);  // log2(10) / 5
constexpr double DEMAND_SCALE = static_cast<double>(0.33333334f);
constexpr double GAIN_PER_OCTAVE = static_cast<double>(5.3333335f);  // 16 / 3
constexpr double INVERSE_511 = 0.0019569471624266144;
constexpr double ROUNDING = static_cast<double>(QUANT_ROUNDING);
// Quantized values are counted below this bound: never reached by a gain
// the search visits for audio, and far inside int64.
constexpr double COUNT_VALUE_LIMIT = 4611686018427387904.0;  // 2^62
constexpr int LONGEST_CODEBOOK_DIFF = 20;  // longest CODEBOOK_DIFF_CODE word
constexpr int LONGEST_SCF_DIFF = 16;       // longest SCF_DIFF_CODE word

// Work arrays of encode_channel_spectrum and count_channel_bits, reused by
// every call.
float coefficient[BLOCK_LENGTH];
float weighted[BLOCK_LENGTH];
double magnitude075[BLOCK_LENGTH];  // estimates of |coefficient|^0.75 behind weighted
int32_t magnitude[BLOCK_LENGTH];
int32_t sign[BLOCK_LENGTH];
int32_t quantized[BLOCK_LENGTH];  // bands of codebooks 1..5 only, 0..31

// first[b] = first bin of band b, first[25] = 1024, from band_of_bin (which
// is non-decreasing), tabulated by the band table.
void band_layout(int first[BAND_COUNT + 1]) {
  for (int b = 0; b < BAND_COUNT; ++b) first[b] = band_start_bin(b);
  first[BAND_COUNT] = BLOCK_LENGTH;
}

// ---- The 0.75 power law without a pow call where the result is settled ----
//
// Both quantizers need pow(v, 0.75) (glibc's, within 1 ulp, so within
// 2 * 2^-53 of v^0.75) only through a rounding: weighted magnitudes are
// rounded to float, quantized magnitudes truncated to integers. The
// estimate sqrt(v) * sqrt(sqrt(v)) (correctly rounded square roots) lies
// within 3.5 * 2^-53 of v^0.75, so within 5.5 * 2^-53 of pow's value;
// for every float v the two were compared and differ by at most 4 * 2^-53.
// Carried through the multiplication or addition that follows, the result
// from the estimate is within 8 * 2^-53 (2^-50) of the one from pow.
// Where an interval of 2^-46 around it (16 times that) rounds to one value,
// the pow result rounds to it too; elsewhere pow is called as before.

inline double pow075_estimate(double v) {
  const double root = std::sqrt(v);
  return root * std::sqrt(root);
}



// trunc(y) for a count: NaN and negative values as 0, large ones held
// below 2^62.
inline int64_t count_value(double y) {
  if (!(y > 0.0)) return 0;
  if (y >= COUNT_VALUE_LIMIT) return static_cast<int64_t>(COUNT_VALUE_LIMIT);
  return static_cast<int64_t>(y);
}

// Code lengths of the five codebooks' tables, as bytes.
struct LengthTables {
  uint8_t triples1[CODEBOOK1_TRIPLES_SIZE];
  uint8_t pairs1[CODEBOOK1_PAIRS_SIZE];
  uint8_t pairs2[CODEBOOK2_PAIRS_SIZE];
  uint8_t singles2[CODEBOOK2_SINGLES_SIZE];
  uint8_t singles3[CODEBOOK3_SIZE];
  uint8_t singles4[CODEBOOK4_SIZE];
  uint8_t singles5[CODEBOOK5_SIZE];
};

const LengthTables& length_tables() {
  static const LengthTables tables = [] {
    LengthTables t{};
    for (int i = 0; i < CODEBOOK1_TRIPLES_SIZE; ++i) t.triples1[i] = CODEBOOK1_TRIPLES[i].length;
    for (int i = 0; i < CODEBOOK1_PAIRS_SIZE; ++i) t.pairs1[i] = CODEBOOK1_PAIRS[i].length;
    for (int i = 0; i < CODEBOOK2_PAIRS_SIZE; ++i) t.pairs2[i] = CODEBOOK2_PAIRS[i].length;
    for (int i = 0; i < CODEBOOK2_SINGLES_SIZE; ++i) t.singles2[i] = CODEBOOK2_SINGLES[i].length;
    for (int i = 0; i < CODEBOOK3_SIZE; ++i) t.singles3[i] = CODEBOOK3[i].length;
    for (int i = 0; i < CODEBOOK4_SIZE; ++i) t.singles4[i] = CODEBOOK4[i].length;
    for (int i = 0; i < CODEBOOK5_SIZE; ++i) t.singles5[i] = CODEBOOK5[i].length;
    return t;
  }();
  return tables;
}

// Triples of a codebook-1 band of n bins: encode_band_values takes a triple
// while more than four bins or exactly three remain, then pairs.
inline int codebook1_triples(int n) {
  return n % 3 == 0 ? n / 3 : (n % 3 == 2 ? (n - 2) / 3 : std::max(0, (n - 4) / 3));
}

// Bits encode_band_values writes for values q[0..n) (all >= 0, within
// codebook c's range) with every sign +1, from the code lengths.
int band_code_bits(int c, const int32_t* q, int n) {
  const LengthTables& t = length_tables();
  int bits = 0;
  int i = 0;
  int r = n;
  switch (c) {
    case 1:
      while (r > 0) {
        const int32_t a = q[i];
        const int32_t b = r >= 2 ? q[i + 1] : 0;
        if (r > 4 || r == 3) {
          bits += t.triples1[9 * (a + 1) + 3 * (b + 1) + (q[i + 2] + 1)];
          i += 3;
          r -= 3;
        } else {
          bits += t.pairs1[3 * (a + 1) + (b + 1)];
          i += 2;
          r -= 2;
        }
      }
      break;
    case 2:
      for (; r >= 2; i += 2, r -= 2) bits += t.pairs2[7 * (q[i] + 3) + (q[i + 1] + 3)];
      if (r == 1) bits += t.singles2[q[i] + 3];
      break;
    case 3:
      for (; i < n; ++i) bits += t.singles3[q[i] + 7];
      break;
    case 4:
      for (; i < n; ++i) bits += t.singles4[q[i] + 15];
      break;
    case 5:
      for (; i < n; ++i) bits += t.singles5[q[i] + 31];
      break;
    default:
      break;
  }
  return bits;
}

// count_value(w[i] s + 0.4054) of bins first..end - 1 of a band whose
// largest such value is at most 31 (its codebook number is 1..5), so that
// every value fits: y > 0 truncated, NaN and y <= 0 as 0.
void quantize_small_band_portable(const float* w, int first, int end, double s, int32_t* q) {
  for (int i = first; i < end; ++i) q[i] = static_cast<int32_t>(count_value(static_cast<double>(w[i]) * s + ROUNDING));
}

#if defined(__x86_64__)
// The same four bins at a time: max(y, 0) gives 0 for NaN (maxpd passes its
// second operand on when either is NaN) and for y <= 0, then truncation.
__attribute__((target("avx2"))) void quantize_small_band_avx2(const float* w, int first, int end, double s,
                                                              int32_t* q) {
  const __m256d scale = _mm256_set1_pd(s);
  const __m256d rounding = _mm256_set1_pd(ROUNDING);
  const __m256d zero = _mm256_setzero_pd();
  int i = first;
  for (; i + 4 <= end; i += 4) {
    const __m256d y = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(w + i)), scale), rounding);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i), _mm256_cvttpd_epi32(_mm256_max_pd(y, zero)));
  }
  quantize_small_band_portable(w, i, end, s, q);
}
#endif

void quantize_small_band(const float* w, int first, int end, double s, int32_t* q) {
#if defined(__x86_64__)
  if (simd_kernels_enabled()) {
    quantize_small_band_avx2(w, first, end, s, q);
    return;
  }
#endif
  quantize_small_band_portable(w, first, end, s, q);
}

#if defined(__x86_64__)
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

// Quantized values of bins i..i+7 (quantize_small_band_avx2's steps).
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
// more, fl(fl(w s) + 0.4054) >= 1 as the vector quantizer computes it,
// found by stepping float by float from the quotient (1 - 0.4054) / s, a
// float or two away; 0 when s is not a positive finite scale or the steps
// run long.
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

// quantize_small_band and band_code_bits of one band of codebook c (1..5)
// in one pass, eight bins at a time: the same quantized values, their code
// lengths looked up and summed (sums of integers, in any order). Bins left
// over go through the scalar functions.
__attribute__((target("avx2"))) int small_band_bits_avx2(int c, const float* w, int first, int end, double s,
                                                         float step_one) {
  const VectorLengths& v = vector_lengths();
  const __m256d scale = _mm256_set1_pd(s);
  const int n = end - first;
  int i = first;
  int bits = 0;
  if (c == 1) {
    // Values 0 or 1, taken as a stream of bits (the lowest bin first) from
    // which groups are cut: triples while more than four bins or exactly
    // three remain, as encode_band_values groups them, two triples at a
    // time where possible; then pairs (a lone bin pairs with 0).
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
    quantize_small_band_portable(w, i, end, s, quantized);
    for (; i < end; ++i) {
      pending |= static_cast<uint64_t>(quantized[i] & 1) << held;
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
    quantize_small_band_portable(w, i, end, s, quantized);
    bits += band_code_bits(c, quantized + i, end - i);
  }
  return bits;
}
#endif

}  // namespace

float weighted_magnitude(double magnitude, double factor) {
  const double z = pow075_estimate(magnitude) * factor;
  const double margin = z * 0x1p-46;
  const float lo = static_cast<float>(z - margin);
  const float hi = static_cast<float>(z + margin);
  if (same_float(lo, hi) && lo == lo) return static_cast<float>(z);
  return static_cast<float>(std::pow(magnitude, 0.75) * factor);
}

int32_t quantized_magnitude(double v) {
  // y = pow(v, 0.75) + 0.4054 (never below 0.4054) matters only through
  // y >= 512 and trunc(y): where y' -+ 2^-46 (y' + 1) (y' from the
  // estimate) both reach 512, or share their integer part below it, so
  // does y; otherwise (and for NaN) y is computed with pow.
  const double estimate = pow075_estimate(v) + ROUNDING;
  const double margin = (estimate + 1.0) * 0x1p-46;
  const double lo = estimate - margin;
  const double hi = estimate + margin;
  if (lo >= MAX_MAGNITUDE + 1.0) return MAX_MAGNITUDE;
  if (hi < MAX_MAGNITUDE + 1.0 && lo > 0.0 && static_cast<int32_t>(lo) == static_cast<int32_t>(hi)) {
    return static_cast<int32_t>(lo);
  }
  const double y = std::pow(v, 0.75) + ROUNDING;
  if (y >= MAX_MAGNITUDE + 1.0) return MAX_MAGNITUDE;  // only when min_gain was clamped at 155
  if (y > 0.0) return static_cast<int32_t>(y);
  return 0;
}

void rate_control_init() { rate_control = RateControl{}; }

int compute_band_precision(int channel, const float* x, int32_t band_precision[BAND_COUNT]) {
  (void)x;  // the precision follows from the model state alone
  const PsyState& state = psy_lr[channel];
  int first[BAND_COUNT + 1];
  band_layout(first);
  int bit_demand = 0;
  for (int b = 0; b < BAND_COUNT; ++b) {
    const double threshold = state.threshold[b];
    const double energy = state.band_energy[b];
    const double m = threshold / energy;  // masking ratio; energy 0 gives +inf
    const int n = first[b + 1] - first[b];
    // Where the ratio settles both results, no pow: for threshold > 0,
    // energy >= 0 and m >= 0 (energy not -0), m > 1.2 gives v < 10^-0.2 < 0.631, so
    // precision trunc(0.632 * 0.6643856 + 0.5) = 0, and threshold > energy,
    // so no demand; m < 0.009 gives 9.79 < v <= 10, so precision 7 and the
    // demand ceil(1 + v * 0.33333334) = 5 per bin (energy > 111 threshold).
    if (threshold > 0.0 && energy >= 0.0 && m >= 0.0) {
      if (m > 1.2) {
        band_precision[b] = 0;
        continue;
      }
      if (m < 0.009) {
        band_precision[b] = MAX_BAND_PRECISION;
        bit_demand += 5 * n;
        continue;
      }
    }
    double v = 10.0 * std::pow(10.0, -m);
    // v lies in 0..10 for model values; others are held there, NaN as masked.
    if (!(v >= 0.0)) v = 0.0;
    if (v > 10.0) v = 10.0;
    if (energy / threshold > 1.0) {
      bit_demand += static_cast<int>(std::ceil(1.0 + v * DEMAND_SCALE)) * n;
    }
    const double rounded_v = static_cast<float>(v);
    int precision = static_cast<int>(std::trunc(rounded_v * PRECISION_SCALE + 0.5));
    if (precision > MAX_BAND_PRECISION) precision = MAX_BAND_PRECISION;
    band_precision[b] = precision;
  }
  return bit_demand;
}

int compute_min_gain(float peak, int maxp) {
  if (!(peak > 0.0f)) return GAIN_MIN;
  const double ratio = std::pow(static_cast<double>(peak), 0.75) * INVERSE_511;
  const double gain = std::ceil(GAIN_PER_OCTAVE * std::log2(ratio)) + maxp;
  if (gain < GAIN_MIN) return GAIN_MIN;
  if (gain > GAIN_MAX) return GAIN_MAX;
  return static_cast<int>(gain);
}

int compute_bit_budget(int bit_demand, int64_t average, int64_t reservoir) {
  // Square-root share of the reservoir, a floating-point quotient; average
  // + 1 is formed in double, exact below 2^53 and never overflowing.
  const double share =
      std::sqrt(static_cast<double>(bit_demand) / (static_cast<double>(average) + 1.0));
  double product = std::trunc(share * static_cast<double>(reservoir + RESERVOIR_BIAS));
  // Demand cap, applied before the conversion. A product below 0 (or NaN)
  // ends at BUDGET_MIN as 0 does: the spill step needs a reservoir above
  // 256000, which makes the product positive.
  const double demand_cap = static_cast<double>(bit_demand) + BUDGET_MIN;
  if (product >= demand_cap) product = demand_cap;
  if (!(product >= 0.0)) product = 0.0;
  int64_t budget = static_cast<int64_t>(product);
  if (reservoir > RESERVOIR_SPILL) {
    // Any excess of BUDGET_MAX or more ends at BUDGET_MAX all the same.
    const int64_t excess = reservoir - RESERVOIR_SPILL;
    budget += excess < BUDGET_MAX ? excess : BUDGET_MAX;
  }
  if (budget >= reservoir + BITS_PER_CHANNEL_BLOCK) budget = reservoir + BITS_PER_CHANNEL_BLOCK;
  if (budget >= BUDGET_MAX) budget = BUDGET_MAX;
  if (budget <= BUDGET_MIN) budget = BUDGET_MIN;
  return static_cast<int>(budget);
}

namespace {

// 2^(-0.1875 g), the count's scale of gain g; looked up for the gains a
// search can visit, computed with the same pow call elsewhere.
constexpr int SCALE_TABLE_FIRST = -512;
constexpr int SCALE_TABLE_SIZE = 1024;

double gain_scale(int g) {
  static const auto table = [] {
    struct {
      double scale[SCALE_TABLE_SIZE];
    } t{};
    for (int i = 0; i < SCALE_TABLE_SIZE; ++i) t.scale[i] = std::pow(2.0, -0.1875 * (SCALE_TABLE_FIRST + i));
    return t;
  }();
  const int i = g - SCALE_TABLE_FIRST;
  if (i >= 0 && i < SCALE_TABLE_SIZE) return table.scale[i];
  return std::pow(2.0, -0.1875 * g);
}

// pow(2.0, 0.1875 * k): the same value as gain_scale(-k) (0.1875 k is exact,
// and so is its negation).
double three_sixteenths_power(int k) { return gain_scale(-k); }

// pow(2.0, 0.25 * o), looked up for o = -512..511 like gain_scale.
double quarter_power(int o) {
  static const auto table = [] {
    struct {
      double power[SCALE_TABLE_SIZE];
    } t{};
    for (int i = 0; i < SCALE_TABLE_SIZE; ++i) t.power[i] = std::pow(2.0, 0.25 * (SCALE_TABLE_FIRST + i));
    return t;
  }();
  const int i = o - SCALE_TABLE_FIRST;
  if (i >= 0 && i < SCALE_TABLE_SIZE) return table.power[i];
  return std::pow(2.0, 0.25 * o);
}

// Largest weighted magnitude of every band, NaN skipped (-inf for a band of
// NaN only).
#if defined(__x86_64__)
// Eight bins at a time: maxps(w, m) keeps m where w is NaN or not above it,
// as the scalar step does; the lanes and the tail are merged by that step.
// The same maximum, except that a tie of +0 and -0 may keep the other zero,
// which the count cannot tell apart (either gives the rounding offset).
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
#endif

void band_maxima(const float* weighted_magnitude, const int first[BAND_COUNT + 1], float maxima[BAND_COUNT]) {
#if defined(__x86_64__)
  if (simd_kernels_enabled()) {
    for (int b = 0; b < BAND_COUNT; ++b) maxima[b] = band_maximum_avx2(weighted_magnitude, first[b], first[b + 1]);
    return;
  }
#endif
  for (int b = 0; b < BAND_COUNT; ++b) {
    float largest = -std::numeric_limits<float>::infinity();
    for (int i = first[b]; i < first[b + 1]; ++i) {
      if (weighted_magnitude[i] > largest) largest = weighted_magnitude[i];
    }
    maxima[b] = largest;
  }
}

// codebook_for_magnitude(count_value(y)) without the conversion: for
// 1 <= y < 2^62 the integer part of y has as many binary digits as y's
// binary exponent plus one (biased exponent - 1022); below 1 (and for NaN)
// the count value is 0, from 2^62 on it is 2^62, 63 digits.
inline int count_digits(double y) {
  uint64_t bits;
  std::memcpy(&bits, &y, sizeof bits);
  const int digits = static_cast<int>(bits >> 52) - 1022;  // for 1 <= y < 2^62
  return !(y >= 1.0) ? 0 : (y >= COUNT_VALUE_LIMIT ? 63 : digits);
}

// The side information's bits for the precision differences, the same at
// every gain.
int precision_bits(const int32_t band_precision[BAND_COUNT]) {
  int count = 0;
  for (int b = 1; b < BAND_COUNT; ++b) {
    const int64_t p = static_cast<int64_t>(band_precision[b]) - band_precision[b - 1];
    count += (p >= -SCF_DIFF_OFFSET && p <= SCF_DIFF_OFFSET)
                 ? SCF_DIFF_CODE[p + SCF_DIFF_OFFSET].length
                 : LONGEST_SCF_DIFF;
  }
  return count;
}

// count_channel_bits from the band maxima. A band's largest quantized value
// is the count value of its largest weighted magnitude: w -> fl(fl(w s) +
// 0.4054) is non-decreasing for s >= 0 (correct rounding is monotonic) and
// so is count_value, NaN giving 0 as every other value at or below 0 does
// (and where s is 0 or infinite, the products 0 s and inf 0 that turn into
// NaN occur at the maximum exactly when every value of the band turns into
// 0). So only bands whose codebook number comes out 1..5 need their values.
// The fewest and most bits of each kind of group codebooks 1..5 write for
// values in their range (signs +1).
// A band of codebook c holds a value of c binary digits (a top value), so
// one of its groups is at least as long as the shortest group with one:
// top_low, the same as low when that group is one of the shortest.
struct GroupBounds {
  int low[FIRST_RAW_CODEBOOK];   // by codebook: triples (1), pairs (2), singles (3..5)
  int high[FIRST_RAW_CODEBOOK];
  int top_low[FIRST_RAW_CODEBOOK];
  int pair_low, pair_high, pair_top_low;        // codebook 1's pairs
  int single_low, single_high, single_top_low;  // codebook 2's singles
};

const GroupBounds& group_bounds() {
  static const GroupBounds bounds = [] {
    const LengthTables& t = length_tables();
    // The shortest and longest of lengths[i] over the indices.
    auto range_of = [](const uint8_t* lengths, const std::vector<int>& indices, int* low, int* high) {
      *low = 255;
      *high = 0;
      for (int i : indices) {
        *low = std::min(*low, static_cast<int>(lengths[i]));
        *high = std::max(*high, static_cast<int>(lengths[i]));
      }
    };
    int unused = 0;
    std::vector<int> triples, pairs1, pairs2, singles2, top_triples, top_pairs1, top_pairs2, top_singles2;
    for (int a = 0; a <= 1; ++a) {
      for (int b = 0; b <= 1; ++b) {
        pairs1.push_back(3 * (a + 1) + (b + 1));
        if (a + b > 0) top_pairs1.push_back(pairs1.back());
        for (int d = 0; d <= 1; ++d) {
          triples.push_back(9 * (a + 1) + 3 * (b + 1) + (d + 1));
          if (a + b + d > 0) top_triples.push_back(triples.back());
        }
      }
    }
    for (int a = 0; a <= 3; ++a) {
      singles2.push_back(a + 3);
      if (a >= 2) top_singles2.push_back(singles2.back());
      for (int b = 0; b <= 3; ++b) {
        pairs2.push_back(7 * (a + 3) + (b + 3));
        if (a >= 2 || b >= 2) top_pairs2.push_back(pairs2.back());
      }
    }
    GroupBounds g{};
    range_of(t.triples1, triples, &g.low[1], &g.high[1]);
    range_of(t.triples1, top_triples, &g.top_low[1], &unused);
    range_of(t.pairs1, pairs1, &g.pair_low, &g.pair_high);
    range_of(t.pairs1, top_pairs1, &g.pair_top_low, &unused);
    range_of(t.pairs2, pairs2, &g.low[2], &g.high[2]);
    range_of(t.pairs2, top_pairs2, &g.top_low[2], &unused);
    range_of(t.singles2, singles2, &g.single_low, &g.single_high);
    range_of(t.singles2, top_singles2, &g.single_top_low, &unused);
    const uint8_t* singles[3] = {t.singles3, t.singles4, t.singles5};
    for (int c = 3; c <= 5; ++c) {
      std::vector<int> values, top_values;
      for (int v = 0; v < (1 << c); ++v) {
        values.push_back(v + (1 << c) - 1);
        if (v >= 1 << (c - 1)) top_values.push_back(values.back());
      }
      range_of(singles[c - 3], values, &g.low[c], &g.high[c]);
      range_of(singles[c - 3], top_values, &g.top_low[c], &unused);
    }
    return g;
  }();
  return bounds;
}

// The count of one gain in two parts: everything but the bands of codebooks
// 1..5, whose bits are bounded from their group counts and the fewest and
// most bits of a group; then, where the bounds do not settle what is asked,
// those bands' exact bits.
struct PartialCount {
  double scale;
  int digits[BAND_COUNT];
  int fixed;       // side information and raw bands
  int small_low;   // bounds on the bits of the bands of codebooks 1..5
  int small_high;
};

// The final rounding: the next multiple of 8 above (non-decreasing).
inline int rounded_count(int count) { return count - count % 8 + 8; }

// Per band, the bounds on the bits of codebooks 1..5 (index 0: nothing).
struct SmallBandBounds {
  int low[BAND_COUNT][FIRST_RAW_CODEBOOK];
  int high[BAND_COUNT][FIRST_RAW_CODEBOOK];
};

void compute_small_band_bounds(const int first[BAND_COUNT + 1], SmallBandBounds* out) {
  const GroupBounds& bounds = group_bounds();
  for (int b = 0; b < BAND_COUNT; ++b) {
    const int n = first[b + 1] - first[b];
    out->low[b][0] = 0;
    out->high[b][0] = 0;
    // Codebook 1: the top value in a triple or in a pair, whichever costs less.
    const int triples = codebook1_triples(n);
    const int pairs = (n - 3 * triples + 1) / 2;
    int extra = 1 << 20;
    if (triples > 0) extra = bounds.top_low[1] - bounds.low[1];
    if (pairs > 0) extra = std::min(extra, bounds.pair_top_low - bounds.pair_low);
    out->low[b][1] = triples * bounds.low[1] + pairs * bounds.pair_low + extra;
    out->high[b][1] = triples * bounds.high[1] + pairs * bounds.pair_high;
    // Codebook 2: pairs and a last single.
    extra = 1 << 20;
    if (n >= 2) extra = bounds.top_low[2] - bounds.low[2];
    if (n % 2 == 1) extra = std::min(extra, bounds.single_top_low - bounds.single_low);
    out->low[b][2] = (n / 2) * bounds.low[2] + (n % 2) * bounds.single_low + extra;
    out->high[b][2] = (n / 2) * bounds.high[2] + (n % 2) * bounds.single_high;
    for (int c = 3; c < FIRST_RAW_CODEBOOK; ++c) {
      out->low[b][c] = n * bounds.low[c] + (bounds.top_low[c] - bounds.low[c]);
      out->high[b][c] = n * bounds.high[c];
    }
  }
}

// The bounds for the band layout first[], kept from the last layout asked
// for (the layout changes only when the band table is first built).
const SmallBandBounds& small_band_bounds(const int first[BAND_COUNT + 1]) {
  static SmallBandBounds bounds;
  static int layout[BAND_COUNT + 1] = {};
  static bool valid = false;
  if (!valid || std::memcmp(layout, first, sizeof layout) != 0) {
    compute_small_band_bounds(first, &bounds);
    std::memcpy(layout, first, sizeof layout);
    valid = true;
  }
  return bounds;
}

// Lengths of the codebook differences -63..63 (digits are 0..63), the
// longest code word's length outside the table's -10..10.
const int* codebook_diff_lengths() {
  static const auto table = [] {
    struct {
      int length[127];
    } t{};
    for (int d = -63; d <= 63; ++d) {
      t.length[d + 63] = (d >= -CODEBOOK_DIFF_OFFSET && d <= CODEBOOK_DIFF_OFFSET)
                             ? CODEBOOK_DIFF_CODE[d + CODEBOOK_DIFF_OFFSET].length
                             : LONGEST_CODEBOOK_DIFF;
    }
    return t;
  }();
  return table.length + 63;
}

void count_fixed_part(const float maxima[BAND_COUNT], const int first[BAND_COUNT + 1], int g, int precision_bits,
                      const SmallBandBounds& bounds, PartialCount* p) {
  p->scale = gain_scale(g);
  for (int b = 0; b < BAND_COUNT; ++b) p->digits[b] = count_digits(static_cast<double>(maxima[b]) * p->scale + ROUNDING);
  const int* diff_length = codebook_diff_lengths();
  int count = SIDE_INFO_BITS + precision_bits;
  for (int b = 1; b < BAND_COUNT; ++b) count += diff_length[p->digits[b] - p->digits[b - 1]];
  int low = 0;
  int high = 0;
  for (int b = 0; b < BAND_COUNT; ++b) {
    const int c = p->digits[b];
    const bool raw = c >= FIRST_RAW_CODEBOOK;
    count += raw ? (first[b + 1] - first[b]) * (1 + c) : 0;
    const int small = raw ? 0 : c;
    low += bounds.low[b][small];
    high += bounds.high[b][small];
  }
  p->fixed = count;
  p->small_low = low;
  p->small_high = high;
}

// quantized_magnitude(v) == 0, deciding without the power where v is clear
// of the step: v^0.75 + 0.4054 < 1 for v <= 0.4999 (0.99993) and >= 1 for
// v >= 0.5001 (1.00009), far beyond pow's error.
inline bool quantizes_to_zero(double v) {
  if (v <= 0.4999) return true;
  if (v >= 0.5001) return false;
  return quantized_magnitude(v) == 0;
}

#if defined(__x86_64__)
// weighted_magnitude(largest[b], factor[b]) of four bands at a time: the
// estimate and interval test of weighted_magnitudes_avx2, lane by lane;
// unsettled lanes take the scalar function.
__attribute__((target("avx2"))) void weighted_band_maxima_avx2(const float* largest, const double* factor,
                                                               float* maxima) {
  int b = 0;
  for (; b + 4 <= BAND_COUNT; b += 4) {
    const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(largest + b));
    const __m256d root = _mm256_sqrt_pd(v);
    const __m256d z = _mm256_mul_pd(_mm256_mul_pd(root, _mm256_sqrt_pd(root)), _mm256_loadu_pd(factor + b));
    const __m256d margin = _mm256_mul_pd(z, _mm256_set1_pd(0x1p-46));
    int settled;
    _mm_storeu_ps(maxima + b, settle4(z, margin, &settled));
    for (int k = 0; k < 4; ++k) {
      if (!(settled & (1 << k))) maxima[b + k] = weighted_magnitude(static_cast<double>(largest[b + k]), factor[b + k]);
    }
  }
  for (; b < BAND_COUNT; ++b) maxima[b] = weighted_magnitude(static_cast<double>(largest[b]), factor[b]);
}
#endif

// The largest weighted magnitude of every band from its largest |x| (see
// "Weighted magnitudes on demand").
void weighted_band_maxima(const float largest[BAND_COUNT], const double factor[BAND_COUNT],
                          float maxima[BAND_COUNT]) {
#if defined(__x86_64__)
  if (simd_kernels_enabled()) {
    weighted_band_maxima_avx2(largest, factor, maxima);
    return;
  }
#endif
  for (int b = 0; b < BAND_COUNT; ++b) maxima[b] = weighted_magnitude(static_cast<double>(largest[b]), factor[b]);
}

// The weighted magnitudes (into weighted) and their estimates of
// |x|^0.75 (into magnitude075) of a channel's finite coefficients x,
// filled band by band on first use (see "Weighted magnitudes on demand").
struct BandWeights {
  const float* x;
  double factor[BAND_COUNT];  // 2^(0.1875 band_precision)
  bool ready[BAND_COUNT];
  void fill(int b, const int first[BAND_COUNT + 1]);
};

// The exact bits of the bands of codebooks 1..5.
int count_small_bands(const float* weighted_magnitude, const int first[BAND_COUNT + 1], const PartialCount& p,
                      BandWeights* weights) {
#if defined(__x86_64__)
  const bool vector = simd_kernels_enabled();
  float step_one = -1.0f;  // found for the first band of codebook 1
#endif
  int count = 0;
  for (int b = 0; b < BAND_COUNT; ++b) {
    const int c = p.digits[b];
    if (c < 1 || c >= FIRST_RAW_CODEBOOK) continue;
    if (weights && !weights->ready[b]) weights->fill(b, first);
#if defined(__x86_64__)
    if (vector) {
      if (c == 1 && step_one < 0.0f) step_one = smallest_reaching_one(p.scale);
      count += small_band_bits_avx2(c, weighted_magnitude, first[b], first[b + 1], p.scale, std::max(step_one, 0.0f));
      continue;
    }
#endif
    quantize_small_band(weighted_magnitude, first[b], first[b + 1], p.scale, quantized);
    count += band_code_bits(c, quantized + first[b], first[b + 1] - first[b]);
  }
  return count;
}

}  // namespace

int count_channel_bits(const float* weighted_magnitude, int g,
                       const int32_t band_precision[BAND_COUNT]) {
  int first[BAND_COUNT + 1];
  band_layout(first);
  float maxima[BAND_COUNT];
  band_maxima(weighted_magnitude, first, maxima);
  const SmallBandBounds& bounds = small_band_bounds(first);
  PartialCount p;
  count_fixed_part(maxima, first, g, precision_bits(band_precision), bounds, &p);
  return rounded_count(p.fixed + count_small_bands(weighted_magnitude, first, p, nullptr));
}

namespace {

// search_global_gain from the band maxima; with weights, a band's weighted
// magnitudes are filled in when it is first counted exactly.
int search_gain(const float* weighted_magnitude, const float maxima[BAND_COUNT], const int first[BAND_COUNT + 1],
                const int32_t band_precision[BAND_COUNT], int min_gain, int budget, int* bits,
                BandWeights* weights) {
  const int side_bits = precision_bits(band_precision);
  const SmallBandBounds& bounds = small_band_bounds(first);
  int g = min_gain;
  int step = FIRST_GAIN_STEP;
  int count = 0;
  for (;;) {
    // Only the comparison with the budget steers the search; the count
    // itself is kept from the evaluation that ends it, which is always
    // exact (the bounds never end a search: at step 0 only "above" skips).
    PartialCount p;
    count_fixed_part(maxima, first, g, side_bits, bounds, &p);
    step /= 2;
    const bool above = rounded_count(p.fixed + p.small_low) > budget;
    const bool within = step != 0 && rounded_count(p.fixed + p.small_high) <= budget;
    if (!above && !within) count = rounded_count(p.fixed + count_small_bands(weighted_magnitude, first, p, weights));
    const bool over = above || (!within && count > budget);
    if (step == 0) {
      if (!over) break;
      // Linear climb until the count fits.
      step = 1;
      g += 1;
    } else {
      g = over ? g + step : g - step;
    }
  }
  *bits = count;
  return g < min_gain ? min_gain : g;
}

}  // namespace

int search_global_gain(const float* weighted_magnitude, const int32_t band_precision[BAND_COUNT],
                       int min_gain, int budget, int* bits) {
  // The band layout and maxima serve every count of the search.
  int first[BAND_COUNT + 1];
  band_layout(first);
  float maxima[BAND_COUNT];
  band_maxima(weighted_magnitude, first, maxima);
  return search_gain(weighted_magnitude, maxima, first, band_precision, min_gain, budget, bits, nullptr);
}

namespace {

#if defined(__x86_64__)

// Four bins of weighted_magnitude at once, bins i..i+3: the same estimate
// and interval test; a bin whose interval does not settle its float takes
// the scalar function (and so pow).
__attribute__((target("avx2"))) inline void weighted_four_avx2(const float* x, int i, __m256d f, double factor,
                                                              float* out, double* estimates) {
  const __m256d v = _mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_cvtps_pd(_mm_loadu_ps(x + i)));
  const __m256d root = _mm256_sqrt_pd(v);
  const __m256d estimate = _mm256_mul_pd(root, _mm256_sqrt_pd(root));
  _mm256_storeu_pd(estimates + i, estimate);
  const __m256d z = _mm256_mul_pd(estimate, f);
  const __m256d margin = _mm256_mul_pd(z, _mm256_set1_pd(0x1p-46));
  int settled;
  _mm_storeu_ps(out + i, settle4(z, margin, &settled));
  if (settled != 0xF) {
    for (int k = 0; k < 4; ++k) {
      if (!(settled & (1 << k))) out[i + k] = weighted_magnitude(std::fabs(static_cast<double>(x[i + k])), factor);
    }
  }
}

// weighted_magnitude and its estimate for the bins first..end - 1 of a band,
// four at a time; a band of four bins or more ends with its last four bins
// (those done twice come out the same).
__attribute__((target("avx2"))) void weighted_magnitudes_avx2(const float* x, int first, int end, double factor,
                                                              float* out, double* estimates) {
  const __m256d f = _mm256_set1_pd(factor);
  int i = first;
  for (; i + 4 <= end; i += 4) weighted_four_avx2(x, i, f, factor, out, estimates);
  if (i < end && end - first >= 4) {
    weighted_four_avx2(x, end - 4, f, factor, out, estimates);
    i = end;
  }
  for (; i < end; ++i) {
    estimates[i] = pow075_estimate(std::fabs(static_cast<double>(x[i])));
    out[i] = weighted_magnitude(std::fabs(static_cast<double>(x[i])), factor);
  }
}

// Four 64-bit lane masks (all ones or zero) as four 32-bit lane masks.
__attribute__((target("avx2"))) inline __m128i narrow_mask(__m256d mask) {
  const __m256i low_halves = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(mask), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
  return _mm256_castsi256_si128(low_halves);
}

// Settles four quantized magnitudes from estimates of pow(v, 0.75) + the
// rounding offset (v = scale |x|): a lane is saturated when lo >= 512, and
// settled below when hi < 512, lo > 0 and both truncate alike; other lanes
// take the scalar function. Stores the magnitudes and signs of bins
// i..i+3 and returns the running lane maxima.
__attribute__((target("avx2"))) inline __m128i settle_quantized_avx2(__m256d estimate, const float* x, int i,
                                                                     double scale, int32_t* magnitude_out,
                                                                     int32_t* sign_out, __m128i largest) {
  const __m256d margin = _mm256_mul_pd(_mm256_add_pd(estimate, _mm256_set1_pd(1.0)), _mm256_set1_pd(0x1p-46));
  const __m256d lo = _mm256_sub_pd(estimate, margin);
  const __m256d hi = _mm256_add_pd(estimate, margin);
  const __m256d limit = _mm256_set1_pd(MAX_MAGNITUDE + 1.0);
  const __m128i saturated = narrow_mask(_mm256_cmp_pd(lo, limit, _CMP_GE_OQ));
  const __m128i below = narrow_mask(
      _mm256_and_pd(_mm256_cmp_pd(hi, limit, _CMP_LT_OQ), _mm256_cmp_pd(lo, _mm256_setzero_pd(), _CMP_GT_OQ)));
  const __m128i truncated_lo = _mm256_cvttpd_epi32(lo);
  const __m128i settled_below = _mm_and_si128(below, _mm_cmpeq_epi32(truncated_lo, _mm256_cvttpd_epi32(hi)));
  __m128i m = _mm_or_si128(_mm_and_si128(saturated, _mm_set1_epi32(MAX_MAGNITUDE)),
                           _mm_and_si128(settled_below, truncated_lo));
  const int settled = _mm_movemask_ps(_mm_castsi128_ps(_mm_or_si128(saturated, settled_below)));
  if (settled != 0xF) {
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), m);
    for (int k = 0; k < 4; ++k) {
      if (!(settled & (1 << k))) lanes[k] = quantized_magnitude(scale * std::fabs(static_cast<double>(x[i + k])));
    }
    m = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(magnitude_out + i), m);
  // sign: +1 for x >= 0, else -1 (NaN included): the "not >=" mask or 1.
  const __m128i negative = _mm_castps_si128(_mm_cmpnge_ps(_mm_loadu_ps(x + i), _mm_setzero_ps()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sign_out + i), _mm_or_si128(negative, _mm_set1_epi32(1)));
  return _mm_max_epi32(largest, m);
}

// The band's largest magnitude from the lane maxima, after the scalar
// function has quantized the bins from i to end.
__attribute__((target("avx2"))) inline int32_t finish_band_avx2(__m128i largest, const float* x, int i, int end,
                                                                double scale, int32_t* magnitude_out,
                                                                int32_t* sign_out) {
  alignas(16) int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), largest);
  int32_t band_largest = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  for (; i < end; ++i) {
    const int32_t m = quantized_magnitude(scale * std::fabs(static_cast<double>(x[i])));
    magnitude_out[i] = m;
    sign_out[i] = x[i] >= 0.0f ? 1 : -1;
    band_largest = std::max(band_largest, m);
  }
  return band_largest;
}

// Four bins of quantized_magnitude, sign and the band's largest magnitude at
// once: the same estimate and tests; unsettled bins take the scalar function.
__attribute__((target("avx2"))) int32_t quantize_band_avx2(const float* x, int first, int end, double scale,
                                                           int32_t* magnitude_out, int32_t* sign_out) {
  const __m256d sign_bit = _mm256_set1_pd(-0.0);
  const __m256d s = _mm256_set1_pd(scale);
  const __m256d rounding = _mm256_set1_pd(ROUNDING);
  __m128i largest = _mm_setzero_si128();
  int i = first;
  for (; i + 4 <= end; i += 4) {
    const __m256d v = _mm256_mul_pd(s, _mm256_andnot_pd(sign_bit, _mm256_cvtps_pd(_mm_loadu_ps(x + i))));
    const __m256d root = _mm256_sqrt_pd(v);
    const __m256d estimate = _mm256_add_pd(_mm256_mul_pd(root, _mm256_sqrt_pd(root)), rounding);
    largest = settle_quantized_avx2(estimate, x, i, scale, magnitude_out, sign_out, largest);
  }
  return finish_band_avx2(largest, x, i, end, scale, magnitude_out, sign_out);
}

// Step 1 of encode_channel_spectrum for all 1024 bins, eight at a time: NaN
// to 0, the infinities to -+FLT_MAX (min and max keep every other value,
// signed zeros included), and the largest magnitude. Returns the bins done.
__attribute__((target("avx2"))) int finite_coefficients_avx2(const float* x, float* out, float* peak) {
  const __m256 largest_float = _mm256_set1_ps(FLT_MAX);
  const __m256 lowest_float = _mm256_set1_ps(-FLT_MAX);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 largest = _mm256_setzero_ps();
  for (int i = 0; i < BLOCK_LENGTH; i += 8) {
    __m256 v = _mm256_loadu_ps(x + i);
    v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));  // NaN -> +0
    v = _mm256_max_ps(_mm256_min_ps(v, largest_float), lowest_float);
    _mm256_storeu_ps(out + i, v);
    largest = _mm256_max_ps(largest, _mm256_andnot_ps(sign, v));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, largest);
  float result = 0.0f;
  for (float lane : lanes) result = std::max(result, lane);
  *peak = result;
  return BLOCK_LENGTH;
}

// quantize_band_avx2 from the estimates of |x|^0.75 the weighted magnitudes
// were formed from (see quantize_band_from_estimates).
__attribute__((target("avx2"))) int32_t quantize_band_estimated_avx2(const float* x, const double* estimates,
                                                                     int first, int end, double scale,
                                                                     double scale075, int32_t* magnitude_out,
                                                                     int32_t* sign_out) {
  const __m256d t = _mm256_set1_pd(scale075);
  const __m256d rounding = _mm256_set1_pd(ROUNDING);
  __m128i largest = _mm_setzero_si128();
  int i = first;
  for (; i + 4 <= end; i += 4) {
    const __m256d estimate = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(estimates + i), t), rounding);
    largest = settle_quantized_avx2(estimate, x, i, scale, magnitude_out, sign_out, largest);
  }
  if (i < end && end - first >= 4) {
    // The last four bins of the band again: those already done come out
    // the same, and the maximum does not change.
    i = end - 4;
    const __m256d estimate = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(estimates + i), t), rounding);
    largest = settle_quantized_avx2(estimate, x, i, scale, magnitude_out, sign_out, largest);
    i = end;
  }
  return finish_band_avx2(largest, x, i, end, scale, magnitude_out, sign_out);
}

#endif

// quantize_spectrum of one band of finite x (magnitudes and signs; returns
// the largest magnitude) given estimates[i] of |x[i]|^0.75 from
// pow075_estimate (within 3.5 * 2^-53). The magnitude's y = pow(v, 0.75) +
// 0.4054 with v = fl(2^(o/4) |x|) is estimated as fl(estimates[i] * t) +
// 0.4054, t = pow(2, 0.1875 o) (2^(o/4) to the 0.75): with both pow calls
// within 1 ulp and the roundings of v and of the product, the estimate of
// the power is within 11 * 2^-53 of pow's value of it, inside the same
// 2^-46 (y + 1) interval test as quantized_magnitude, whose exact path
// takes every unsettled bin.
int32_t quantize_band_from_estimates(const float* x, const double* estimates, int first, int end, double scale,
                                     double scale075, int32_t* magnitude_out, int32_t* sign_out) {
#if defined(__x86_64__)
  if (simd_kernels_enabled()) {
    return quantize_band_estimated_avx2(x, estimates, first, end, scale, scale075, magnitude_out, sign_out);
  }
#endif
  int32_t largest = 0;
  for (int i = first; i < end; ++i) {
    const double estimate = estimates[i] * scale075 + ROUNDING;
    const double margin = (estimate + 1.0) * 0x1p-46;
    const double lo = estimate - margin;
    const double hi = estimate + margin;
    int32_t m;
    if (lo >= MAX_MAGNITUDE + 1.0) {
      m = MAX_MAGNITUDE;
    } else if (hi < MAX_MAGNITUDE + 1.0 && lo > 0.0 && static_cast<int32_t>(lo) == static_cast<int32_t>(hi)) {
      m = static_cast<int32_t>(lo);
    } else {
      m = quantized_magnitude(scale * std::fabs(static_cast<double>(x[i])));
    }
    magnitude_out[i] = m;
    sign_out[i] = x[i] >= 0.0f ? 1 : -1;
    if (m > largest) largest = m;
  }
  return largest;
}

// Step 1 of quantize_spectrum for one band: magnitudes and signs; returns
// the largest magnitude.
int32_t quantize_band(const float* x, int first, int end, double scale, int32_t* magnitude_out,
                      int32_t* sign_out) {
#if defined(__x86_64__)
  if (simd_kernels_enabled()) return quantize_band_avx2(x, first, end, scale, magnitude_out, sign_out);
#endif
  int32_t largest = 0;
  for (int i = first; i < end; ++i) {
    const double v = scale * std::fabs(static_cast<double>(x[i]));
    const int32_t m = quantized_magnitude(v);
    magnitude_out[i] = m;
    sign_out[i] = x[i] >= 0.0f ? 1 : -1;
    if (m > largest) largest = m;
  }
  return largest;
}

// ---- Weighted magnitudes on demand ----
//
// For finite floats a < b, b is at least a (1 + 2^-24) (or a is 0), so b^0.75
// exceeds a^0.75 by far more than pow's error (under 1 ulp of double): pow
// keeps their order, and so do the products with a positive factor (or
// with 2^(o/4) before the power) and every rounding, the offset and the
// truncation, all non-decreasing. Hence a band's largest weighted magnitude
// is the weighted magnitude of its largest |x|, and its largest quantized
// magnitude the quantized magnitude of its largest |x|. The gain search then
// needs a band's weighted magnitudes only when it counts the band exactly,
// and the final quantization none for a band whose largest |x| quantizes
// to 0.

#if defined(__x86_64__)
// The largest |x| of bins first..end - 1 (finite x), eight at a time.
__attribute__((target("avx2"))) float magnitude_maximum_avx2(const float* x, int first, int end) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 largest = _mm256_setzero_ps();
  int i = first;
  for (; i + 8 <= end; i += 8) largest = _mm256_max_ps(largest, _mm256_andnot_ps(sign, _mm256_loadu_ps(x + i)));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, largest);
  float result = 0.0f;
  for (float lane : lanes) result = std::max(result, lane);
  for (; i < end; ++i) result = std::max(result, std::fabs(x[i]));
  return result;
}

// Magnitudes 0 and the signs of bins first..end - 1, eight at a time.
__attribute__((target("avx2"))) void zero_band_avx2(const float* x, int first, int end, int32_t* magnitude_out,
                                                    int32_t* sign_out) {
  int i = first;
  for (; i + 8 <= end; i += 8) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(magnitude_out + i), _mm256_setzero_si256());
    const __m256 negative = _mm256_cmp_ps(_mm256_loadu_ps(x + i), _mm256_setzero_ps(), _CMP_NGE_UQ);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sign_out + i),
                        _mm256_or_si256(_mm256_castps_si256(negative), _mm256_set1_epi32(1)));
  }
  for (; i < end; ++i) {
    magnitude_out[i] = 0;
    sign_out[i] = x[i] >= 0.0f ? 1 : -1;
  }
}
#endif

// Largest |x| of every band (x finite).
void band_magnitude_maxima(const float* x, const int first[BAND_COUNT + 1], float maxima[BAND_COUNT]) {
  for (int b = 0; b < BAND_COUNT; ++b) {
#if defined(__x86_64__)
    if (simd_kernels_enabled()) {
      maxima[b] = magnitude_maximum_avx2(x, first[b], first[b + 1]);
      continue;
    }
#endif
    float largest = 0.0f;
    for (int i = first[b]; i < first[b + 1]; ++i) largest = std::max(largest, std::fabs(x[i]));
    maxima[b] = largest;
  }
}

// A band whose magnitudes are all 0: those and the signs.
void zero_band(const float* x, int first, int end, int32_t* magnitude_out, int32_t* sign_out) {
#if defined(__x86_64__)
  if (simd_kernels_enabled()) {
    zero_band_avx2(x, first, end, magnitude_out, sign_out);
    return;
  }
#endif
  for (int i = first; i < end; ++i) {
    magnitude_out[i] = 0;
    sign_out[i] = x[i] >= 0.0f ? 1 : -1;
  }
}

void BandWeights::fill(int b, const int first[BAND_COUNT + 1]) {
#if defined(__x86_64__)
  if (simd_kernels_enabled()) {
    weighted_magnitudes_avx2(x, first[b], first[b + 1], factor[b], weighted, magnitude075);
    ready[b] = true;
    return;
  }
#endif
  for (int i = first[b]; i < first[b + 1]; ++i) {
    magnitude075[i] = pow075_estimate(std::fabs(static_cast<double>(x[i])));
    weighted[i] = weighted_magnitude(std::fabs(static_cast<double>(x[i])), factor[b]);
  }
  ready[b] = true;
}

}  // namespace

void quantize_spectrum(const float* x, const int32_t offsets[BAND_COUNT],
                       int32_t magnitude_out[BLOCK_LENGTH], int32_t sign_out[BLOCK_LENGTH],
                       int32_t codebook[BAND_COUNT]) {
  int first[BAND_COUNT + 1];
  band_layout(first);
  for (int b = 0; b < BAND_COUNT; ++b) {
    const int32_t largest =
        quantize_band(x, first[b], first[b + 1], quarter_power(offsets[b]), magnitude_out, sign_out);
    codebook[b] = codebook_for_magnitude(largest);
  }
}

void encode_channel_spectrum(BitWriter* writer, const float* x, int channel, ChannelCoding* record) {
  RateControl& rc = rate_control;

  int first[BAND_COUNT + 1];
  band_layout(first);

  // 1. Peak, over coefficients made finite.
  float peak = 0.0f;
  int start = 0;
#if defined(__x86_64__)
  if (simd_kernels_enabled()) start = finite_coefficients_avx2(x, coefficient, &peak);
#endif
  for (int i = start; i < BLOCK_LENGTH; ++i) {
    float v = x[i];
    if (std::isnan(v)) v = 0.0f;
    if (v > FLT_MAX) v = FLT_MAX;
    if (v < -FLT_MAX) v = -FLT_MAX;
    coefficient[i] = v;
    const float a = std::fabs(v);
    if (a > peak) peak = a;
  }

  // 2. Precisions and demand.
  int32_t precision[BAND_COUNT];
  const int bit_demand = compute_band_precision(channel, coefficient, precision);
  int maxp = 0;
  for (int b = 0; b < BAND_COUNT; ++b) {
    if (precision[b] > maxp) maxp = precision[b];
  }

  // 3. Demand statistics.
  rc.demand_total += bit_demand;
  rc.demand_count += 1;
  const int64_t average = rc.demand_total / rc.demand_count;

  // 4, 5. Lowest gain and budget.
  const int min_gain = compute_min_gain(peak, maxp);
  const int budget = compute_bit_budget(bit_demand, average, rc.reservoir);

  // 6. Gain search.
  int global_gain = min_gain;
  int bits = 0;
  float largest_magnitude[BAND_COUNT];
  BandWeights weights{coefficient, {}, {}};
  if (peak > 0.0f) {
    band_magnitude_maxima(coefficient, first, largest_magnitude);
    float maxima[BAND_COUNT];
    for (int b = 0; b < BAND_COUNT; ++b) weights.factor[b] = three_sixteenths_power(precision[b]);
    weighted_band_maxima(largest_magnitude, weights.factor, maxima);
    global_gain = search_gain(weighted, maxima, first, precision, min_gain, budget, &bits, &weights);
  }

  // 7. Reservoir, with the count of the last evaluation.
  rc.reservoir += BITS_PER_CHANNEL_BLOCK - bits;

  // scalefactor[0] must fit its 8-bit field: the gain moves just enough,
  // before the quantization, so the decoder sees what was quantized.
  if (global_gain - precision[0] < GAIN_MIN) global_gain = GAIN_MIN + precision[0];
  if (global_gain - precision[0] > GAIN_MAX) global_gain = GAIN_MAX + precision[0];

  // 8. Quantization and scalefactors.
  int32_t offsets[BAND_COUNT];
  int32_t scalefactor[BAND_COUNT];
  int32_t codebook[BAND_COUNT];
  for (int b = 0; b < BAND_COUNT; ++b) {
    offsets[b] = precision[b] - global_gain;
    scalefactor[b] = global_gain - precision[b];
  }
  if (peak > 0.0f) {
    for (int b = 0; b < BAND_COUNT; ++b) {
      const double scale = quarter_power(offsets[b]);
      int32_t largest = 0;
      if (quantizes_to_zero(scale * static_cast<double>(largest_magnitude[b]))) {
        zero_band(coefficient, first[b], first[b + 1], magnitude, sign);
      } else if (weights.ready[b]) {
        largest = quantize_band_from_estimates(coefficient, magnitude075, first[b], first[b + 1], scale,
                                               three_sixteenths_power(offsets[b]), magnitude, sign);
      } else {
        largest = quantize_band(coefficient, first[b], first[b + 1], scale, magnitude, sign);
      }
      codebook[b] = codebook_for_magnitude(largest);
    }
  } else {
    quantize_spectrum(coefficient, offsets, magnitude, sign, codebook);
  }

  // 9. Side information, then the values of every coded band.
  encode_side_info(writer, scalefactor, codebook);
  for (int b = 0; b < BAND_COUNT; ++b) {
    if (codebook[b] >= 1) {
      encode_band_values(writer, codebook[b], magnitude + first[b], sign + first[b],
                         first[b + 1] - first[b]);
    }
  }
  if (record) {
    std::copy(scalefactor, scalefactor + BAND_COUNT, record->scalefactor);
    std::copy(codebook, codebook + BAND_COUNT, record->codebook);
    std::copy(magnitude, magnitude + BLOCK_LENGTH, record->magnitude);
    std::copy(sign, sign + BLOCK_LENGTH, record->sign);
  }
}
