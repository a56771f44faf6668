// Psychoacoustic model: Hann window and 2048-point FFT per channel, band
// energies spread with a fixed two-slope function, tonality from spectral
// flatness, normalisation by the spreading gain and the quiet floor.
// The single-precision sums are rounded to float after every addition so
// that the thresholds come out bit for bit the same on every platform.
#include "encoder/psy_model.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/band_table.h"
#include "common/cpu_features.h"
#include "common/settle.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

PsyState psy_lr[MAX_CHANNELS];
PsyState psy_ms[MAX_CHANNELS];
float hann_window[FRAME_LENGTH];
MdctPlan model_plan;

namespace {

constexpr int MAX_BAND_DISTANCE = BAND_COUNT - 1;
constexpr int WEIGHT_COUNT = 2 * MAX_BAND_DISTANCE + 1;
constexpr float HANN_STEP = 0.0030679617f;  // 2 pi / 2048 in single precision

// spreading_weight(d) at index d + 24 (the same values as evaluating it on
// every use, at 49 evaluations per process), and the spreading gain of each
// target band; both built by psy_init.
float weight_table[WEIGHT_COUNT];
double norm_sum_table[BAND_COUNT];
// Largest band distance with a nonzero weight (3).
int spread_reach = MAX_BAND_DISTANCE;
// A band whose spread energy lies below floor_limit[b] has the quiet
// threshold as its threshold whatever its tonality.
//
// The offset is increasing in the tonality a (its tonal end lies above its
// noise end in every band), so the threshold is largest for the smallest a.
// a = flatness * (-1/60) is at most 1 and at least -0.0003: by the
// inequality of the means the exact log sum over n <= 297 bins is at most
// n ln(mean power); the float log sum (partial sums below 104 n in
// magnitude, n roundings) lies within n^2 104 2^-23 of it, the float power
// sum is at least (1 - 2^-15) times the exact one, so G / A < 1.004 and the
// flatness stays below 0.018 dB. (A zero or silent band gives a = 1; NaN
// and infinite powers make the spread energy NaN or infinite, which fails
// the test.) With a >= -1/64, the gain pow(10, offset_db * -0.1f) stays
// below G = 10^(-0.1f offset(-1/64)) (1 + 2^-40) (the offset's and pow's
// errors are far smaller). The stored threshold, fl(fl(spread gain) /
// norm), is then at most spread G / norm (1 + 2^-22); with spread below
// quiet norm / G (1 - 2^-20) it is below quiet, and the floor gives quiet.
double floor_limit[BAND_COUNT];
// First bin of each band, and one past the last bin at index BAND_COUNT.
int band_start[BAND_COUNT + 1];

float weight_of(int d) { return weight_table[d + MAX_BAND_DISTANCE]; }

// 10 log10(geometric mean / arithmetic mean) of a band of n bins from its
// float sums of powers and of natural logarithms.
double flatness_from_sums(float power_sum, float log_sum, int n) {
  const double arithmetic = static_cast<double>(power_sum) / n;
  // A zero bin makes log_sum -inf and the geometric mean 0.
  const double geometric = std::exp(static_cast<double>(log_sum) / n);
  return 10.0 * std::log10(geometric / arithmetic);
}

// ---- Sums of logarithms without a log call where the float is settled ----
//
// Each step of a band's log sum is float(double(sum) + log(p)) for a float
// power p. The estimate below (exponent times ln 2 plus an odd series in
// f = (m - 1)/(m + 1), |f| <= 0.1716, through f^15) lies within 2^-44 of
// ln(p) for every positive normal float p, so within 2^-43 of glibc's log
// (within 1 ulp, 2^-45.3 at most for |ln p| <= 104). The double sum from
// the estimate is then within 2^-43 + 2^-52 |sum| of the one from log;
// where an interval of 2^-40 + 2^-50 |sum| around it rounds to one float,
// the step from log rounds to it too. Elsewhere, and for zero, subnormal,
// infinite or NaN powers (whose estimate is NaN), log is called.

constexpr double LN2 = 0.6931471805599453;
constexpr double SQRT2 = 1.4142135623730951;

// Coefficients 2 / (2k + 1) of the series of ln((1 + f) / (1 - f)).
constexpr double SERIES[8] = {2.0, 2.0 / 3, 2.0 / 5, 2.0 / 7, 2.0 / 9, 2.0 / 11, 2.0 / 13, 2.0 / 15};

inline double log_estimate(float p) {
  uint32_t bits;
  std::memcpy(&bits, &p, sizeof bits);
  const uint32_t exponent_bits = bits >> 23;  // sign bit included: negative values are out
  if (exponent_bits == 0 || exponent_bits >= 255) return std::numeric_limits<double>::quiet_NaN();
  int e = static_cast<int>(exponent_bits) - 127;
  const uint32_t mantissa_bits = (bits & 0x7FFFFFu) | 0x3F800000u;
  float mantissa;
  std::memcpy(&mantissa, &mantissa_bits, sizeof mantissa);
  double m = mantissa;  // 1 <= m < 2
  if (m > SQRT2) {
    m *= 0.5;
    e += 1;
  }
  const double f = (m - 1.0) / (m + 1.0);
  const double z = f * f;
  double series = SERIES[7];
  for (int k = 6; k >= 0; --k) series = series * z + SERIES[k];
  return static_cast<double>(e) * LN2 + f * series;
}

// Estimates of bins first..end - 1, a multiple of four apart.
void log_estimates_portable(const float* power, int first, int end, double* out) {
  for (int k = first; k < end; ++k) out[k] = log_estimate(power[k]);
}

#if defined(__x86_64__)
// log_estimate of four powers at a time (the same steps).
__attribute__((target("avx2"))) void log_estimates_avx2(const float* power, int first, int end, double* out) {
  const __m128i mantissa_mask = _mm_set1_epi32(0x7FFFFF);
  const __m128i one_bits = _mm_set1_epi32(0x3F800000);
  const __m128i bias = _mm_set1_epi32(127);
  const __m256d sqrt2 = _mm256_set1_pd(SQRT2);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d ln2 = _mm256_set1_pd(LN2);
  const __m256d nan = _mm256_set1_pd(std::numeric_limits<double>::quiet_NaN());
  for (int k = first; k < end; k += 4) {
    const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(power + k));
    const __m128i exponent_bits = _mm_srli_epi32(bits, 23);  // sign bit included
    // Valid: 1 <= exponent_bits <= 254 (positive normal floats).
    const __m128i valid = _mm_andnot_si128(_mm_cmpeq_epi32(exponent_bits, _mm_setzero_si128()),
                                           _mm_cmplt_epi32(exponent_bits, _mm_set1_epi32(255)));
    const __m256d valid_d = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(valid));
    __m256d e = _mm256_cvtepi32_pd(_mm_sub_epi32(exponent_bits, bias));
    __m256d m = _mm256_cvtps_pd(_mm_castsi128_ps(_mm_or_si128(_mm_and_si128(bits, mantissa_mask), one_bits)));
    const __m256d high = _mm256_cmp_pd(m, sqrt2, _CMP_GT_OQ);
    m = _mm256_blendv_pd(m, _mm256_mul_pd(m, half), high);
    e = _mm256_add_pd(e, _mm256_and_pd(high, one));
    const __m256d f = _mm256_div_pd(_mm256_sub_pd(m, one), _mm256_add_pd(m, one));
    const __m256d z = _mm256_mul_pd(f, f);
    __m256d series = _mm256_set1_pd(SERIES[7]);
    for (int i = 6; i >= 0; --i) series = _mm256_add_pd(_mm256_mul_pd(series, z), _mm256_set1_pd(SERIES[i]));
    const __m256d result = _mm256_add_pd(_mm256_mul_pd(e, ln2), _mm256_mul_pd(f, series));
    _mm256_storeu_pd(out + k, _mm256_blendv_pd(nan, result, valid_d));
  }
}
#endif

void estimate_logs(const float* power, int first, int end, double* out) {
#if defined(__x86_64__)
  if (simd_kernels_enabled()) {
    log_estimates_avx2(power, first, end, out);
    return;
  }
#endif
  log_estimates_portable(power, first, end, out);
}

// float(double(sum) + log(p)) given the estimate of log(p).
inline float add_log(float sum, double estimate, float p) {
  const double s = static_cast<double>(sum) + estimate;
  const double margin = 0x1p-40 + std::fabs(s) * 0x1p-50;
  const float lo = static_cast<float>(s - margin);
  const float hi = static_cast<float>(s + margin);
  if (std::memcmp(&lo, &hi, sizeof lo) == 0 && lo == lo) return static_cast<float>(s);
  return static_cast<float>(static_cast<double>(sum) + std::log(static_cast<double>(p)));
}

// True when float(s) is the step's value whichever of log's value and the
// estimate produced s: the interval of add_log rounds to one float.
inline bool step_settled(double s) {
  const double margin = 0x1p-40 + std::fabs(s) * 0x1p-50;
  const float lo = static_cast<float>(s - margin);
  const float hi = static_cast<float>(s + margin);
  return std::memcmp(&lo, &hi, sizeof lo) == 0 && lo == lo;
}

// Number of unsettled steps among sums[first..end).
int unsettled_steps_portable(const double* sums, int first, int end) {
  int count = 0;
  for (int k = first; k < end; ++k) count += step_settled(sums[k]) ? 0 : 1;
  return count;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) int unsettled_steps_avx2(const double* sums, int first, int end) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d absolute_margin = _mm256_set1_pd(0x1p-40);
  const __m256d relative_margin = _mm256_set1_pd(0x1p-50);
  int count = 0;
  int k = first;
  for (; k + 4 <= end; k += 4) {
    const __m256d s = _mm256_loadu_pd(sums + k);
    const __m256d margin = _mm256_add_pd(absolute_margin, _mm256_mul_pd(_mm256_andnot_pd(sign, s), relative_margin));
    int settled;
    settle4(s, margin, &settled);
    count += 4 - __builtin_popcount(static_cast<unsigned>(settled));
  }
  return count + unsettled_steps_portable(sums, k, end);
}
#endif

int unsettled_steps(const double* sums, int first, int end) {
#if defined(__x86_64__)
  if (simd_kernels_enabled()) return unsettled_steps_avx2(sums, first, end);
#endif
  return unsettled_steps_portable(sums, first, end);
}

// power[k] = float(re^2 + im^2) in double, k < 1024.
void powers_portable(const float* spectrum, float* power) {
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    const double re = spectrum[2 * k];
    const double im = spectrum[2 * k + 1];
    power[k] = static_cast<float>(re * re + im * im);
  }
}

#if defined(__x86_64__)
// Powers of bins k..k+3 from their interleaved re, im: the horizontal
// addition adds re^2 and im^2 of each bin (the same sum: addition commutes).
__attribute__((target("avx2"))) inline __m128 four_powers(const float* spectrum) {
  const __m256 v = _mm256_loadu_ps(spectrum);
  const __m256d low = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
  const __m256d high = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
  // Sums of bins k, k + 2, k + 1, k + 3, put back in order.
  const __m256d sums = _mm256_hadd_pd(_mm256_mul_pd(low, low), _mm256_mul_pd(high, high));
  return _mm256_cvtpd_ps(_mm256_permute4x64_pd(sums, _MM_SHUFFLE(3, 1, 2, 0)));
}

__attribute__((target("avx2"))) void powers_avx2(const float* spectrum, float* power) {
  for (int k = 0; k < BLOCK_LENGTH; k += 4) _mm_storeu_ps(power + k, four_powers(spectrum + 2 * k));
}
#endif

void powers(const float* spectrum, float* power) {
#if defined(__x86_64__)
  if (simd_kernels_enabled()) {
    powers_avx2(spectrum, power);
    return;
  }
#endif
  powers_portable(spectrum, power);
}

// Energy sums: the bands split into five runs of whole bands (bins
// 0..297, 298..436, 437..550, 551..726, 727..1023; the last is band 24
// alone) whose sums are independent chains, stepped side by side so that
// one chain's latency hides another's.
constexpr int RUNS = 5;
constexpr int RUN_FIRST_BAND[RUNS + 1] = {0, 20, 22, 23, 24, BAND_COUNT};

struct EnergyChain {
  int band;      // band being summed
  int end;       // one past its last bin
  float energy;  // running sum of power (float additions)
};

// The float sum of power over each band, bins in increasing order. Rounding
// the exact double sum of two floats to float is the float addition (double
// carries more than twice float's precision, so the double rounding is
// innocuous).
void band_energies(const float* power, float energy[BAND_COUNT]) {
  EnergyChain chains[RUNS];
  int run_start[RUNS];
  int run_length[RUNS];
  int longest = 0;
  for (int c = 0; c < RUNS; ++c) {
    run_start[c] = band_start[RUN_FIRST_BAND[c]];
    run_length[c] = band_start[RUN_FIRST_BAND[c + 1]] - run_start[c];
    longest = std::max(longest, run_length[c]);
    chains[c] = EnergyChain{RUN_FIRST_BAND[c], band_start[RUN_FIRST_BAND[c] + 1], 0.0f};
  }
  for (int t = 0; t < longest; ++t) {
    for (int c = 0; c < RUNS; ++c) {
      if (t >= run_length[c]) continue;
      EnergyChain& chain = chains[c];
      const int k = run_start[c] + t;
      chain.energy = chain.energy + power[k];
      if (k + 1 == chain.end) {
        energy[chain.band] = chain.energy;
        chain.band += 1;
        chain.end = band_start[std::min(chain.band + 1, BAND_COUNT)];
        chain.energy = 0.0f;
      }
    }
  }
}

// Log sums: up to LOG_CHAINS bands are summed side by side; each chain
// takes the next wanted band, the widest first, when it finishes one.
constexpr int LOG_CHAINS = 5;

struct LogChain {
  int band;       // band being summed, -1 when idle
  int k;          // next bin
  int end;        // one past the band's last bin
  float log_sum;  // running sum of logarithms
};

// log_sum[b] for every band with wanted[b]: the float sum over its bins in
// increasing order of ln(power[k]), each addition of the form
// float(double(sum) + ln p). The steps run on the estimates, keeping each
// step's double sum; the steps are checked afterwards (four at a time), and
// a band with an unsettled step is summed again step by step with add_log,
// which calls log where needed. Other bands' log_sum is not written.
void band_log_sums(const float* power, const bool wanted[BAND_COUNT], float log_sum[BAND_COUNT]) {
  double log_estimates[BLOCK_LENGTH];
  double sums[BLOCK_LENGTH];
  // Estimates over the wanted bins, in runs of adjacent wanted bands widened
  // to whole groups of four (inside the 1024 bins).
  for (int b = 0; b < BAND_COUNT;) {
    if (!wanted[b]) {
      ++b;
      continue;
    }
    int e = b;
    while (e < BAND_COUNT && wanted[e]) ++e;
    estimate_logs(power, band_start[b] & ~3, (band_start[e] + 3) & ~3, log_estimates);
    b = e;
  }
  int next = BAND_COUNT - 1;  // the widest bands are the highest
  auto take = [&](LogChain& chain) {
    while (next >= 0 && !wanted[next]) --next;
    if (next < 0) {
      chain.band = -1;
      return;
    }
    chain = LogChain{next, band_start[next], band_start[next + 1], 0.0f};
    --next;
  };
  LogChain chains[LOG_CHAINS];
  int active = 0;
  for (LogChain& chain : chains) {
    take(chain);
    if (chain.band >= 0) ++active;
  }
  while (active > 0) {
    for (LogChain& chain : chains) {
      if (chain.band < 0) continue;
      const int k = chain.k;
      const double s = static_cast<double>(chain.log_sum) + log_estimates[k];
      sums[k] = s;
      chain.log_sum = static_cast<float>(s);
      chain.k = k + 1;
      if (chain.k == chain.end) {
        log_sum[chain.band] = chain.log_sum;
        take(chain);
        if (chain.band < 0) --active;
      }
    }
  }
  for (int b = 0; b < BAND_COUNT; ++b) {
    if (!wanted[b] || unsettled_steps(sums, band_start[b], band_start[b + 1]) == 0) continue;
    float sum = 0.0f;
    for (int k = band_start[b]; k < band_start[b + 1]; ++k) sum = add_log(sum, log_estimates[k], power[k]);
    log_sum[b] = sum;
  }
}

// True when the model plan's permutation is the 11-bit reversal, whose
// structure the vector copy uses; checked by psy_init.
bool plain_bit_reversal = false;

constexpr int REVERSAL_BITS = 11;  // 2048 = 2^11

// spectrum[2n] = frame[reverse[n]], spectrum[2n + 1] = 0, n < 2048.
void bit_reversed_frame(const int32_t* reverse, const float* frame, float* spectrum) {
  for (int n = 0; n < FRAME_LENGTH; ++n) {
    spectrum[2 * n] = frame[reverse[n]];
    spectrum[2 * n + 1] = 0.0f;
  }
}

#if defined(__x86_64__)
// The same copy for the 11-bit reversal. With n = 8m + t, the reversal of
// n is rev3(t) 256 + rev8(m): the eight outputs of one m are column rev8(m)
// of the eight rows of 256 frame values, taken in the row order rev3(t).
// Eight adjacent columns 8a + u (u = 0..7), loaded as one vector per row
// and transposed, give the outputs of m = rev3(u) 32 + rev5(a).
__attribute__((target("avx2"))) void bit_reversed_frame_avx2(const float* frame, float* spectrum) {
  constexpr int ROW = FRAME_LENGTH / 8;
  constexpr int ROW_ORDER[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // rev3(t)
  const __m256 zero = _mm256_setzero_ps();
  for (int a = 0; a < ROW / 8; ++a) {
    __m256 r[8];
    for (int t = 0; t < 8; ++t) r[t] = _mm256_loadu_ps(frame + ROW_ORDER[t] * ROW + 8 * a);
    // 8 x 8 transpose: c[u] holds column 8a + u, row by row.
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
    const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
    const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
    const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
    const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    __m256 c[8];
    c[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    c[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    c[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    c[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    c[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    c[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    c[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    c[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
    int a_reversed = 0;  // rev5(a)
    for (int bit = 0; bit < 5; ++bit) a_reversed |= ((a >> bit) & 1) << (4 - bit);
    for (int u = 0; u < 8; ++u) {
      const int m = ROW_ORDER[u] * 32 + a_reversed;
      const __m256 low = _mm256_unpacklo_ps(c[u], zero);
      const __m256 high = _mm256_unpackhi_ps(c[u], zero);
      _mm256_storeu_ps(spectrum + 16 * m, _mm256_permute2f128_ps(low, high, 0x20));
      _mm256_storeu_ps(spectrum + 16 * m + 8, _mm256_permute2f128_ps(low, high, 0x31));
    }
  }
}
#endif

#if defined(__x86_64__)
// The spreading sums of all targets when every band energy is finite, four
// targets at a time (one lane each), their maskers j ascending. Energies are
// sums of powers, +0 or above; a finite energy times a zero weight is +0,
// and adding +0 leaves a sum of +0 or above unchanged, so only maskers
// within spread_reach of the target are added (those beyond the band range
// as +0 from zero-padded energies). Each sum is a float after every
// addition, as in the full loop. Returns false, computing nothing, when an
// energy is infinite or NaN.
__attribute__((target("avx2"))) bool spread_near_avx2(const float* energy, float sums[BAND_COUNT]) {
  constexpr int PAD = MAX_BAND_DISTANCE;
  alignas(32) float padded[PAD + BAND_COUNT + PAD + 4] = {};
  for (int j = 0; j < BAND_COUNT; ++j) {
    if (!std::isfinite(energy[j])) return false;
    padded[PAD + j] = energy[j];
  }
  alignas(32) float out[BAND_COUNT + 3];
  for (int i = 0; i < BAND_COUNT; i += 4) {
    __m256d sum = _mm256_setzero_pd();
    for (int d = spread_reach; d >= -spread_reach; --d) {  // masker j = i - d, ascending
      const __m256d e = _mm256_cvtps_pd(_mm_loadu_ps(padded + PAD + i - d));
      const __m256d term = _mm256_mul_pd(_mm256_set1_pd(static_cast<double>(weight_of(d))), e);
      sum = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(sum, term)));
    }
    _mm_storeu_ps(out + i, _mm256_cvtpd_ps(sum));
  }
  for (int i = 0; i < BAND_COUNT; ++i) sums[i] = out[i];
  return true;
}
#endif

// Spreading, over every masker band in increasing order: spread_energy
// from band_energy. The 25 target sums advance together, one masker at a
// time (each sum still adds its terms with j ascending), so that their
// chains overlap. Also marks the bands whose spread energy may lift the
// threshold above the quiet floor, which need their tonality (see
// floor_limit); the others are floored.
void spread_energies(PsyState* state, bool tonal_needed[BAND_COUNT]) {
  float sums[BAND_COUNT] = {};
  bool done = false;
#if defined(__x86_64__)
  if (simd_kernels_enabled()) done = spread_near_avx2(state->band_energy, sums);
#endif
  if (!done) {
    for (int j = 0; j < BAND_COUNT; ++j) {
      const double energy = static_cast<double>(state->band_energy[j]);
      const float* weights = weight_table + MAX_BAND_DISTANCE - j;  // weights[i] = weight_of(i - j)
      for (int i = 0; i < BAND_COUNT; ++i) {
        const double term = static_cast<double>(weights[i]) * energy;
        sums[i] = static_cast<float>(static_cast<double>(sums[i]) + term);
      }
    }
  }
  for (int i = 0; i < BAND_COUNT; ++i) state->spread_energy[i] = sums[i];
  for (int b = 0; b < BAND_COUNT; ++b) tonal_needed[b] = !(static_cast<double>(sums[b]) < floor_limit[b]);
}

// ---- float(spread * pow(10, y)) without a pow call where it is settled ----
//
// The estimate of 10^y = 2^z, z = y log2(10), is 2^(k/64) 2^r with k the
// integer nearest to 64 z, |r| <= 1/128, 2^(j/64) from a table (exp2,
// within 1 ulp) and 2^r = e^t, t = r ln 2, by its series through t^5 (the
// rest is below 2^-54 for |t| < 0.0055). For |y| <= 8 the rounding of z
// (|z| < 27) moves the result by at most 2^-47.8 relative, the table, the
// series and the product by at most 2^-50.4 together; r itself is exact
// (Sterbenz). With pow within 1 ulp the estimate lies within 2^-47.5 of
// pow's value, and spread times either within 2^-47.4 of the other. Where
// the interval of 2^-45 around spread times the estimate rounds to one
// float (bit for bit, not NaN), so does spread times pow's value;
// elsewhere, and for |y| > 8 or NaN, pow is called.
constexpr double LOG2_10 = 3.321928094887362;
double exp2_64ths[64];  // 2^(j/64), built by psy_init

inline double pow10_estimate(double y) {
  const double z = y * LOG2_10;
  const double scaled = z * 64.0;
  const int k = static_cast<int>(scaled + (scaled >= 0.0 ? 0.5 : -0.5));
  const double r = z - static_cast<double>(k) * (1.0 / 64);
  const double t = r * LN2;
  const double series =
      1.0 + t * (1.0 + t * (1.0 / 2 + t * (1.0 / 6 + t * (1.0 / 24 + t * (1.0 / 120)))));
  const int e = k >= 0 ? k / 64 : -((-k + 63) / 64);  // floor(k / 64)
  const uint64_t scale_bits = static_cast<uint64_t>(1023 + e) << 52;
  double scale;
  std::memcpy(&scale, &scale_bits, sizeof scale);
  return exp2_64ths[k - 64 * e] * series * scale;
}

// float(spread * pow(10, y)), the threshold before its normalisation.
inline float masked_threshold(double spread, double y) {
  if (std::fabs(y) <= 8.0) {
    const double p = spread * pow10_estimate(y);
    const float lo = static_cast<float>(p * (1.0 - 0x1p-45));
    const float hi = static_cast<float>(p * (1.0 + 0x1p-45));
    if (std::memcmp(&lo, &hi, sizeof lo) == 0 && lo == lo) return lo;
  }
  return static_cast<float>(spread * std::pow(10.0, y));
}

// Masking offset interpolated between tonal and noise-like maskers, then
// normalisation by the spreading gain and the quiet floor; log_sums is read
// for the bands that need their tonality only.
void band_thresholds(PsyState* state, const bool tonal_needed[BAND_COUNT], const float log_sums[BAND_COUNT]) {
  for (int b = 0; b < BAND_COUNT; ++b) {
    if (!tonal_needed[b]) {
      state->threshold[b] = quiet_threshold(b);
      continue;
    }
    const double flatness =
        flatness_from_sums(state->band_energy[b], log_sums[b], band_start[b + 1] - band_start[b]);
    const double alpha = psy_tonality(flatness);
    const double offset_db = alpha * (19.5 + 0.6923076923076923 * b) +
                             (1.0 - alpha) * (6.559999942779541 - 0.11769230769230771 * b);
    const float threshold =
        masked_threshold(static_cast<double>(state->spread_energy[b]), offset_db * static_cast<double>(-0.1f));
    const float normalised = static_cast<float>(static_cast<double>(threshold) / norm_sum_table[b]);
    state->threshold[b] = std::max(normalised, quiet_threshold(b));
  }
}

// ---- Four states at once ----
//
// The sums of four states (the two channels of a pair and their mid and
// side) have the same bands, so one vector lane per state runs each chain:
// the same float additions and the same log steps, lane by lane.
constexpr int QUAD = 4;

// band_energies of the four states: the same runs side by side, cut into
// segments in which no run crosses the end of a band, so that each segment
// is a plain loop adding one bin to every run's sum. A run that has ended
// adds zeros to a sum that is not stored again.
struct EnergySegment {
  int length;
  int start[RUNS];          // first bin of each run in the segment, -1 when it has ended
  int finished_band[RUNS];  // band whose sum is complete at the segment's end, or -1
};
EnergySegment energy_segments[BAND_COUNT + RUNS];
int energy_segment_count = 0;

void build_energy_segments() {
  int position[RUNS];
  int end[RUNS];
  int band[RUNS];
  for (int c = 0; c < RUNS; ++c) {
    position[c] = band_start[RUN_FIRST_BAND[c]];
    end[c] = band_start[RUN_FIRST_BAND[c + 1]];
    band[c] = RUN_FIRST_BAND[c];
  }
  energy_segment_count = 0;
  for (;;) {
    int length = BLOCK_LENGTH + 1;
    for (int c = 0; c < RUNS; ++c) {
      if (position[c] < end[c]) length = std::min(length, band_start[band[c] + 1] - position[c]);
    }
    if (length > BLOCK_LENGTH) break;  // every run has ended
    EnergySegment& segment = energy_segments[energy_segment_count++];
    segment.length = length;
    for (int c = 0; c < RUNS; ++c) {
      segment.start[c] = -1;
      segment.finished_band[c] = -1;
      if (position[c] >= end[c]) continue;
      segment.start[c] = position[c];
      position[c] += length;
      if (position[c] == band_start[band[c] + 1]) {
        segment.finished_band[c] = band[c];
        band[c] += 1;
      }
    }
  }
}

#if defined(__x86_64__)
// Bin k of state q at [QUAD k + q]: powers, log estimates and the log
// steps' double sums.
alignas(32) float quad_power[QUAD * BLOCK_LENGTH];
alignas(32) double quad_logs[QUAD * BLOCK_LENGTH];
alignas(32) double quad_sums[QUAD * BLOCK_LENGTH];
alignas(16) float quad_zeros[QUAD * BLOCK_LENGTH];  // read by runs that have ended

// powers of the four states, into their power arrays and, interleaved,
// into quad_power.
__attribute__((target("avx2"))) void powers_quad(PsyState* const states[QUAD]) {
  for (int k = 0; k < BLOCK_LENGTH; k += 4) {
    __m128 r0 = four_powers(states[0]->spectrum + 2 * k);
    __m128 r1 = four_powers(states[1]->spectrum + 2 * k);
    __m128 r2 = four_powers(states[2]->spectrum + 2 * k);
    __m128 r3 = four_powers(states[3]->spectrum + 2 * k);
    _mm_storeu_ps(states[0]->power + k, r0);
    _mm_storeu_ps(states[1]->power + k, r1);
    _mm_storeu_ps(states[2]->power + k, r2);
    _mm_storeu_ps(states[3]->power + k, r3);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_store_ps(quad_power + QUAD * k, r0);
    _mm_store_ps(quad_power + QUAD * (k + 1), r1);
    _mm_store_ps(quad_power + QUAD * (k + 2), r2);
    _mm_store_ps(quad_power + QUAD * (k + 3), r3);
  }
}

__attribute__((target("avx2"))) void band_energies_quad(PsyState* const states[QUAD]) {
  static_assert(RUNS == 5, "one sum per run below");
  __m128 sums[RUNS] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
  for (int n = 0; n < energy_segment_count; ++n) {
    const EnergySegment& segment = energy_segments[n];
    const float* bins[RUNS];
    for (int c = 0; c < RUNS; ++c) bins[c] = segment.start[c] >= 0 ? quad_power + QUAD * segment.start[c] : quad_zeros;
    __m128 s0 = sums[0], s1 = sums[1], s2 = sums[2], s3 = sums[3], s4 = sums[4];
    for (int t = 0; t < QUAD * segment.length; t += QUAD) {
      s0 = _mm_add_ps(s0, _mm_load_ps(bins[0] + t));
      s1 = _mm_add_ps(s1, _mm_load_ps(bins[1] + t));
      s2 = _mm_add_ps(s2, _mm_load_ps(bins[2] + t));
      s3 = _mm_add_ps(s3, _mm_load_ps(bins[3] + t));
      s4 = _mm_add_ps(s4, _mm_load_ps(bins[4] + t));
    }
    sums[0] = s0, sums[1] = s1, sums[2] = s2, sums[3] = s3, sums[4] = s4;
    for (int c = 0; c < RUNS; ++c) {
      if (segment.finished_band[c] < 0) continue;
      alignas(16) float lanes[QUAD];
      _mm_store_ps(lanes, sums[c]);
      for (int q = 0; q < QUAD; ++q) states[q]->band_energy[segment.finished_band[c]] = lanes[q];
      sums[c] = _mm_setzero_ps();
    }
  }
}
// band_log_sums of the four states: every band that one of them needs is
// summed in all four lanes (the other lanes' sums are not used), then
// checked lane by lane; a lane with an unsettled step is summed again with
// add_log as in band_log_sums.
__attribute__((target("avx2"))) void band_log_sums_quad(PsyState* const states[QUAD],
                                                        const bool wanted[QUAD][BAND_COUNT],
                                                        float log_sum[QUAD][BAND_COUNT]) {
  bool any[BAND_COUNT];
  for (int b = 0; b < BAND_COUNT; ++b) any[b] = wanted[0][b] || wanted[1][b] || wanted[2][b] || wanted[3][b];
  for (int b = 0; b < BAND_COUNT;) {
    if (!any[b]) {
      ++b;
      continue;
    }
    int e = b;
    while (e < BAND_COUNT && any[e]) ++e;
    log_estimates_avx2(quad_power, QUAD * band_start[b], QUAD * band_start[e], quad_logs);
    b = e;
  }
  struct Chain {
    int band;  // -1 when idle
    int k;
    int end;
    __m128 log_sum;
  };
  int next = BAND_COUNT - 1;  // the widest bands are the highest
  auto take = [&](Chain& chain) {
    while (next >= 0 && !any[next]) --next;
    chain.band = next;
    if (next < 0) return;
    chain.k = band_start[next];
    chain.end = band_start[next + 1];
    chain.log_sum = _mm_setzero_ps();
    --next;
  };
  Chain chains[LOG_CHAINS];
  int active = 0;
  for (Chain& chain : chains) {
    take(chain);
    if (chain.band >= 0) ++active;
  }
  while (active > 0) {
    for (Chain& chain : chains) {
      if (chain.band < 0) continue;
      const int k = chain.k;
      const __m256d sum = _mm256_add_pd(_mm256_cvtps_pd(chain.log_sum), _mm256_load_pd(quad_logs + QUAD * k));
      _mm256_store_pd(quad_sums + QUAD * k, sum);
      chain.log_sum = _mm256_cvtpd_ps(sum);
      chain.k = k + 1;
      if (chain.k == chain.end) {
        alignas(16) float lanes[QUAD];
        _mm_store_ps(lanes, chain.log_sum);
        for (int q = 0; q < QUAD; ++q) log_sum[q][chain.band] = lanes[q];
        take(chain);
        if (chain.band < 0) --active;
      }
    }
  }
  // The settled test of step_settled, one bin of the four lanes at a time.
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d absolute_margin = _mm256_set1_pd(0x1p-40);
  const __m256d relative_margin = _mm256_set1_pd(0x1p-50);
  for (int b = 0; b < BAND_COUNT; ++b) {
    if (!any[b]) continue;
    int settled_lanes = (1 << QUAD) - 1;
    for (int k = band_start[b]; k < band_start[b + 1]; ++k) {
      const __m256d sum = _mm256_load_pd(quad_sums + QUAD * k);
      const __m256d margin = _mm256_add_pd(absolute_margin, _mm256_mul_pd(_mm256_andnot_pd(sign, sum), relative_margin));
      int settled;
      settle4(sum, margin, &settled);
      settled_lanes &= settled;
    }
    for (int q = 0; q < QUAD; ++q) {
      if (!wanted[q][b] || (settled_lanes & (1 << q))) continue;
      float sum = 0.0f;
      for (int k = band_start[b]; k < band_start[b + 1]; ++k) {
        sum = add_log(sum, quad_logs[QUAD * k + q], states[q]->power[k]);
      }
      log_sum[q][b] = sum;
    }
  }
}
#endif

}  // namespace

float spreading_weight(int d) {
  const double tx = d >= 0 ? 3.0 * d : 1.5 * d;
  const double u = tx - 0.5;
  const double x = std::min(u * u - 2.0 * u, 0.0);
  const double w = tx + static_cast<double>(0.474f);
  const double y =
      static_cast<double>(15.811389f) + 7.5 * w - 17.5 * std::sqrt(1.0 + w * w);
  if (y < -100.0) return 0.0f;
  return static_cast<float>(std::pow(10.0, (8.0 * x + y) * static_cast<double>(0.1f)));
}

double spreading_norm_sum(int i) { return norm_sum_table[i]; }

void psy_init() {
  build_band_table();
  for (int b = 0; b < BAND_COUNT; ++b) band_start[b] = band_first_bin(b);
  band_start[BAND_COUNT] = BLOCK_LENGTH;
  const double c = HANN_STEP;
  for (int n = 0; n < FRAME_LENGTH; ++n) {
    const int m = n < BLOCK_LENGTH ? n : n - FRAME_LENGTH;
    hann_window[n] = static_cast<float>(0.5 - 0.5 * std::cos(m * c));
  }
  model_plan = mdct_plan_create(4 * FRAME_LENGTH);
  for (int j = 0; j < 64; ++j) exp2_64ths[j] = std::exp2(j / 64.0);
  build_energy_segments();
  plain_bit_reversal = static_cast<int>(model_plan.bit_reverse.size()) == FRAME_LENGTH;
  for (int n = 0; plain_bit_reversal && n < FRAME_LENGTH; ++n) {
    int reversed = 0;
    for (int bit = 0; bit < REVERSAL_BITS; ++bit) reversed |= ((n >> bit) & 1) << (REVERSAL_BITS - 1 - bit);
    plain_bit_reversal = model_plan.bit_reverse[n] == reversed;
  }
  for (int d = -MAX_BAND_DISTANCE; d <= MAX_BAND_DISTANCE; ++d) {
    weight_table[d + MAX_BAND_DISTANCE] = spreading_weight(d);
  }
  spread_reach = 0;
  for (int d = 1; d <= MAX_BAND_DISTANCE; ++d) {
    if (weight_of(d) != 0.0f || weight_of(-d) != 0.0f) spread_reach = d;
  }
  for (int i = 0; i < BAND_COUNT; ++i) {
    double sum = 0.0;
    for (int j = 0; j < BAND_COUNT; ++j) sum += static_cast<double>(weight_of(i - j));
    norm_sum_table[i] = sum;
  }
  for (int b = 0; b < BAND_COUNT; ++b) {
    const double alpha = -1.0 / 64;
    const double offset_db = alpha * (19.5 + 0.6923076923076923 * b) +
                             (1.0 - alpha) * (6.559999942779541 - 0.11769230769230771 * b);
    const double largest_gain = std::pow(10.0, offset_db * static_cast<double>(-0.1f)) * (1.0 + 0x1p-40);
    floor_limit[b] = static_cast<double>(quiet_threshold(b)) * norm_sum_table[b] / largest_gain * (1.0 - 0x1p-20);
  }
  std::memset(psy_lr, 0, sizeof psy_lr);
  std::memset(psy_ms, 0, sizeof psy_ms);
}

void psy_load_frame(int channel, const int16_t* samples, int count) {
  assert(channel >= 0 && channel < MAX_CHANNELS);
  assert(count >= 0 && count <= BLOCK_LENGTH);
  PsyState& s = psy_lr[channel];
  // One pass: the old history windowed into the first half, the new block
  // (zero-padded) into the history and, windowed, into the second half.
  float* frame = s.frame;
  float* history = s.history;
  const float* window = hann_window;
  for (int i = 0; i < count; ++i) {
    const float x = static_cast<float>(samples[i]);
    frame[i] = history[i] * window[i];
    history[i] = x;
    frame[BLOCK_LENGTH + i] = x * window[BLOCK_LENGTH + i];
  }
  for (int i = count; i < BLOCK_LENGTH; ++i) {
    frame[i] = history[i] * window[i];
    history[i] = 0.0f;
    frame[BLOCK_LENGTH + i] = 0.0f * window[BLOCK_LENGTH + i];
  }
}

void psy_channel_threshold(PsyState* state) {
  psy_channel_spectrum(state);
  psy_band_threshold(state);
}

void psy_channel_spectrum(PsyState* state) {
  // The frame as complex values (imaginary parts zero) in bit-reversed
  // order: the array fft_permute would make of them.
#if defined(__x86_64__)
  if (simd_kernels_enabled() && plain_bit_reversal) {
    bit_reversed_frame_avx2(state->frame, state->spectrum);
  } else {
    bit_reversed_frame(model_plan.bit_reverse.data(), state->frame, state->spectrum);
  }
#else
  bit_reversed_frame(model_plan.bit_reverse.data(), state->frame, state->spectrum);
#endif
  fft_butterflies(model_plan, state->spectrum);
}

double psy_band_flatness_db(const PsyState* state, int b) {
  const int first = band_start[b];
  const int n = band_start[b + 1] - first;
  // Both sums are single-precision accumulators.
  float power_sum = 0.0f;
  float log_sum = 0.0f;
  for (int k = first; k < first + n; ++k) {
    const double p = state->power[k];
    power_sum = static_cast<float>(static_cast<double>(power_sum) + p);
    log_sum = static_cast<float>(static_cast<double>(log_sum) + std::log(p));
  }
  return flatness_from_sums(power_sum, log_sum, n);
}

float psy_masked_threshold(double spread, double y) { return masked_threshold(spread, y); }

double psy_tonality(double flatness_db) {
  const double alpha = flatness_db * static_cast<double>(-0.016666668f);
  // Written so that NaN (a silent band) also takes the cap.
  if (!(alpha < 1.0)) return 1.0;
  return alpha;
}

void psy_band_sums(const float power[BLOCK_LENGTH], float power_sum[BAND_COUNT], float log_sum[BAND_COUNT]) {
  band_energies(power, power_sum);
  bool all[BAND_COUNT];
  std::fill(std::begin(all), std::end(all), true);
  band_log_sums(power, all, log_sum);
}

void psy_band_threshold(PsyState* state) {
  powers(state->spectrum, state->power);
  band_energies(state->power, state->band_energy);
  bool tonal_needed[BAND_COUNT];
  spread_energies(state, tonal_needed);
  float log_sums[BAND_COUNT];
  band_log_sums(state->power, tonal_needed, log_sums);
  band_thresholds(state, tonal_needed, log_sums);
}

void psy_band_threshold_quad(PsyState* const states[4]) {
#if defined(__x86_64__)
  if (simd_kernels_enabled()) {
    bool tonal_needed[QUAD][BAND_COUNT];
    float log_sums[QUAD][BAND_COUNT];
    powers_quad(states);
    band_energies_quad(states);
    for (int q = 0; q < QUAD; ++q) spread_energies(states[q], tonal_needed[q]);
    band_log_sums_quad(states, tonal_needed, log_sums);
    for (int q = 0; q < QUAD; ++q) band_thresholds(states[q], tonal_needed[q], log_sums[q]);
    return;
  }
#endif
  for (int q = 0; q < QUAD; ++q) psy_band_threshold(states[q]);
}
