// Prints how a decoded file compares with the encoder's input: duration,
// stream size and bit rate, signal-to-noise ratio per channel (after
// removing the codec's delay of 1024 samples), peak and RMS difference.
// Usage: zolvan_compare <input.wav> <stream.zlv> <decoded.wav>
#include <sys/stat.h>

#include <cstdio>

#include "common/stream_format.h"
#include "tools/compare.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::printf("Usage : zolvan_compare <input.wav> <stream.zlv> <decoded.wav>\n");
    return 1;
  }
  WaveSamples input, decoded;
  if (!read_wave16_file(argv[1], &input)) {
    std::printf("Error : cannot read %s.\n", argv[1]);
    return 1;
  }
  if (!read_wave16_file(argv[3], &decoded)) {
    std::printf("Error : cannot read %s.\n", argv[3]);
    return 1;
  }
  struct stat st;
  if (::stat(argv[2], &st) != 0) {
    std::printf("Error : cannot read %s.\n", argv[2]);
    return 1;
  }
  const double stream_bytes = static_cast<double>(st.st_size);
  const double seconds = input.sample_rate ? static_cast<double>(input.frames()) / input.sample_rate : 0;
  const double blocks = static_cast<double>(decoded.frames()) / BLOCK_LENGTH;
  const ComparisonResult r = compare_aligned(input, decoded, BLOCK_LENGTH);
  std::printf("Duration        : %.3f s, %u channels, %u Hz\n", seconds, input.channels, input.sample_rate);
  std::printf("Stream size     : %.0f bytes\n", stream_bytes);
  if (seconds > 0) std::printf("Bit rate        : %.1f kbit/s\n", stream_bytes * 8 / seconds / 1000);
  if (blocks > 0 && input.channels > 0) {
    std::printf("Bits per channel per block : %.1f\n", (stream_bytes - 13) * 8 / blocks / input.channels);
  }
  for (size_t c = 0; c < r.snr_db.size(); ++c) std::printf("SNR channel %zu   : %.2f dB\n", c, r.snr_db[c]);
  std::printf("SNR overall     : %.2f dB\n", r.overall_snr_db);
  std::printf("Peak difference : %.0f\n", r.peak_difference);
  std::printf("RMS difference  : %.2f\n", r.rms_difference);
  return 0;
}
