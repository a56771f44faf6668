// Encodes a WAVE file through libzolvan's C interface with the reference or
// the tuned strategy, writing the same stream as zolvan, and prints the
// stream's bit rate and the coding speed: the measuring tool of the tuned
// strategy.
//
//   zolvan_tuned_encode [--tuned] [--repeat N] input.wav output.zlv
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/wave_file.h"
#include "zolvan.h"

int main(int argc, char** argv) {
  bool tuned = false;
  int repeat = 1;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    if (std::strcmp(argv[arg], "--tuned") == 0) {
      tuned = true;
    } else if (std::strcmp(argv[arg], "--repeat") == 0 && arg + 1 < argc) {
      repeat = std::atoi(argv[++arg]);
    } else {
      break;
    }
  }
  if (argc - arg != 2 || repeat < 1) {
    std::fprintf(stderr, "usage: zolvan_tuned_encode [--tuned] [--repeat N] input.wav output.zlv\n");
    return 2;
  }
  WaveStatus status;
  WaveFile* wave = wave_open_read(argv[arg], &status);
  if (wave == nullptr) {
    std::fprintf(stderr, "%s: %s\n", argv[arg], wave_status_text(status));
    return 1;
  }
  // The whole input in memory, so that the timing is the coding alone.
  const uint32_t channels = wave->channels;
  std::vector<int16_t> samples;
  std::vector<int16_t> block(channels * ZOLVAN_BLOCK_FRAMES);
  for (;;) {
    const uint32_t n = wave_read_samples(&wave->reader, block.data(), static_cast<uint32_t>(block.size()));
    samples.insert(samples.end(), block.begin(), block.begin() + n);
    if (n != block.size()) break;
  }
  const uint32_t sample_rate = wave->sample_rate;
  const uint32_t total = wave->total_samples;
  wave_close(wave);

  std::vector<uint8_t> stream;
  std::vector<uint8_t> records(ZOLVAN_BLOCK_MAX_BYTES);
  double best = 1e30;
  for (int run = 0; run < repeat; ++run) {
    stream.assign(ZOLVAN_HEADER_BYTES, 0);
    const auto start = std::chrono::steady_clock::now();
    zolvan_encoder* encoder = zolvan_encoder_create(static_cast<int>(channels), sample_rate, total, nullptr);
    if (encoder == nullptr || zolvan_encoder_set_tuned(encoder, tuned ? 1 : 0) != ZOLVAN_OK) {
      std::fprintf(stderr, "cannot create the encoder\n");
      return 1;
    }
    zolvan_encoder_header(encoder, stream.data());
    const size_t frames_total = samples.size() / channels;
    size_t frame = 0;
    do {
      const size_t frames = std::min<size_t>(ZOLVAN_BLOCK_FRAMES, frames_total - frame);
      size_t size = 0;
      zolvan_encoder_code_block(encoder, samples.data() + frame * channels, frames, records.data(), records.size(),
                                &size);
      stream.insert(stream.end(), records.begin(), records.begin() + size);
      frame += frames;
      if (frames != ZOLVAN_BLOCK_FRAMES) break;
    } while (true);
    zolvan_encoder_destroy(encoder);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds < best) best = seconds;
  }
  FILE* out = std::fopen(argv[arg + 1], "wb");
  if (out == nullptr || std::fwrite(stream.data(), 1, stream.size(), out) != stream.size() || std::fclose(out) != 0) {
    std::fprintf(stderr, "%s: cannot write\n", argv[arg + 1]);
    return 1;
  }
  const double duration = static_cast<double>(samples.size() / channels) / sample_rate;
  std::printf("%s: %.2f kbit/s, %.3f s for %.2f s of audio (%.1fx real time)\n", tuned ? "tuned" : "reference",
              stream.size() * 8.0 / duration / 1000.0, best, duration, duration / best);
  return 0;
}
