// The psychoacoustic model's loops that have vector versions: one table of
// entry points per kernel level (psy_model.cpp holds the portable ones and
// picks the table, encoder/x86/ the vector ones). Every entry gives the
// portable entry's exact bits.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/stream_format.h"
#include "encoder/psy_model.h"

// Band distances of the spreading: d = target - masker, -24..24, with
// weights[d + MAX_BAND_DISTANCE] = spreading_weight(d).
constexpr int MAX_BAND_DISTANCE = BAND_COUNT - 1;
constexpr int WEIGHT_COUNT = 2 * MAX_BAND_DISTANCE + 1;

// Four states side by side (the two channels of a pair, their mid and side).
constexpr int QUAD = 4;
static_assert(sizeof(PsyQuadWork::power) == sizeof(float) * QUAD * BLOCK_LENGTH);

// Energy sums: the bands split into five runs of whole bands (bins
// 0..297, 298..436, 437..550, 551..726, 727..1023; the last is band 24
// alone) whose sums are independent chains, stepped side by side so that
// one chain's latency hides another's.
constexpr int RUNS = 5;
constexpr int RUN_FIRST_BAND[RUNS + 1] = {0, 20, 22, 23, 24, BAND_COUNT};

// Log sums: up to LOG_CHAINS bands are summed side by side; each chain
// takes the next wanted band, the widest first, when it finishes one.
constexpr int LOG_CHAINS = 5;

// ---- Sums of logarithms without a log call where the float is settled ----
//
// Each step of a band's log sum is float(double(sum) + log(p)) for a float
// power p. The estimate (exponent times ln 2 plus an odd series in
// f = (m - 1)/(m + 1), |f| <= 0.1716, through f^15) lies within 2^-44 of
// ln(p) for every positive normal float p, so within 2^-43 of glibc's log
// (within 1 ulp, 2^-45.3 at most for |ln p| <= 104). The double sum s from
// the estimate is then within 2^-43 + 2^-52 |s| of the one from log; where
// an interval of LOG_STEP_ABSOLUTE_MARGIN + LOG_STEP_RELATIVE_MARGIN |s|
// around it rounds to one float, the step from log rounds to it too.
// Elsewhere, and for zero, subnormal, infinite or NaN powers (whose
// estimate is NaN), log is called.
constexpr double LOG_STEP_ABSOLUTE_MARGIN = 0x1p-40;
constexpr double LOG_STEP_RELATIVE_MARGIN = 0x1p-50;

constexpr double LN2 = 0.6931471805599453;
constexpr double SQRT2 = 1.4142135623730951;
// Coefficients 2 / (2k + 1) of the series of ln((1 + f) / (1 - f)).
constexpr double LOG_SERIES[8] = {2.0, 2.0 / 3, 2.0 / 5, 2.0 / 7, 2.0 / 9, 2.0 / 11, 2.0 / 13, 2.0 / 15};

struct PsyModelKernels {
  // out[k] = the log estimate of power[k] (NaN where log is to be called)
  // for k = first .. end - 1, end - first a multiple of four.
  void (*log_estimates)(const float* power, int first, int end, double* out);
  // Number of steps among sums[first .. end) that the margin does not
  // settle (see psy_step_settled).
  int (*unsettled_steps)(const double* sums, int first, int end);
  // power[k] = float(re^2 + im^2) in double from the interleaved spectrum,
  // k < 1024.
  void (*powers)(const float* spectrum, float* power);
  // spectrum[2n] = frame[reverse[n]], spectrum[2n + 1] = 0, n < 2048;
  // reverse is the 11-bit reversal, whose structure the vector versions
  // use instead of reading it.
  void (*bit_reversed_frame)(const int32_t* reverse, const float* frame, float* spectrum);
  // Spreading: sums[i] = the float sum over maskers j = 0..24 ascending of
  // double(weights[i - j + MAX_BAND_DISTANCE]) * double(energy[j]), rounded
  // to float after every addition; reach is the largest distance with a
  // nonzero weight (the vector versions add only the maskers within it,
  // which gives the same sums when every energy is finite).
  void (*spread)(const float energy[BAND_COUNT], const float weights[WEIGHT_COUNT], int reach,
                 float sums[BAND_COUNT]);
  // power and band_energy of four states from their spectra (powers, then
  // the band sums of psy_band_sums), as one state at a time gives them;
  // work is scratch the vector versions may fill.
  void (*powers_and_energies_quad)(PsyState* const states[QUAD], PsyQuadWork* work);
  // log_sum[q][b] for every band with wanted[q][b], as psy_model's
  // band_log_sums gives it for state q (other entries unspecified). Reads
  // what the same table's powers_and_energies_quad left for these states
  // and in work, so it follows that call with the same work.
  void (*log_sums_quad)(PsyState* const states[QUAD], const bool wanted[QUAD][BAND_COUNT],
                        float log_sum[QUAD][BAND_COUNT], PsyQuadWork* work);
};

extern const PsyModelKernels PSY_MODEL_KERNELS_PORTABLE;
#if defined(__x86_64__)
extern const PsyModelKernels PSY_MODEL_KERNELS_AVX2;
#endif

// The active level's table.
const PsyModelKernels& psy_model_kernels();

// Shared by the portable code and the vector kernels, defined in
// psy_model.cpp:

// The margin of the log step whose double sum is s.
inline double psy_log_step_margin(double s) {
  return LOG_STEP_ABSOLUTE_MARGIN + std::fabs(s) * LOG_STEP_RELATIVE_MARGIN;
}

// float(double(sum) + log(p)) given the estimate of log(p): from the
// estimate where the margin settles it, else from log.
float psy_add_log(float sum, double estimate, float p);

// The portable spreading (every masker), which the vector versions fall
// back on when an energy is infinite or NaN.
void psy_spread_portable(const float energy[BAND_COUNT], const float weights[WEIGHT_COUNT], int reach,
                         float sums[BAND_COUNT]);

// The portable count of unsettled steps, for the vector versions' tails.
int psy_unsettled_steps_portable(const double* sums, int first, int end);
