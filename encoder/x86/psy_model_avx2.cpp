// AVX2 kernels of the psychoacoustic model: log estimates, settled-step
// counts, powers, the bit-reversed frame copy, the spreading, and the band
// sums of four states side by side (one lane per state). Each performs the
// portable kernel's operations on the same values and gives its exact bits.
#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/band_table.h"
#include "common/settle.h"
#include "encoder/psy_model_kernels.h"

namespace {

constexpr const int (&band_start)[BAND_COUNT + 1] = BAND_LAYOUT.start;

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
    __m256d series = _mm256_set1_pd(LOG_SERIES[7]);
    for (int i = 6; i >= 0; --i) series = _mm256_add_pd(_mm256_mul_pd(series, z), _mm256_set1_pd(LOG_SERIES[i]));
    const __m256d result = _mm256_add_pd(_mm256_mul_pd(e, ln2), _mm256_mul_pd(f, series));
    _mm256_storeu_pd(out + k, _mm256_blendv_pd(nan, result, valid_d));
  }
}

// psy_log_step_margin of four sums.
__attribute__((target("avx2"))) inline __m256d log_step_margins(__m256d s) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d absolute_margin = _mm256_set1_pd(LOG_STEP_ABSOLUTE_MARGIN);
  const __m256d relative_margin = _mm256_set1_pd(LOG_STEP_RELATIVE_MARGIN);
  return _mm256_add_pd(absolute_margin, _mm256_mul_pd(_mm256_andnot_pd(sign, s), relative_margin));
}

__attribute__((target("avx2"))) int unsettled_steps_avx2(const double* sums, int first, int end) {
  int count = 0;
  int k = first;
  for (; k + 4 <= end; k += 4) {
    const __m256d s = _mm256_loadu_pd(sums + k);
    int settled;
    settle4(s, log_step_margins(s), &settled);
    count += 4 - __builtin_popcount(static_cast<unsigned>(settled));
  }
  return count + psy_unsettled_steps_portable(sums, k, end);
}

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

// The copy for the 11-bit reversal. With n = 8m + t, the reversal of n is
// rev3(t) 256 + rev8(m): the eight outputs of one m are column rev8(m) of
// the eight rows of 256 frame values, taken in the row order rev3(t).
// Eight adjacent columns 8a + u (u = 0..7), loaded as one vector per row
// and transposed, give the outputs of m = rev3(u) 32 + rev5(a).
__attribute__((target("avx2"))) void bit_reversed_frame_avx2(const int32_t* /*reverse*/, const float* frame,
                                                             float* spectrum) {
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

// The spreading sums of all targets when every band energy is finite, four
// targets at a time (one lane each), their maskers j ascending. Energies are
// sums of powers, +0 or above; a finite energy times a zero weight is +0,
// and adding +0 leaves a sum of +0 or above unchanged, so only maskers
// within reach of the target are added (those beyond the band range as +0
// from zero-padded energies). Each sum is a float after every addition, as
// in the full loop. An infinite or NaN energy takes the full loop.
__attribute__((target("avx2"))) void spread_avx2(const float energy[BAND_COUNT], const float weights[WEIGHT_COUNT],
                                                 int reach, float sums[BAND_COUNT]) {
  constexpr int PAD = MAX_BAND_DISTANCE;
  alignas(32) float padded[PAD + BAND_COUNT + PAD + 4] = {};
  for (int j = 0; j < BAND_COUNT; ++j) {
    if (!std::isfinite(energy[j])) {
      psy_spread_portable(energy, weights, reach, sums);
      return;
    }
    padded[PAD + j] = energy[j];
  }
  alignas(32) float out[BAND_COUNT + 3];
  for (int i = 0; i < BAND_COUNT; i += 4) {
    __m256d sum = _mm256_setzero_pd();
    for (int d = reach; d >= -reach; --d) {  // masker j = i - d, ascending
      const __m256d e = _mm256_cvtps_pd(_mm_loadu_ps(padded + PAD + i - d));
      const __m256d term = _mm256_mul_pd(_mm256_set1_pd(static_cast<double>(weights[d + MAX_BAND_DISTANCE])), e);
      sum = _mm256_cvtps_pd(_mm256_cvtpd_ps(_mm256_add_pd(sum, term)));
    }
    _mm_storeu_ps(out + i, _mm256_cvtpd_ps(sum));
  }
  for (int i = 0; i < BAND_COUNT; ++i) sums[i] = out[i];
}

// ---- Four states at once ----
//
// The sums of four states have the same bands, so one vector lane per state
// runs each chain: the same float additions and the same log steps, lane by
// lane.

// Bin k of state q at [QUAD k + q] of the work arrays: powers (power), log
// estimates (logs) and the log steps' double sums (sums).
alignas(16) const float quad_zeros[QUAD * BLOCK_LENGTH] = {};  // read by runs that have ended

// The band energies of the four states: the runs of RUN_FIRST_BAND side by
// side, cut into segments in which no run crosses the end of a band, so
// that each segment is a plain loop adding one bin to every run's sum. A
// run that has ended adds zeros to a sum that is not stored again.
struct EnergySegment {
  int length;
  int start[RUNS];          // first bin of each run in the segment, -1 when it has ended
  int finished_band[RUNS];  // band whose sum is complete at the segment's end, or -1
};

struct EnergySegments {
  EnergySegment segment[BAND_COUNT + RUNS];
  int count;
};

constexpr EnergySegments make_energy_segments() {
  EnergySegments segments{};
  int position[RUNS] = {};
  int end[RUNS] = {};
  int band[RUNS] = {};
  for (int c = 0; c < RUNS; ++c) {
    position[c] = band_start[RUN_FIRST_BAND[c]];
    end[c] = band_start[RUN_FIRST_BAND[c + 1]];
    band[c] = RUN_FIRST_BAND[c];
  }
  segments.count = 0;
  for (;;) {
    int length = BLOCK_LENGTH + 1;
    for (int c = 0; c < RUNS; ++c) {
      if (position[c] < end[c]) length = std::min(length, band_start[band[c] + 1] - position[c]);
    }
    if (length > BLOCK_LENGTH) break;  // every run has ended
    EnergySegment& segment = segments.segment[segments.count++];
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
  return segments;
}

constexpr EnergySegments ENERGY_SEGMENTS = make_energy_segments();

// Powers of the four states, into their power arrays and, interleaved,
// into work->power; then their band energies.
__attribute__((target("avx2"))) void powers_and_energies_quad_avx2(PsyState* const states[QUAD], PsyQuadWork* work) {
  float* const quad_power = work->power;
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

  static_assert(RUNS == 5, "one sum per run below");
  __m128 sums[RUNS] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
  for (int n = 0; n < ENERGY_SEGMENTS.count; ++n) {
    const EnergySegment& segment = ENERGY_SEGMENTS.segment[n];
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

// The log sums of the four states: every band that one of them needs is
// summed in all four lanes (the other lanes' sums are not used), then
// checked lane by lane; a lane with an unsettled step is summed again with
// psy_add_log, as one state at a time does it.
__attribute__((target("avx2"))) void log_sums_quad_avx2(PsyState* const states[QUAD],
                                                        const bool wanted[QUAD][BAND_COUNT],
                                                        float log_sum[QUAD][BAND_COUNT], PsyQuadWork* work) {
  const float* const quad_power = work->power;
  double* const quad_logs = work->logs;
  double* const quad_sums = work->sums;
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
  // The settled test of every step, one bin of the four lanes at a time.
  for (int b = 0; b < BAND_COUNT; ++b) {
    if (!any[b]) continue;
    int settled_lanes = (1 << QUAD) - 1;
    for (int k = band_start[b]; k < band_start[b + 1]; ++k) {
      const __m256d sum = _mm256_load_pd(quad_sums + QUAD * k);
      int settled;
      settle4(sum, log_step_margins(sum), &settled);
      settled_lanes &= settled;
    }
    for (int q = 0; q < QUAD; ++q) {
      if (!wanted[q][b] || (settled_lanes & (1 << q))) continue;
      float sum = 0.0f;
      for (int k = band_start[b]; k < band_start[b + 1]; ++k) {
        sum = psy_add_log(sum, quad_logs[QUAD * k + q], states[q]->power[k]);
      }
      log_sum[q][b] = sum;
    }
  }
}

}  // namespace

const PsyModelKernels PSY_MODEL_KERNELS_AVX2 = {
    log_estimates_avx2,
    unsettled_steps_avx2,
    powers_avx2,
    bit_reversed_frame_avx2,
    spread_avx2,
    powers_and_energies_quad_avx2,
    log_sums_quad_avx2,
};

#endif
