// Comparison of a decoded WAVE file with the encoder's input: alignment by
// the codec's delay of one block, signal-to-noise ratio per channel and
// overall, peak and RMS difference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct WaveSamples {
  uint32_t channels = 0;
  uint32_t sample_rate = 0;
  std::vector<int16_t> samples;  // interleaved
  size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// Reads a whole WAVE file as 16-bit samples; false when it cannot be read.
bool read_wave16_file(const std::string& path, WaveSamples* out);

struct ComparisonResult {
  size_t frames = 0;                  // aligned frames compared
  std::vector<double> snr_db;         // per channel
  double overall_snr_db = 0;
  double peak_difference = 0;
  double rms_difference = 0;
};

// Compares input frame n with decoded frame n + delay over every frame both
// hold; channel counts must agree.
ComparisonResult compare_aligned(const WaveSamples& input, const WaveSamples& decoded, size_t delay);
