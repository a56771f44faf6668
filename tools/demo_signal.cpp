/*
 * Generates a repeatable music-like test signal and writes 16-bit samples to a WAVE file. Each
 * frame's time picks the beat, the chord and the melody note, and the voices are summed into a
 * left and a right mix. Those mixes are then spread over the channels, clipped and rounded. Only
 * the noise generator carries state from frame to frame, so identical arguments reproduce
 * identical output.
 */
#include "tools/demo_signal.h"

#include <cmath>

#include "common/wave_file.h"

namespace {

constexpr double PI = 3.14159265358979323846;

// Small deterministic noise source (linear congruential, 31-bit state).
struct Noise {
  uint32_t state = 22222;
  double next() {
    state = state * 1103515245u + 12345u;
    // Takes 30 bits of the state and scales them to the range -1 to 1.
    return static_cast<double>((state >> 1) & 0x3FFFFFFF) / 0x3FFFFFFF * 2.0 - 1.0;
  }
};

// Note 69 gives 440 Hz; each 12 notes double it, so note 81 gives 880 Hz.
double midi_frequency(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

}  // namespace

std::vector<int16_t> make_demo_signal(int channels, uint32_t sample_rate, double seconds) {
  // The frame count is truncated, so 0.3 s at 44100 Hz gives 13230 frames.
  const size_t frames = static_cast<size_t>(seconds * sample_rate);
  std::vector<int16_t> out(frames * static_cast<size_t>(channels));
  const double rate = sample_rate;
  const double beat = 0.5;  // 120 beats per minute
  // Four chords of four bars each cycle: C, A minor, F, G (MIDI notes).
  static const int CHORDS[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};
  static const int BASS[4] = {36, 33, 29, 31};
  static const int MELODY[8] = {72, 74, 76, 79, 76, 74, 72, 67};
  Noise noise;
  for (size_t i = 0; i < frames; ++i) {
    const double t = i / rate;
    // At t = 3.2 s, beat_index is 6 and in_beat is 0.2 s.
    const int beat_index = static_cast<int>(t / beat);
    const double in_beat = t - beat_index * beat;
    // Each chord lasts 8 beats (4 s), so the progression repeats every 16 s.
    const int chord = (beat_index / 8) % 4;
    double left = 0.0;
    double right = 0.0;
    // Sustained chord with a few harmonics, slowly swelling.
    for (int v = 0; v < 3; ++v) {
      const double f = midi_frequency(CHORDS[chord][v]);
      double tone = 0.0;
      // Harmonic h is weighted 1/h², so the fourth harmonic sits at 1/16 of the fundamental.
      for (int h = 1; h <= 4; ++h) tone += std::sin(2 * PI * f * h * t) / (h * h);
      // Pan is 0.3, 0.5 and 0.7 for the three voices, which spreads them from left to right.
      const double pan = 0.3 + 0.2 * v;
      left += 1800.0 * tone * (1.0 - pan);
      right += 1800.0 * tone * pan;
    }
    // Plucked melody note on every beat, decaying.
    const double mf = midi_frequency(MELODY[beat_index % 8]);
    const double pluck = std::exp(-in_beat * 6.0) *
                         (std::sin(2 * PI * mf * t) + 0.5 * std::sin(2 * PI * 2 * mf * t) +
                          0.25 * std::sin(2 * PI * 3 * mf * t));
    left += 4000.0 * pluck * 0.7;
    right += 4000.0 * pluck * 0.3;
    // Bass on the chord root.
    const double bass = std::sin(2 * PI * midi_frequency(BASS[chord]) * t) * (0.6 + 0.4 * std::exp(-in_beat * 4));
    left += 5000.0 * bass;
    right += 5000.0 * bass;
    // Kick on every other beat: a falling sine burst.
    if (beat_index % 2 == 0 && in_beat < 0.15) {
      // The kick's frequency falls from 150 Hz toward 50 Hz while its amplitude decays over the
      // first 0.15 s of even beats.
      const double kick = std::sin(2 * PI * (50.0 + 100.0 * std::exp(-in_beat * 30)) * in_beat) *
                          std::exp(-in_beat * 25);
      left += 9000.0 * kick;
      right += 9000.0 * kick;
    }
    // Hi-hat noise on the off-beats.
    const double half = std::fmod(t, beat / 2);
    // The expression is 1 in the second half of each beat. Noise is drawn only there, so the noise
    // sequence depends on the beat pattern.
    const double hat = (beat_index * 2 + static_cast<int>(in_beat / (beat / 2))) % 2 == 1
                           ? noise.next() * std::exp(-half * 60.0)
                           : 0.0;
    left += 2500.0 * hat;
    right += 2000.0 * hat;
    for (int c = 0; c < channels; ++c) {
      // Extra channels alternate between the two mixes, slightly attenuated.
      double v = (c % 2 == 0) ? left : right;
      if (c >= 2) v *= 0.8;
      if (channels == 1) v = 0.5 * (left + right);
      // Clamps to ±32767 before rounding, so the result always fits in int16_t.
      v = std::fmax(-32767.0, std::fmin(32767.0, v));
      out[i * channels + c] = static_cast<int16_t>(std::lround(v));
    }
  }
  return out;
}

bool write_wave16_file(const std::string& path, int channels, uint32_t sample_rate,
                       const std::vector<int16_t>& samples) {
  WaveStatus status;
  WaveFile* file = wave_open_write(path.c_str(), static_cast<uint32_t>(channels), sample_rate, &status);
  if (!file) return false;
  // count is the total of samples across all channels, not the number of frames.
  const uint32_t count = static_cast<uint32_t>(samples.size());
  const bool written = wave_write_samples(&file->writer, samples.data(), count) == count;
  // The file is closed even when the write fell short, and both results must succeed.
  const bool closed = wave_close(file) == WaveStatus::Ok;
  return written && closed;
}
