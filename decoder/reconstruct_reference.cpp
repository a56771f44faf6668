/*
 * Plain definitions of dequantization, mid/side and the all-pole filter, worked bin by bin in
 * ascending order, each value formed in double and rounded once to float; the tests compare the
 * decoder's fast paths with these bit for bit.
 */
#include "decoder/reconstruct_reference.h"

#include <algorithm>
#include <cmath>

#include "common/band_table.h"
#include "common/stream_format.h"
#include "decoder/reconstruct.h"

float dequantize_value_reference(int32_t sign, int32_t magnitude, float gain) {
  if (magnitude < 1) return 0.0f;
  // 4.0f / 3.0f rounds the exponent to float first, so magnitude 8 gives slightly more than 16.
  const double power = std::pow(static_cast<double>(magnitude), static_cast<double>(4.0f / 3.0f));
  return static_cast<float>(sign * power * static_cast<double>(gain));
}

void dequantize_spectrum_reference(const ChannelSpectrum& spectrum, float* coefficients) {
  const double* table = dequant_power_table();
  for (int b = 0; b < BAND_COUNT; ++b) {
    const int first = band_first_bin(b);
    const int end = first + band_bin_count(b);
    // Noise bands come out zero whatever their magnitudes.
    if (spectrum.codebook[b] == NOISE_CODEBOOK) {
      for (int i = first; i < end; ++i) coefficients[i] = 0.0f;
      continue;
    }
    const double gain = static_cast<double>(scalefactor_gain(spectrum.scalefactor[b]));
    for (int i = first; i < end; ++i) {
      const int32_t magnitude = spectrum.magnitude[i];
      if (magnitude < 1) {
        coefficients[i] = 0.0f;
        continue;
      }
      // The power as the tabulated pow call gives it, or that call itself.
      const double power = magnitude < DEQUANT_POWER_TABLE_SIZE
                               ? table[magnitude]
                               : std::pow(static_cast<double>(magnitude), static_cast<double>(4.0f / 3.0f));
      coefficients[i] = static_cast<float>(spectrum.sign[i] * power * gain);
    }
  }
}

void mid_side_reference(const int32_t* ms_flags, float* a, float* b) {
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    // Any nonzero flag counts as set, -1 too.
    if (ms_flags[band_of_bin[i]] == 0) continue;
    const float m = a[i];
    const float s = b[i];
    a[i] = m + s;
    b[i] = m - s;
  }
}

void prediction_filter_reference(int order, const float* a, float* x) {
  const int start = band_first_bin(FILTER_FIRST_BAND);
  for (int j = start + 1; j < BLOCK_LENGTH; ++j) {
    // Bin 60 gets one tap and bin 61 gets two, so no tap reads below bin start.
    const int taps = std::min(order, j - start);
    double acc = 0.0;
    for (int m = 1; m <= taps; ++m) acc += static_cast<double>(a[m]) * static_cast<double>(x[j - m]);
    // Written in place, so later bins read filtered values: the recursion.
    x[j] = static_cast<float>(static_cast<double>(x[j]) - acc);
  }
}
