/*
 * Produces single-channel synthetic signals of a chosen kind and interleaves separate channels
 * into frames. make_test_signal seeds one noise generator per call, so the noise, transients and
 * speech-like signals follow seed, while silence, sine and sweep do not use it. The speech-like
 * signal runs a pulse train through three resonators whose state carries across samples.
 */
#include "tools/test_signals.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double PI = 3.14159265358979323846;

// Clamps to ±32767 and rounds, so -32768 is never produced.
int16_t clip16(double v) { return static_cast<int16_t>(std::lround(std::clamp(v, -32767.0, 32767.0))); }

// Uniform noise in -1..1 from a 32-bit linear congruential generator.
struct Lcg {
  uint32_t state;
  double next() {
    state = state * 1664525u + 1013904223u;
    // state >> 8 lies in 0..16777215; dividing by 2^23 and subtracting 1 maps it into -1 up to
    // just below 1.
    return static_cast<double>(state >> 8) / 8388608.0 - 1.0;
  }
};

// Two-pole resonator used for the formants of the speech-like signal.
struct Resonator {
  double a1, a2, gain, y1 = 0, y2 = 0;
  Resonator(double freq, double bandwidth, double rate) {
    // The pole radius r shrinks as bandwidth grows: 130 Hz at 32000 Hz gives r ≈ 0.987 and gain ≈
    // 0.013.
    const double r = std::exp(-PI * bandwidth / rate);
    a1 = 2 * r * std::cos(2 * PI * freq / rate);
    a2 = -r * r;
    gain = 1 - r;
  }
  double step(double x) {
    const double y = gain * x + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

}  // namespace

std::vector<int16_t> make_test_signal(TestSignal kind, uint32_t sample_rate, size_t frames, uint32_t seed) {
  std::vector<int16_t> out(frames, 0);
  const double rate = sample_rate;
  Lcg noise{seed};
  switch (kind) {
    case TestSignal::Silence:
      break;
    case TestSignal::Sine:
      for (size_t i = 0; i < frames; ++i) out[i] = clip16(10000 * std::sin(2 * PI * 997.0 * i / rate));
      break;
    case TestSignal::Sweep: {
      // Exponential sweep from 50 Hz to 15 kHz over the whole length.
      const double f0 = 50, f1 = 15000, length = std::max<double>(1, static_cast<double>(frames)) / rate;
      const double k = std::log(f1 / f0) / length;
      for (size_t i = 0; i < frames; ++i) {
        const double t = i / rate;
        // The phase is the integral of f0·e^(kt), so the instantaneous frequency starts at 50 Hz
        // and reaches 15 kHz at the last frame.
        out[i] = clip16(8000 * std::sin(2 * PI * f0 * (std::exp(k * t) - 1) / k));
      }
      break;
    }
    case TestSignal::Noise:
      for (size_t i = 0; i < frames; ++i) out[i] = clip16(5000 * noise.next());
      break;
    case TestSignal::Transients:
      // Decaying noise bursts and clicks four times a second over a quiet tone.
      for (size_t i = 0; i < frames; ++i) {
        // t restarts every 0.25 s; the burst falls to e^-4 ≈ 2% by 50 ms.
        const double t = std::fmod(i / rate, 0.25);
        out[i] = clip16(20000 * std::exp(-t * 80) * noise.next() + 500 * std::sin(2 * PI * 220 * i / rate));
      }
      break;
    case TestSignal::SpeechLike: {
      // A 110..150 Hz glottal pulse train through three formants whose
      // frequencies move, with syllable-rate amplitude modulation and pauses.
      Resonator f1(700, 130, rate), f2(1220, 70, rate), f3(2600, 160, rate);
      double phase = 0;
      for (size_t i = 0; i < frames; ++i) {
        const double t = i / rate;
        const double pitch = 130 + 20 * std::sin(2 * PI * 0.7 * t);
        phase += pitch / rate;
        double excitation = 0;
        // Phase grows by pitch/rate per sample and wraps at 1, giving one unit impulse per pitch
        // period; pitch moves between 110 and 150 Hz.
        if (phase >= 1) {
          phase -= 1;
          excitation = 1;
        }
        excitation += 0.02 * noise.next();
        // Negative half-cycles of the 3.5 Hz sine clamp to 0, and those stretches form the pauses.
        const double syllable = std::max(0.0, std::sin(2 * PI * 3.5 * t));
        const double v = f1.step(excitation) * 3 + f2.step(excitation) * 2 + f3.step(excitation);
        // The large factor offsets the small resonator gains.
        out[i] = clip16(60000 * syllable * v);
      }
      break;
    }
  }
  return out;
}

std::vector<int16_t> interleave(const std::vector<std::vector<int16_t>>& channels) {
  if (channels.empty()) return {};
  // Every channel is read for the first channel's length, so all of them must be at least that
  // long.
  const size_t frames = channels[0].size();
  std::vector<int16_t> out(frames * channels.size());
  for (size_t i = 0; i < frames; ++i)
    for (size_t c = 0; c < channels.size(); ++c) out[i * channels.size() + c] = channels[c][i];
  return out;
}
