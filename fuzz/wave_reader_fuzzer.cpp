// WAVE reader on memory, once with the default read options and once with
// every option on: the chunk walk, then the samples in odd-sized pieces
// (sizes chosen from a hash of the input), each sample compared with a
// conversion of its own bytes at the position the header walk left, and
// both converter columns compared on the staging bytes of every load.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/wave_file.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr int MAX_CALLS = 4096;  // bounds the work per input

// Piece sizes: mostly below, around and above one staging load, sometimes
// 0 or everything at once.
uint32_t next_piece(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  const uint32_t r = *state >> 8;
  switch (r % 16) {
    case 0: return 0;
    case 1: return UINT32_MAX;
    case 2: return 1;
    default: return 1 + r / 16 % 700;
  }
}

int64_t floor_scaled(float value) { return static_cast<int64_t>(std::floor(static_cast<double>(value) * 32768.0)); }

// The 16-bit column against the float column for the same bytes.
void check_columns(const WaveReader& reader, const uint8_t* bytes, uint32_t count) {
  int16_t as16[WAVE_STAGING_BYTES];
  float as_float[WAVE_STAGING_BYTES];
  reader.unpack_to_16(bytes, as16, count);
  reader.unpack_to_float(bytes, as_float, count);
  for (uint32_t i = 0; i < count; ++i) {
    const int64_t s = as16[i];
    const float f = as_float[i];
    if (reader.sample_format == 3) {
      if (std::isnan(f)) {
        FUZZ_CHECK(s == 0);
        continue;
      }
      const double scaled = static_cast<double>(f) * 32768.0;
      if (scaled >= 32767.0) {
        FUZZ_CHECK(s == 32767);
      } else if (scaled <= -32768.0) {
        FUZZ_CHECK(s == -32768);
      } else {
        FUZZ_CHECK(std::fabs(scaled - static_cast<double>(s)) < 1.0);
        FUZZ_CHECK(s == 0 || (s > 0) == (scaled > 0));
      }
    } else {
      if (reader.bits_per_sample == 32) {
        // 32-bit values lose low bits in the float, which can round the
        // largest ones up to 1.0: off by at most one step.
        FUZZ_CHECK(f >= -1.0f && f <= 1.0f);
        FUZZ_CHECK(std::llabs(floor_scaled(f) - s) <= 1);
      } else {
        FUZZ_CHECK(f >= -1.0f && f < 1.0f);
        FUZZ_CHECK(floor_scaled(f) == s);
      }
    }
  }
}

void check_reading(const uint8_t* data, size_t size, const WaveReadOptions& options) {
  MemorySource source;
  source.data = data;
  source.size = size;
  uint32_t state = 2166136261u;
  for (size_t i = 0; i < size; ++i) state = (state ^ data[i]) * 16777619u;

  WaveReader reader;
  WaveRefusal why;
  int16_t probe[4] = {};
  if (!wave_parse_header(&reader, memory_read, &source, options, &why)) {
    // A refused header delivers nothing, and says why.
    FUZZ_CHECK(wave_read_samples(&reader, probe, 4) == 0);
    FUZZ_CHECK(why.reason != WaveReason::None && why.text[0] != '\0');
    FUZZ_CHECK(std::memchr(why.text, '\0', sizeof why.text) != nullptr);
    return;
  }
  FUZZ_CHECK(why.reason == WaveReason::None);
  FUZZ_CHECK(reader.sample_format == 1 || reader.sample_format == 3);
  FUZZ_CHECK(options.extensible || reader.extensible == 0);
  FUZZ_CHECK(options.sizes_may_be_unknown || reader.length_known == 1);
  if (options.max_channels != 0 || reader.extensible) FUZZ_CHECK(reader.channels <= WAVE_MAX_CHANNELS);
  FUZZ_CHECK(reader.channels >= 1);
  FUZZ_CHECK(reader.bytes_per_sample >= 1 && reader.bytes_per_sample <= 4);
  FUZZ_CHECK(reader.chunk_capacity * reader.bytes_per_sample <= WAVE_STAGING_BYTES);
  FUZZ_CHECK(reader.unpack_to_16 != nullptr && reader.unpack_to_float != nullptr);
  FUZZ_CHECK(reader.position == 0);
  const size_t data_start = source.position;
  const uint32_t bytes_per_sample = reader.bytes_per_sample;
  // Samples that can come out: the declared count, cut by the input's end
  // (all that is present when the length is unknown).
  const uint64_t present = (size - data_start) / bytes_per_sample;
  const uint64_t available = reader.length_known ? std::min<uint64_t>(reader.total_samples, present) : present;

  std::vector<int16_t> out(available + 1);
  uint64_t delivered_total = 0;
  for (int call = 0; call < MAX_CALLS; ++call) {
    const uint32_t ask = next_piece(&state);
    const uint64_t before = reader.position;
    const uint32_t got = wave_read_samples(&reader, out.data(), ask);
    // Exactly what was asked, up to what is left of the declared data and
    // of the input.
    FUZZ_CHECK(got == std::min<uint64_t>(ask, available - delivered_total));
    FUZZ_CHECK(reader.position == before + got);
    for (uint32_t i = 0; i < got; ++i) {
      int16_t expected = 0;
      reader.unpack_to_16(data + data_start + (delivered_total + i) * bytes_per_sample, &expected, 1);
      FUZZ_CHECK(out[i] == expected);
    }
    delivered_total += got;
    // Whatever the staging area holds, both columns must agree on it.
    if (got > 0) check_columns(reader, reader.staging, reader.chunk_capacity);
    if (delivered_total == available) {
      FUZZ_CHECK(wave_read_samples(&reader, probe, 4) == 0);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_reading(data, size, WaveReadOptions{});
  WaveReadOptions lenient;
  lenient.extensible = true;
  lenient.sizes_may_be_unknown = true;
  lenient.max_channels = WAVE_MAX_CHANNELS;
  check_reading(data, size, lenient);
  return 0;
}
