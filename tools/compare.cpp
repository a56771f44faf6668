/*
 * Loads WAVE files as interleaved 16-bit samples and measures how far a decoded signal differs
 * from its input once the decoder's delay is skipped. compare_aligned sums squared input and
 * squared difference per channel, turns each channel's sums into a decibel ratio, and also reports
 * overall, peak and RMS figures.
 */
#include "tools/compare.h"

#include <algorithm>
#include <cmath>

#include "common/wave_file.h"

bool read_wave16_file(const std::string& path, WaveSamples* out) {
  WaveStatus status;
  WaveFile* file = wave_open_read(path.c_str(), &status);
  if (!file) return false;
  out->channels = file->channels;
  out->sample_rate = file->sample_rate;
  out->samples.assign(static_cast<size_t>(file->frames) * file->channels, 0);
  size_t got = 0;
  while (got < out->samples.size()) {
    // Reads in pieces of at most 65536 samples until the expected count is reached or the reader
    // returns nothing.
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(out->samples.size() - got, 1 << 16));
    const uint32_t n = wave_read_samples(&file->reader, out->samples.data() + got, want);
    if (n == 0) break;
    got += n;
  }
  // Drops a trailing partial frame; the max with 1 keeps a zero channel count from dividing by
  // zero.
  out->samples.resize(got - got % std::max<uint32_t>(file->channels, 1));
  (void)wave_close(file);  // closing a reader cannot fail
  return true;
}

namespace {

double snr_db(double signal, double noise) {
  // Both sums zero gives 0 dB and zero noise alone gives +infinity; otherwise, for example, signal
  // 100 and noise 1 give 20 dB.
  if (noise == 0) return signal == 0 ? 0.0 : INFINITY;
  if (signal == 0) return -INFINITY;
  return 10.0 * std::log10(signal / noise);
}

}  // namespace

ComparisonResult compare_aligned(const WaveSamples& input, const WaveSamples& decoded, size_t delay) {
  ComparisonResult r;
  const size_t channels = input.channels;
  if (channels == 0 || decoded.channels != channels) return r;
  const size_t decoded_frames = decoded.frames();
  // Only frames present in both files are compared. With 5000 decoded frames, delay 1024 and 4000
  // input frames, 3976 are compared.
  r.frames = decoded_frames > delay ? std::min(input.frames(), decoded_frames - delay) : 0;
  std::vector<double> signal(channels, 0.0), noise(channels, 0.0);
  double total_signal = 0, total_noise = 0;
  for (size_t n = 0; n < r.frames; ++n) {
    for (size_t c = 0; c < channels; ++c) {
      const double x = input.samples[n * channels + c];
      const double d = decoded.samples[(n + delay) * channels + c] - x;
      signal[c] += x * x;
      noise[c] += d * d;
      r.peak_difference = std::max(r.peak_difference, std::fabs(d));
    }
  }
  for (size_t c = 0; c < channels; ++c) {
    r.snr_db.push_back(snr_db(signal[c], noise[c]));
    total_signal += signal[c];
    total_noise += noise[c];
  }
  r.overall_snr_db = snr_db(total_signal, total_noise);
  const double count = static_cast<double>(r.frames * channels);
  // The RMS is taken over every compared sample of all channels, so it is 0 when nothing overlaps.
  r.rms_difference = count > 0 ? std::sqrt(total_noise / count) : 0.0;
  return r;
}
