// Psychoacoustic model: Hann window and 2048-point FFT per channel, band
// energies spread with a fixed two-slope function, tonality from spectral
// flatness, normalisation by the spreading gain and the quiet floor.
// The single-precision sums are rounded to float after every addition so
// that the thresholds come out bit for bit the same on every platform.
// The loops with vector versions go through psy_model_kernels().
#include "encoder/psy_model.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "common/band_table.h"
#include "common/cpu_features.h"
#include "common/settle.h"
#include "encoder/psy_model_kernels.h"

float hann_window[FRAME_LENGTH];
MdctPlan model_plan;

namespace {

constexpr float HANN_STEP = 0.0030679617f;  // 2 pi / 2048 in single precision

// First bin of each band, and one past the last bin at index BAND_COUNT.
constexpr const int (&band_start)[BAND_COUNT + 1] = BAND_LAYOUT.start;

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
// the test.) With a >= FLOOR_TONALITY = -1/64, the gain pow(10, offset_db *
// -0.1f) stays below G = 10^(-0.1f offset(-1/64)) (1 + FLOOR_GAIN_MARGIN)
// (the offset's and pow's errors are far smaller). The stored threshold,
// fl(fl(spread gain) / norm), is then at most spread G / norm (1 + 2^-22);
// with spread below quiet norm / G (1 - FLOOR_LIMIT_MARGIN) it is below
// quiet, and the floor gives quiet.
constexpr double FLOOR_TONALITY = -1.0 / 64;
constexpr double FLOOR_GAIN_MARGIN = 0x1p-40;
constexpr double FLOOR_LIMIT_MARGIN = 0x1p-20;
double floor_limit[BAND_COUNT];

float weight_of(int d) { return weight_table[d + MAX_BAND_DISTANCE]; }

// Masking offset in dB of band b for a tonality alpha, interpolated between
// tonal and noise-like maskers.
double masking_offset_db(double alpha, int b) {
  return alpha * (19.5 + 0.6923076923076923 * b) + (1.0 - alpha) * (6.559999942779541 - 0.11769230769230771 * b);
}

// 10 log10(geometric mean / arithmetic mean) of a band of n bins from its
// float sums of powers and of natural logarithms.
double flatness_from_sums(float power_sum, float log_sum, int n) {
  const double arithmetic = static_cast<double>(power_sum) / n;
  // A zero bin makes log_sum -inf and the geometric mean 0.
  const double geometric = std::exp(static_cast<double>(log_sum) / n);
  return 10.0 * std::log10(geometric / arithmetic);
}

// ---- Sums of logarithms without a log call where the float is settled ----
// (the estimate and its margin: psy_model_kernels.h)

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
  double series = LOG_SERIES[7];
  for (int k = 6; k >= 0; --k) series = series * z + LOG_SERIES[k];
  return static_cast<double>(e) * LN2 + f * series;
}

void log_estimates_portable(const float* power, int first, int end, double* out) {
  for (int k = first; k < end; ++k) out[k] = log_estimate(power[k]);
}

// power[k] = float(re^2 + im^2) in double, k < 1024.
void powers_portable(const float* spectrum, float* power) {
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    const double re = spectrum[2 * k];
    const double im = spectrum[2 * k + 1];
    power[k] = static_cast<float>(re * re + im * im);
  }
}

// Energy sums: the runs of RUN_FIRST_BAND, their chains stepped side by side.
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

struct LogChain {
  int band;       // band being summed, -1 when idle
  int k;          // next bin
  int end;        // one past the band's last bin
  float log_sum;  // running sum of logarithms
};

// log_sum[b] for every band with wanted[b]: the float sum over its bins in
// increasing order of ln(power[k]), each addition of the form
// float(double(sum) + ln p). The steps run on the estimates, keeping each
// step's double sum; the steps are checked afterwards, and a band with an
// unsettled step is summed again step by step with psy_add_log, which calls
// log where needed. Other bands' log_sum is not written.
void band_log_sums(const float* power, const bool wanted[BAND_COUNT], float log_sum[BAND_COUNT]) {
  const PsyModelKernels& kernels = psy_model_kernels();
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
    kernels.log_estimates(power, band_start[b] & ~3, (band_start[e] + 3) & ~3, log_estimates);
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
    if (!wanted[b] || kernels.unsettled_steps(sums, band_start[b], band_start[b + 1]) == 0) continue;
    float sum = 0.0f;
    for (int k = band_start[b]; k < band_start[b + 1]; ++k) sum = psy_add_log(sum, log_estimates[k], power[k]);
    log_sum[b] = sum;
  }
}

// True when the model plan's permutation is the 11-bit reversal, whose
// structure the vector copies use; checked by psy_init.
bool plain_bit_reversal = false;

constexpr int REVERSAL_BITS = 11;  // 2048 = 2^11

// spectrum[2n] = frame[reverse[n]], spectrum[2n + 1] = 0, n < 2048.
void bit_reversed_frame_portable(const int32_t* reverse, const float* frame, float* spectrum) {
  for (int n = 0; n < FRAME_LENGTH; ++n) {
    spectrum[2 * n] = frame[reverse[n]];
    spectrum[2 * n + 1] = 0.0f;
  }
}

// Spreading, over every masker band in increasing order: spread_energy
// from band_energy. Also marks the bands whose spread energy may lift the
// threshold above the quiet floor, which need their tonality (see
// floor_limit); the others are floored.
void spread_energies(PsyState* state, bool tonal_needed[BAND_COUNT]) {
  float sums[BAND_COUNT];
  psy_model_kernels().spread(state->band_energy, weight_table, spread_reach, sums);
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
// the interval of POW10_MARGIN (relative) around spread times the estimate
// rounds to one float (bit for bit, not NaN), so does spread times pow's
// value; elsewhere, and for |y| > 8 or NaN, pow is called.
constexpr double POW10_MARGIN = 0x1p-45;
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
    const float lo = static_cast<float>(p * (1.0 - POW10_MARGIN));
    const float hi = static_cast<float>(p * (1.0 + POW10_MARGIN));
    if (same_float(lo, hi) && lo == lo) return lo;
  }
  return static_cast<float>(spread * std::pow(10.0, y));
}

// The masking offset of each band's tonality, then normalisation by the
// spreading gain and the quiet floor; log_sums is read for the bands that
// need their tonality only.
void band_thresholds(PsyState* state, const bool tonal_needed[BAND_COUNT], const float log_sums[BAND_COUNT]) {
  for (int b = 0; b < BAND_COUNT; ++b) {
    state->flatness_known[b] = tonal_needed[b];
    if (!tonal_needed[b]) {
      state->threshold[b] = quiet_threshold(b);
      continue;
    }
    const double flatness =
        flatness_from_sums(state->band_energy[b], log_sums[b], band_start[b + 1] - band_start[b]);
    state->flatness_db[b] = flatness;
    const double alpha = psy_tonality(flatness);
    const double offset_db = masking_offset_db(alpha, b);
    const float threshold =
        masked_threshold(static_cast<double>(state->spread_energy[b]), offset_db * static_cast<double>(-0.1f));
    const float normalised = static_cast<float>(static_cast<double>(threshold) / norm_sum_table[b]);
    state->threshold[b] = std::max(normalised, quiet_threshold(b));
  }
}

// ---- Four states: one at a time here; side by side in the vector kernels ----

void powers_and_energies_quad_portable(PsyState* const states[QUAD], PsyQuadWork* /*work*/) {
  for (int q = 0; q < QUAD; ++q) {
    powers_portable(states[q]->spectrum, states[q]->power);
    band_energies(states[q]->power, states[q]->band_energy);
  }
}

void log_sums_quad_portable(PsyState* const states[QUAD], const bool wanted[QUAD][BAND_COUNT],
                            float log_sum[QUAD][BAND_COUNT], PsyQuadWork* /*work*/) {
  for (int q = 0; q < QUAD; ++q) band_log_sums(states[q]->power, wanted[q], log_sum[q]);
}

}  // namespace

// ---- Shared with the vector kernels ----

float psy_add_log(float sum, double estimate, float p) {
  const double s = static_cast<double>(sum) + estimate;
  float value;
  if (settle1(s, psy_log_step_margin(s), &value)) return value;
  return static_cast<float>(static_cast<double>(sum) + std::log(static_cast<double>(p)));
}

int psy_unsettled_steps_portable(const double* sums, int first, int end) {
  int count = 0;
  float value;
  for (int k = first; k < end; ++k) count += settle1(sums[k], psy_log_step_margin(sums[k]), &value) ? 0 : 1;
  return count;
}

// The 25 target sums advance together, one masker at a time (each sum
// still adds its terms with j ascending), so that their chains overlap.
void psy_spread_portable(const float energy[BAND_COUNT], const float weights[WEIGHT_COUNT], int /*reach*/,
                         float sums[BAND_COUNT]) {
  for (int i = 0; i < BAND_COUNT; ++i) sums[i] = 0.0f;
  for (int j = 0; j < BAND_COUNT; ++j) {
    const double e = static_cast<double>(energy[j]);
    const float* w = weights + MAX_BAND_DISTANCE - j;  // w[i] = weight_of(i - j)
    for (int i = 0; i < BAND_COUNT; ++i) {
      const double term = static_cast<double>(w[i]) * e;
      sums[i] = static_cast<float>(static_cast<double>(sums[i]) + term);
    }
  }
}

const PsyModelKernels PSY_MODEL_KERNELS_PORTABLE = {
    log_estimates_portable,
    psy_unsettled_steps_portable,
    powers_portable,
    bit_reversed_frame_portable,
    psy_spread_portable,
    powers_and_energies_quad_portable,
    log_sums_quad_portable,
};

const PsyModelKernels& psy_model_kernels() {
#if defined(__x86_64__)
  // No 512-bit versions: that level runs the AVX2 ones.
  static const PsyModelKernels* const BY_LEVEL[SIMD_LEVEL_COUNT] = {
      &PSY_MODEL_KERNELS_PORTABLE, &PSY_MODEL_KERNELS_AVX2, &PSY_MODEL_KERNELS_AVX2};
#else
  static const PsyModelKernels* const BY_LEVEL[SIMD_LEVEL_COUNT] = {
      &PSY_MODEL_KERNELS_PORTABLE, &PSY_MODEL_KERNELS_PORTABLE, &PSY_MODEL_KERNELS_PORTABLE};
#endif
  return active_kernels(BY_LEVEL);
}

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

namespace {

void build_tables() {
  const double c = HANN_STEP;
  for (int n = 0; n < FRAME_LENGTH; ++n) {
    const int m = n < BLOCK_LENGTH ? n : n - FRAME_LENGTH;
    hann_window[n] = static_cast<float>(0.5 - 0.5 * std::cos(m * c));
  }
  model_plan = mdct_plan_create(4 * FRAME_LENGTH);
  for (int j = 0; j < 64; ++j) exp2_64ths[j] = std::exp2(j / 64.0);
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
    const double offset_db = masking_offset_db(FLOOR_TONALITY, b);
    const double largest_gain = std::pow(10.0, offset_db * static_cast<double>(-0.1f)) * (1.0 + FLOOR_GAIN_MARGIN);
    floor_limit[b] =
        static_cast<double>(quiet_threshold(b)) * norm_sum_table[b] / largest_gain * (1.0 - FLOOR_LIMIT_MARGIN);
  }
}

}  // namespace

void psy_init() {
  static std::once_flag built;
  std::call_once(built, build_tables);
}

void psy_load_frame(PsyState* state, const int16_t* samples, int count) {
  assert(count >= 0 && count <= BLOCK_LENGTH);
  PsyState& s = *state;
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
  const int32_t* reverse = model_plan.bit_reverse.data();
  if (plain_bit_reversal) {
    psy_model_kernels().bit_reversed_frame(reverse, state->frame, state->spectrum);
  } else {
    bit_reversed_frame_portable(reverse, state->frame, state->spectrum);
  }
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
  psy_model_kernels().powers(state->spectrum, state->power);
  band_energies(state->power, state->band_energy);
  bool tonal_needed[BAND_COUNT];
  spread_energies(state, tonal_needed);
  float log_sums[BAND_COUNT];
  band_log_sums(state->power, tonal_needed, log_sums);
  band_thresholds(state, tonal_needed, log_sums);
}

void psy_band_threshold_quad(PsyState* const states[QUAD], PsyQuadWork* work) {
  // The steps of psy_band_threshold, each over the four states; the band
  // sums are the kernels' (side by side where the level has vectors).
  const PsyModelKernels& kernels = psy_model_kernels();
  bool tonal_needed[QUAD][BAND_COUNT];
  float log_sums[QUAD][BAND_COUNT];
  kernels.powers_and_energies_quad(states, work);
  for (int q = 0; q < QUAD; ++q) spread_energies(states[q], tonal_needed[q]);
  kernels.log_sums_quad(states, tonal_needed, log_sums, work);
  for (int q = 0; q < QUAD; ++q) band_thresholds(states[q], tonal_needed[q], log_sums[q]);
}
