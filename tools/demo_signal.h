// Deterministic music-like test material: a chord progression of decaying
// harmonic notes, a bass line, a kick drum and hi-hat noise, panned across
// the channels. The same arguments always give the same samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Interleaved 16-bit samples, frames = seconds * sample_rate.
std::vector<int16_t> make_demo_signal(int channels, uint32_t sample_rate, double seconds);

// Writes interleaved 16-bit samples as a PCM WAVE file; false on failure.
bool write_wave16_file(const std::string& path, int channels, uint32_t sample_rate,
                       const std::vector<int16_t>& samples);
