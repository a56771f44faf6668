// The reading layer's costs on a long stereo stream (demo material coded
// in memory by the reference strategy, or the tuned one, whose noise bands
// the walk follows): the first seek to the last frame, which walks the
// whole stream and builds the index; later seeks to the last frame and to
// random frames; and a whole reading as float and as int16 against
// decoding the same stream with zolvan_decoder_decode. Each figure is the
// best of `repeats` runs, in CPU time of the thread; the samples of every
// reading are checked against the decoder's.
//
//   zolvan_file_bench [minutes [repeats [tuned]]]   (default 60 3, reference)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "tools/demo_signal.h"
#include "zolvan.h"

namespace {

constexpr int CHANNELS = 2;
constexpr uint32_t RATE = 44100;
constexpr double LOOP_SECONDS = 10.0;  // demo material repeated to the length asked for

using Stream = std::vector<uint8_t>;

// The calling thread's CPU time: on a machine shared with other work it
// moves less than the wall clock.
struct Clock {
  using time_point = double;  // ms
  static time_point now() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  }
};

double ms_since(Clock::time_point start) { return Clock::now() - start; }

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "zolvan_file_bench: %s\n", what);
  std::exit(1);
}

// `frames` frames of looped demo material, coded block by block.
Stream encode(int64_t frames, bool tuned) {
  const std::vector<int16_t> loop = make_demo_signal(CHANNELS, RATE, LOOP_SECONDS);
  const int64_t loop_frames = static_cast<int64_t>(loop.size()) / CHANNELS;
  zolvan_encoder* encoder =
      zolvan_encoder_create(CHANNELS, RATE, static_cast<uint32_t>(frames * CHANNELS), nullptr);
  if (encoder == nullptr || (tuned && zolvan_encoder_set_tuned(encoder, 1) != ZOLVAN_OK)) fail("no encoder");
  Stream stream(ZOLVAN_HEADER_BYTES);
  zolvan_encoder_header(encoder, stream.data());
  std::vector<int16_t> block(CHANNELS * ZOLVAN_BLOCK_FRAMES);
  std::vector<uint8_t> out(ZOLVAN_BLOCK_MAX_BYTES);
  // One block past the input, so that the stream holds all of it.
  for (int64_t at = 0; at < frames + ZOLVAN_BLOCK_FRAMES; at += ZOLVAN_BLOCK_FRAMES) {
    const int64_t n = std::clamp<int64_t>(frames - at, 0, ZOLVAN_BLOCK_FRAMES);
    for (int64_t j = 0; j < n * CHANNELS; ++j) block[j] = loop[(at * CHANNELS + j) % (loop_frames * CHANNELS)];
    size_t size = 0;
    if (zolvan_encoder_code_block(encoder, block.data(), static_cast<size_t>(n), out.data(), out.size(), &size) !=
        ZOLVAN_OK) {
      fail("coding failed");
    }
    stream.insert(stream.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(size));
  }
  zolvan_encoder_destroy(encoder);
  return stream;
}

// A running FNV-1a hash of the output samples' bytes, to compare whole
// readings without keeping them.
struct Hash {
  uint64_t value = 14695981039346656037ull;
  template <class Sample>
  void add(const Sample* samples, size_t count) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(samples);
    for (size_t i = 0; i < count * sizeof(Sample); ++i) value = (value ^ bytes[i]) * 1099511628211ull;
  }
};

constexpr size_t BLOCK_SAMPLES = CHANNELS * ZOLVAN_BLOCK_FRAMES;

// The whole stream through zolvan_decoder_decode, as a player on the
// decoder does it: each block into one block buffer, its samples after the
// delay and up to `frames` frames converted to float when Sample is float.
// Hashes the output when hash is given.
template <class Sample>
double decode_ms(const Stream& stream, int64_t frames, Hash* hash) {
  const Clock::time_point start = Clock::now();
  zolvan_decoder* decoder = zolvan_decoder_create(stream.data(), ZOLVAN_HEADER_BYTES, nullptr, nullptr);
  if (decoder == nullptr) fail("no decoder");
  std::vector<int16_t> block(BLOCK_SAMPLES);
  std::vector<Sample> out(BLOCK_SAMPLES);
  size_t used = ZOLVAN_HEADER_BYTES;
  int64_t decoded = 0;  // frames, delay included
  while (used < stream.size()) {
    size_t consumed = 0;
    int ready = 0;
    zolvan_decoder_decode(decoder, stream.data() + used, stream.size() - used, &consumed, block.data(),
                          block.size(), &ready);
    used += consumed;
    if (!ready) continue;
    decoded += ZOLVAN_BLOCK_FRAMES;
    const Sample* samples;
    if constexpr (std::is_same_v<Sample, float>) {
      for (size_t i = 0; i < BLOCK_SAMPLES; ++i) out[i] = block[i] * (1.0f / 32768.0f);
      samples = out.data();
    } else {
      samples = block.data();
    }
    if (hash != nullptr && decoded > ZOLVAN_BLOCK_FRAMES) {
      const int64_t n = std::min<int64_t>(ZOLVAN_BLOCK_FRAMES, frames - (decoded - 2 * ZOLVAN_BLOCK_FRAMES));
      if (n > 0) hash->add(samples, static_cast<size_t>(n) * CHANNELS);
    }
  }
  zolvan_decoder_destroy(decoder);
  return ms_since(start);
}

zolvan_file* open(const Stream& stream) {
  int status = 0;
  zolvan_file* file = zolvan_file_open_memory(stream.data(), stream.size(), &status);
  if (file == nullptr) fail(zolvan_strerror(status));
  return file;
}

// A whole reading through the layer, 4096 frames at a time into one
// buffer, as a player reads. Hashes the output when hash is given.
template <class Sample, class Read>
double read_ms(const Stream& stream, int64_t frames, Read read, Hash* hash) {
  constexpr size_t FRAMES_PER_READ = 4096;
  const Clock::time_point start = Clock::now();
  zolvan_file* file = open(stream);
  std::vector<Sample> out(FRAMES_PER_READ * CHANNELS);
  int64_t got, total = 0;
  while ((got = read(file, out.data(), FRAMES_PER_READ)) > 0) {
    total += got;
    if (hash != nullptr) hash->add(out.data(), static_cast<size_t>(got) * CHANNELS);
  }
  zolvan_file_close(file);
  const double ms = ms_since(start);
  if (got < 0 || total != frames) fail("the reading ended early");
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 60.0;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const bool tuned = argc > 3 && std::strcmp(argv[3], "tuned") == 0;
  const int64_t frames = static_cast<int64_t>(minutes * 60.0 * RATE);
  if (frames < 2 * ZOLVAN_BLOCK_FRAMES) fail("too short: give minutes > 0.001");

  Clock::time_point start = Clock::now();
  const Stream stream = encode(frames, tuned);
  const int64_t blocks = (frames + ZOLVAN_BLOCK_FRAMES - 1) / ZOLVAN_BLOCK_FRAMES + 1;
  std::printf("%.1f min of stereo demo material, %s strategy: %.1f MB stream, %lld blocks (coded in %.1f s)\n",
              minutes, tuned ? "tuned" : "reference", stream.size() / 1e6, static_cast<long long>(blocks),
              ms_since(start) / 1000.0);

  // Seeks.
  double first = 1e30, again = 1e30, random_each = 1e30;
  std::vector<int16_t> frame(CHANNELS);
  std::mt19937 random(1);
  for (int r = 0; r < repeats; ++r) {
    zolvan_file* file = open(stream);
    start = Clock::now();
    if (zolvan_file_seek(file, frames - 1) != ZOLVAN_OK || zolvan_file_read(file, frame.data(), 1) != 1) {
      fail("seek to the last frame failed");
    }
    first = std::min(first, ms_since(start));
    start = Clock::now();
    if (zolvan_file_seek(file, frames - 1) != ZOLVAN_OK || zolvan_file_read(file, frame.data(), 1) != 1) {
      fail("second seek to the last frame failed");
    }
    again = std::min(again, ms_since(start));
    constexpr int RANDOM_SEEKS = 200;
    start = Clock::now();
    for (int i = 0; i < RANDOM_SEEKS; ++i) {
      const int64_t to = std::uniform_int_distribution<int64_t>(0, frames - 1)(random);
      if (zolvan_file_seek(file, to) != ZOLVAN_OK || zolvan_file_read(file, frame.data(), 1) != 1) {
        fail("random seek failed");
      }
    }
    random_each = std::min(random_each, ms_since(start) / RANDOM_SEEKS);
    zolvan_file_close(file);
  }
  std::printf("seek to the last frame and read it: first %.1f ms (walks %lld blocks, index %.1f MB), "
              "again %.3f ms; random seeks %.3f ms each\n",
              first, static_cast<long long>(blocks), blocks * 12 / 1e6, again, random_each);

  // Whole readings: timed, then once more with the outputs compared.
  double decode = 1e30, decode_float = 1e30, int16 = 1e30, floats = 1e30;
  for (int r = 0; r < repeats; ++r) {
    decode = std::min(decode, decode_ms<int16_t>(stream, frames, nullptr));
    decode_float = std::min(decode_float, decode_ms<float>(stream, frames, nullptr));
    int16 = std::min(int16, read_ms<int16_t>(stream, frames, zolvan_file_read, nullptr));
    floats = std::min(floats, read_ms<float>(stream, frames, zolvan_file_read_float, nullptr));
  }
  Hash decoder_int16, decoder_float, layer_int16, layer_float;
  decode_ms<int16_t>(stream, frames, &decoder_int16);
  decode_ms<float>(stream, frames, &decoder_float);
  read_ms<int16_t>(stream, frames, zolvan_file_read, &layer_int16);
  read_ms<float>(stream, frames, zolvan_file_read_float, &layer_float);
  if (layer_int16.value != decoder_int16.value || layer_float.value != decoder_float.value) {
    fail("the layer's samples differ from the decoder's");
  }
  const double seconds = static_cast<double>(frames) / RATE;
  std::printf("whole stream, zolvan_decoder_decode: int16 %.0f ms (%.0fx real time), and converted to float "
              "%.0f ms\n", decode, seconds / (decode / 1000.0), decode_float);
  std::printf("whole stream, reading layer: int16 %.0f ms (%+.1f %% against the decoder's int16), "
              "float %.0f ms (%+.1f %% against the decoder's float, %+.1f %% against its int16)\n",
              int16, 100.0 * (int16 / decode - 1.0), floats, 100.0 * (floats / decode_float - 1.0),
              100.0 * (floats / decode - 1.0));
  return 0;
}
