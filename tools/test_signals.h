// Deterministic synthetic test material for round-trip tests and
// benchmarks: each generator returns one channel of 16-bit samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum class TestSignal { Silence, Sine, Sweep, Noise, Transients, SpeechLike };

std::vector<int16_t> make_test_signal(TestSignal kind, uint32_t sample_rate, size_t frames, uint32_t seed = 1);

// Interleaves equally long channels.
std::vector<int16_t> interleave(const std::vector<std::vector<int16_t>>& channels);
