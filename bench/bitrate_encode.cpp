// Codes a WAVE file at a chosen bit rate through libzolvan, for the bit
// rate benchmark (bench/bitrate.sh) until zolvan takes the rate itself.
//   zolvan_bitrate_encode KBPS input.wav output.zlv   (KBPS 0: built-in rate)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/wave_file.h"
#include "zolvan.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s KBPS input.wav output.zlv\n", argv[0]);
    return 1;
  }
  // std::atoi gives 0 for text that is not a number, so such an argument asks for the built-in
  // rate, the same as an explicit 0.
  const int kbps = std::atoi(argv[1]);
  WaveStatus wave_status;
  WaveFile* wave = wave_open_read(argv[2], &wave_status);
  if (wave == nullptr) {
    std::fprintf(stderr, "%s: %s\n", argv[2], wave_status_text(wave_status));
    return 1;
  }
  const uint32_t channels = wave->channels;
  int status = ZOLVAN_OK;
  zolvan_encoder* encoder =
      zolvan_encoder_create(static_cast<int>(channels), wave->sample_rate, wave->total_samples, &status);
  // The rate is set only when creation succeeded, so status ends up holding either the creation
  // failure or the rate's answer.
  if (encoder != nullptr) status = zolvan_encoder_set_bitrate(encoder, kbps);
  // The output is opened only when status is ZOLVAN_OK, so a creation failure, a refused rate and
  // an unopenable file all take the one error path below, which also prints the channel layout's
  // accepted rate range.
  FILE* out = status == ZOLVAN_OK ? std::fopen(argv[3], "wb") : nullptr;
  if (out == nullptr) {
    int low = 0;
    int high = 0;
    zolvan_bitrate_range(static_cast<int>(channels), wave->sample_rate, &low, &high);
    std::fprintf(stderr, "%s: %s (rates %d..%d)\n", argv[3], status != ZOLVAN_OK ? zolvan_strerror(status) : "cannot open",
                 low, high);
    zolvan_encoder_destroy(encoder);
    wave_close(wave);
    return 1;
  }
  uint8_t header[ZOLVAN_HEADER_BYTES];
  zolvan_encoder_header(encoder, header);
  bool ok = std::fwrite(header, 1, sizeof header, out) == sizeof header;
  // Interleaved samples per block: the channel count times the block's frames.
  const uint32_t block_samples = channels * ZOLVAN_BLOCK_FRAMES;
  std::vector<int16_t> samples(block_samples);
  std::vector<uint8_t> records(ZOLVAN_BLOCK_MAX_BYTES);
  while (ok) {
    // n counts samples, not frames. A read of 0 ends the loop without coding, and a shorter read
    // is coded as the last, partial block before the check below stops.
    const uint32_t n = wave_read_samples(&wave->reader, samples.data(), block_samples);
    if (n == 0) break;
    size_t size = 0;
    ok = zolvan_encoder_code_block(encoder, samples.data(), n / channels, records.data(), records.size(), &size) ==
             ZOLVAN_OK &&
         std::fwrite(records.data(), 1, size, out) == size;
    if (n != block_samples) break;
  }
  zolvan_encoder_destroy(encoder);
  wave_close(wave);
  // The file is closed even after a failed write, and a close failure and an earlier failure give
  // the same message.
  if (std::fclose(out) != 0 || !ok) {
    std::fprintf(stderr, "%s: cannot write the stream\n", argv[3]);
    return 1;
  }
  return 0;
}
