// Tests of resuming a decoder at any block: the walker frames every block
// of a stream exactly and follows its noise generator, so that a decoder
// restarted at the block before any block n gives, from n on, what a
// decoding from the start gives (on tuned streams whose noise bands carry
// the generator across blocks); a block cut short asks for more bytes
// without changing the state; a restart drops a half-given block.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tools/demo_signal.h"
#include "zolvan.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;
constexpr uint32_t RATE = 44100;
constexpr size_t BLOCK = ZOLVAN_BLOCK_FRAMES;

struct Stream {
  int channels = 0;
  Bytes bytes;
};

// A tuned, gapless stream of demo material (tuned streams have noise bands).
Stream encode(int channels, double seconds) {
  const Samples input = make_demo_signal(channels, RATE, seconds);
  const size_t frames = input.size() / static_cast<size_t>(channels);
  int status = 0;
  zolvan_encoder* enc = zolvan_encoder_create(channels, RATE, static_cast<uint32_t>(input.size()), &status);
  EXPECT_EQ(status, ZOLVAN_OK);
  EXPECT_EQ(zolvan_encoder_set_tuned(enc, 1), ZOLVAN_OK);
  Stream s{channels, Bytes(ZOLVAN_HEADER_BYTES)};
  zolvan_encoder_header(enc, s.bytes.data());
  const uint8_t* out = nullptr;
  size_t size = 0;
  EXPECT_EQ(zolvan_encoder_write(enc, input.data(), frames, &out, &size), ZOLVAN_OK);
  s.bytes.insert(s.bytes.end(), out, out + size);
  EXPECT_EQ(zolvan_encoder_finish(enc, 1, &out, &size), ZOLVAN_OK);
  s.bytes.insert(s.bytes.end(), out, out + size);
  zolvan_encoder_destroy(enc);
  return s;
}

struct Walk {
  std::vector<size_t> offsets;  // of every block, and the stream's end last
  std::vector<uint32_t> noise;  // at every block's start, and at the end last
};

Walk walk(const Stream& s) {
  zolvan_walker* walker = zolvan_walker_create(s.channels, nullptr);
  Walk w{{ZOLVAN_HEADER_BYTES}, {ZOLVAN_NOISE_START}};
  while (w.offsets.back() < s.bytes.size()) {
    size_t bytes = 0;
    uint32_t noise = w.noise.back();
    const size_t at = w.offsets.back();
    const int status = zolvan_walker_block(walker, s.bytes.data() + at, s.bytes.size() - at, &bytes, &noise);
    if (status != ZOLVAN_OK) {
      ADD_FAILURE() << "block at byte " << at << ": " << zolvan_strerror(status);
      break;
    }
    w.offsets.push_back(at + bytes);
    w.noise.push_back(noise);
  }
  zolvan_walker_destroy(walker);
  return w;
}

// Decodes blocks first.. of the stream, each given whole, after restarting
// the decoder with noise (no restart for first 0); all blocks' output.
Samples decode_from(const Stream& s, const Walk& w, size_t first, bool restart) {
  zolvan_decoder* dec = zolvan_decoder_create(s.bytes.data(), ZOLVAN_HEADER_BYTES, nullptr, nullptr);
  if (restart) {
    EXPECT_EQ(zolvan_decoder_restart(dec, w.noise[first]), ZOLVAN_OK);
  }
  Samples out;
  Samples block(static_cast<size_t>(s.channels) * BLOCK);
  for (size_t n = first; n + 1 < w.offsets.size(); ++n) {
    size_t consumed = 0;
    int ready = 0;
    const size_t bytes = w.offsets[n + 1] - w.offsets[n];
    EXPECT_EQ(zolvan_decoder_decode(dec, s.bytes.data() + w.offsets[n], bytes, &consumed, block.data(),
                                    block.size(), &ready),
              ZOLVAN_OK);
    EXPECT_EQ(consumed, bytes);
    EXPECT_EQ(ready, 1);
    out.insert(out.end(), block.begin(), block.end());
  }
  zolvan_decoder_destroy(dec);
  return out;
}

TEST(ZolvanResume, RestartAtEveryBlockGivesTheDecodingFromTheStart) {
  for (int channels : {1, 2, 5}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    const Stream s = encode(channels, 0.4);
    const Walk w = walk(s);
    ASSERT_EQ(w.offsets.back(), s.bytes.size());
    ASSERT_NE(w.noise.back(), ZOLVAN_NOISE_START) << "no noise band: the test would not test the noise state";
    const Samples linear = decode_from(s, w, 0, false);
    const size_t block_samples = static_cast<size_t>(channels) * BLOCK;
    for (size_t n = 1; n + 1 < w.offsets.size(); ++n) {
      // Pre-roll block n - 1, then n on as from the start.
      const Samples resumed = decode_from(s, w, n - 1, true);
      ASSERT_TRUE(std::equal(resumed.begin() + static_cast<ptrdiff_t>(block_samples), resumed.end(),
                             linear.begin() + static_cast<ptrdiff_t>(n * block_samples)))
          << "block " << n;
    }
  }
}

TEST(ZolvanResume, CutBlockAsksForMoreAndChangesNothing) {
  const Stream s = encode(5, 0.1);
  const Walk w = walk(s);
  zolvan_walker* walker = zolvan_walker_create(5, nullptr);
  const size_t at = w.offsets[1];
  const size_t whole = w.offsets[2] - at;
  for (size_t size = 0; size < whole; ++size) {
    size_t need = 0;
    uint32_t noise = w.noise[1];
    ASSERT_EQ(zolvan_walker_block(walker, s.bytes.data() + at, size, &need, &noise), ZOLVAN_ERROR_STREAM_CUT);
    EXPECT_GT(need, size);
    EXPECT_LE(need, whole);
    EXPECT_EQ(noise, w.noise[1]);
  }
  zolvan_walker_destroy(walker);
}

TEST(ZolvanResume, RestartDropsAHalfGivenBlockAndUndoesFinish) {
  const Stream s = encode(2, 0.1);
  const Walk w = walk(s);
  const Samples linear = decode_from(s, w, 0, false);
  zolvan_decoder* dec = zolvan_decoder_create(s.bytes.data(), ZOLVAN_HEADER_BYTES, nullptr, nullptr);
  Samples block(2 * BLOCK);
  size_t consumed = 0;
  int ready = 0;
  // Half of block 2, then the end of the input.
  ASSERT_EQ(zolvan_decoder_decode(dec, s.bytes.data() + w.offsets[2], 5, &consumed, block.data(), block.size(),
                                  &ready),
            ZOLVAN_OK);
  ASSERT_EQ(zolvan_decoder_finish(dec, nullptr), ZOLVAN_OK);
  ASSERT_EQ(zolvan_decoder_restart(dec, w.noise[2]), ZOLVAN_OK);
  for (size_t n = 2; n <= 3; ++n) {
    ASSERT_EQ(zolvan_decoder_decode(dec, s.bytes.data() + w.offsets[n], w.offsets[n + 1] - w.offsets[n], &consumed,
                                    block.data(), block.size(), &ready),
              ZOLVAN_OK);
    ASSERT_EQ(ready, 1);
  }
  EXPECT_TRUE(std::equal(block.begin(), block.end(), linear.begin() + 3 * 2 * BLOCK));
  zolvan_decoder_destroy(dec);
}

TEST(ZolvanResume, MisuseGivesAStatus) {
  int status = 0;
  for (int channels : {0, 9}) {
    EXPECT_EQ(zolvan_walker_create(channels, &status), nullptr);
    EXPECT_EQ(status, ZOLVAN_ERROR_BAD_ARGUMENT);
  }
  zolvan_walker* walker = zolvan_walker_create(1, &status);
  ASSERT_EQ(status, ZOLVAN_OK);
  size_t bytes = 0;
  uint32_t noise = ZOLVAN_NOISE_START;
  const uint8_t in[2] = {};
  EXPECT_EQ(zolvan_walker_block(nullptr, in, 2, &bytes, &noise), ZOLVAN_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(zolvan_walker_block(walker, nullptr, 2, &bytes, &noise), ZOLVAN_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(zolvan_walker_block(walker, in, 2, nullptr, &noise), ZOLVAN_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(zolvan_walker_block(walker, in, 2, &bytes, nullptr), ZOLVAN_ERROR_NULL_ARGUMENT);
  // An empty record is a whole block of a mono stream.
  EXPECT_EQ(zolvan_walker_block(walker, in, 2, &bytes, &noise), ZOLVAN_OK);
  EXPECT_EQ(bytes, 2u);
  EXPECT_EQ(zolvan_decoder_restart(nullptr, 1), ZOLVAN_ERROR_NULL_ARGUMENT);
  zolvan_walker_destroy(walker);
  zolvan_walker_destroy(nullptr);
}

}  // namespace
