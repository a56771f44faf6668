// Throughput of independent streams coded at once through the C interface:
// a set of files of demo material is shared among N threads, each thread
// taking the next file and coding it with an encoder of its own (then
// decoding the streams the same way). Prints the audio seconds coded per
// wall-clock second for 1, 2 and nproc threads and the scaling against one
// thread, and checks that every stream and decoded sample equals the
// one-thread run's.
//
//   zolvan_threads [files [seconds per file [repeats]]]   (default 4 10 3)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "tools/demo_signal.h"
#include "zolvan.h"

namespace {

constexpr int CHANNELS = 2;
constexpr uint32_t RATE = 44100;

using Samples = std::vector<int16_t>;
using Stream = std::vector<uint8_t>;

// The outputs are written into vectors kept from run to run, so that the
// repeated runs time the coding, not the growth of fresh vectors.

// One file coded from start to end into *result; empty on any failure.
void encode(const Samples& samples, Stream* result) {
  Stream& stream = *result;
  stream.clear();
  zolvan_encoder* encoder =
      zolvan_encoder_create(CHANNELS, RATE, static_cast<uint32_t>(samples.size()), nullptr);
  if (encoder == nullptr) return;
  stream.resize(ZOLVAN_HEADER_BYTES);
  zolvan_encoder_header(encoder, stream.data());
  std::vector<uint8_t> out(ZOLVAN_BLOCK_MAX_BYTES);
  const size_t block = CHANNELS * ZOLVAN_BLOCK_FRAMES;
  for (size_t position = 0; position < samples.size(); position += block) {
    const size_t frames = std::min(block, samples.size() - position) / CHANNELS;
    size_t size = 0;
    if (zolvan_encoder_code_block(encoder, samples.data() + position, frames, out.data(), out.size(), &size) !=
        ZOLVAN_OK) {
      stream.clear();
      break;
    }
    stream.insert(stream.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(size));
  }
  zolvan_encoder_destroy(encoder);
}

void decode(const Stream& stream, Samples* result) {
  Samples& samples = *result;
  samples.clear();
  zolvan_decoder* decoder = zolvan_decoder_create(stream.data(), stream.size(), nullptr, nullptr);
  if (decoder == nullptr) return;
  Samples block(CHANNELS * ZOLVAN_BLOCK_FRAMES);
  size_t position = ZOLVAN_HEADER_BYTES;
  while (position < stream.size()) {
    size_t consumed = 0;
    int ready = 0;
    if (zolvan_decoder_decode(decoder, stream.data() + position, stream.size() - position, &consumed, block.data(),
                              block.size(), &ready) != ZOLVAN_OK) {
      samples.clear();
      break;
    }
    position += consumed;
    if (ready) samples.insert(samples.end(), block.begin(), block.end());
  }
  zolvan_decoder_destroy(decoder);
}

// Runs job(i) for every file index on `threads` threads, each taking the
// next index; returns the wall-clock seconds.
template <typename Job>
double run_shared(int threads, size_t files, const Job& job) {
  std::atomic<size_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < files;) job(i);
    });
  }
  for (std::thread& thread : pool) thread.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4;
  const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 10.0;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  if (files == 0 || seconds <= 0 || repeats <= 0) {
    std::fprintf(stderr, "usage: %s [files [seconds per file [repeats]]]\n", argv[0]);
    return 2;
  }
  // Every file different: the demo material at a slightly different rate
  // each, played as 44.1 kHz.
  std::vector<Samples> inputs;
  for (size_t i = 0; i < files; ++i) {
    inputs.push_back(make_demo_signal(CHANNELS, RATE + static_cast<uint32_t>(i) * 1000, seconds));
  }
  double audio_seconds = 0;
  for (const Samples& s : inputs) audio_seconds += static_cast<double>(s.size()) / CHANNELS / RATE;

  std::set<int> thread_counts = {1, 2, static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))};
  std::printf("%zu files of %.1f s stereo at 44.1 kHz, %.1f s of audio; best of %d runs; %u processors\n", files,
              seconds, audio_seconds, repeats, std::thread::hardware_concurrency());
  std::printf("threads  encode (x real time)  scaling  decode (x real time)  scaling  same as 1 thread\n");

  std::vector<Stream> reference_streams;
  std::vector<Samples> reference_samples;
  double encode_one = 0, decode_one = 0;
  bool all_same = true;
  for (int threads : thread_counts) {
    std::vector<Stream> streams(files);
    std::vector<Samples> decoded(files);
    double encode_time = 1e300, decode_time = 1e300;
    for (int r = 0; r < repeats; ++r) {
      const double encoding = run_shared(threads, files, [&](size_t i) { encode(inputs[i], &streams[i]); });
      const double decoding = run_shared(threads, files, [&](size_t i) { decode(streams[i], &decoded[i]); });
      encode_time = std::min(encode_time, encoding);
      decode_time = std::min(decode_time, decoding);
    }
    if (threads == 1) {
      reference_streams = streams;
      reference_samples = decoded;
      encode_one = audio_seconds / encode_time;
      decode_one = audio_seconds / decode_time;
    }
    bool same = streams == reference_streams && decoded == reference_samples;
    for (const Stream& s : streams) same = same && s.size() > ZOLVAN_HEADER_BYTES;
    all_same = all_same && same;
    const double encode_rate = audio_seconds / encode_time, decode_rate = audio_seconds / decode_time;
    std::printf("%7d  %20.1f  %7.2f  %20.1f  %7.2f  %s\n", threads, encode_rate, encode_rate / encode_one,
                decode_rate, decode_rate / decode_one, same ? "yes" : "NO");
  }
  return all_same ? 0 : 1;
}
