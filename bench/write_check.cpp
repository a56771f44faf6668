// The encoder fed in pieces against block by block, and the structural
// check, through the C interface: a stereo stream of demo material coded
// with zolvan_encoder_code_block (1024 frames a call) and with
// zolvan_encoder_write (pieces of a given size), the two timed in turn and
// their streams compared, then zolvan_check_stream timed on the stream.
// Prints the best time of each and the check's speed in times real time.
//
//   zolvan_write_check [seconds [piece frames [repeats]]]   (default 60 441 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tools/demo_signal.h"
#include "zolvan.h"

namespace {

constexpr int CHANNELS = 2;
constexpr uint32_t RATE = 44100;

using Clock = std::chrono::steady_clock;
using Stream = std::vector<uint8_t>;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The stream coded block by block; empty on failure.
Stream code_blocks(const std::vector<int16_t>& samples) {
  Stream stream(ZOLVAN_HEADER_BYTES);
  zolvan_encoder* encoder = zolvan_encoder_create(CHANNELS, RATE, static_cast<uint32_t>(samples.size()), nullptr);
  if (encoder == nullptr) return {};
  zolvan_encoder_header(encoder, stream.data());
  std::vector<uint8_t> out(ZOLVAN_BLOCK_MAX_BYTES);
  const size_t frames = samples.size() / CHANNELS;
  for (size_t done = 0; done < frames; done += ZOLVAN_BLOCK_FRAMES) {
    const size_t n = std::min<size_t>(ZOLVAN_BLOCK_FRAMES, frames - done);
    size_t size = 0;
    if (zolvan_encoder_code_block(encoder, samples.data() + done * CHANNELS, n, out.data(), out.size(), &size) !=
        ZOLVAN_OK) {
      stream.clear();
      break;
    }
    stream.insert(stream.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(size));
  }
  zolvan_encoder_destroy(encoder);
  return stream;
}

// The stream coded in pieces of `piece` frames; empty on failure.
Stream code_pieces(const std::vector<int16_t>& samples, size_t piece) {
  Stream stream(ZOLVAN_HEADER_BYTES);
  zolvan_encoder* encoder = zolvan_encoder_create(CHANNELS, RATE, static_cast<uint32_t>(samples.size()), nullptr);
  if (encoder == nullptr) return {};
  zolvan_encoder_header(encoder, stream.data());
  const size_t frames = samples.size() / CHANNELS;
  const uint8_t* out = nullptr;
  size_t size = 0;
  bool ok = true;
  for (size_t done = 0; done < frames && ok; done += piece) {
    const size_t n = std::min(piece, frames - done);
    ok = zolvan_encoder_write(encoder, samples.data() + done * CHANNELS, n, &out, &size) == ZOLVAN_OK;
    if (ok) stream.insert(stream.end(), out, out + size);
  }
  ok = ok && zolvan_encoder_finish(encoder, 0, &out, &size) == ZOLVAN_OK;
  if (ok) stream.insert(stream.end(), out, out + size);
  zolvan_encoder_destroy(encoder);
  return ok ? stream : Stream();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  const size_t piece = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 441;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 5;
  if (seconds <= 0 || piece == 0 || repeats < 1) {
    std::fprintf(stderr, "usage: zolvan_write_check [seconds [piece frames [repeats]]]\n");
    return 2;
  }
  const std::vector<int16_t> samples = make_demo_signal(CHANNELS, RATE, seconds);
  double best_blocks = 1e300, best_pieces = 1e300, best_check = 1e300;
  Stream blocks_stream;
  for (int r = 0; r < repeats; ++r) {
    Clock::time_point start = Clock::now();
    blocks_stream = code_blocks(samples);
    best_blocks = std::min(best_blocks, milliseconds_since(start));
    start = Clock::now();
    const Stream pieces_stream = code_pieces(samples, piece);
    best_pieces = std::min(best_pieces, milliseconds_since(start));
    if (blocks_stream.empty() || pieces_stream != blocks_stream) {
      std::fprintf(stderr, "the streams differ\n");
      return 1;
    }
    start = Clock::now();
    zolvan_check_report report;
    const int verdict = zolvan_check_stream(blocks_stream.data(), blocks_stream.size(), &report);
    best_check = std::min(best_check, milliseconds_since(start));
    if (verdict != ZOLVAN_OK) {
      std::fprintf(stderr, "the check says: %s\n", zolvan_strerror(verdict));
      return 1;
    }
  }
  std::printf("%.0f s of stereo demo material, %zu bytes of stream, best of %d:\n", seconds, blocks_stream.size(),
              repeats);
  std::printf("  code_block, 1024 frames a call: %.1f ms\n", best_blocks);
  std::printf("  write, %zu frames a call: %.1f ms (%+.1f %%)\n", piece, best_pieces,
              100 * (best_pieces / best_blocks - 1));
  std::printf("  check_stream: %.1f ms (%.0f times real time)\n", best_check, seconds * 1000 / best_check);
  return 0;
}
