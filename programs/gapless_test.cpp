// Exact length through both programs: zolvan --gapless and zolvandec
// --gapless give back exactly the input's samples, sample-aligned, for
// lengths around a block and a few seconds, mono to 8 channels; the other
// pairings give the old lengths, and the decoder notes a missing end.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/test_support.h"
#include "tools/compare.h"
#include "tools/demo_signal.h"

namespace {

const std::string ENCODER = ZOLVAN_ENCODER_PATH;
const std::string DECODER = ZOLVAN_DECODER_PATH;
constexpr uint32_t RATE = 44100;
constexpr size_t BLOCK = 1024;

// SNR of the music-like demo material over the whole file and over its
// last block (which the stream lacks without --gapless).
constexpr double MIN_SNR_DB = 30;

// The first `frames` frames of the demo material.
std::vector<int16_t> demo(int channels, size_t frames) {
  std::vector<int16_t> samples = make_demo_signal(channels, RATE, static_cast<double>(frames + RATE) / RATE);
  samples.resize(frames * static_cast<size_t>(channels));
  return samples;
}

// The part of w from frame `first` on.
WaveSamples tail(const WaveSamples& w, size_t first) {
  WaveSamples t = w;
  t.samples.erase(t.samples.begin(), t.samples.begin() + static_cast<long>(std::min(first, w.frames()) * w.channels));
  return t;
}

class Gapless : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(Gapless, DecodedLengthEqualsInputLength) {
  const size_t lengths[] = {0, 1, BLOCK - 1, BLOCK, BLOCK + 1, 3 * RATE + 7};
  for (int channels = 1; channels <= 8; ++channels) {
    for (size_t frames : lengths) {
      const std::string where = std::to_string(channels) + " channels, " + std::to_string(frames) + " frames";
      WaveSamples input;
      input.channels = static_cast<uint32_t>(channels);
      input.sample_rate = RATE;
      input.samples = demo(channels, frames);
      write_file(path("in.wav"), wave16_image(static_cast<uint16_t>(channels), RATE, input.samples));
      const CommandResult enc = run_command({ENCODER, "-qf", "--gapless", path("in.wav"), path("s.zlv")});
      ASSERT_EQ(enc.status, 0) << where << enc.err;
      const CommandResult dec = run_command({DECODER, "-q", "--gapless", path("s.zlv"), path("out.wav")});
      ASSERT_EQ(dec.status, 0) << where << dec.err;
      EXPECT_EQ(dec.err, "") << where;
      WaveSamples decoded;
      ASSERT_TRUE(read_wave16_file(path("out.wav"), &decoded)) << where;
      EXPECT_EQ(decoded.channels, input.channels) << where;
      ASSERT_EQ(decoded.frames(), frames) << where;
      if (frames < BLOCK) continue;  // too short for a meaningful ratio
      const ComparisonResult whole = compare_aligned(input, decoded, 0);
      const ComparisonResult last_block = compare_aligned(tail(input, frames - BLOCK), tail(decoded, frames - BLOCK), 0);
      EXPECT_GE(whole.overall_snr_db, MIN_SNR_DB) << where;
      EXPECT_GE(last_block.overall_snr_db, MIN_SNR_DB) << where;
      std::printf("%s: SNR %.1f dB, last block %.1f dB\n", where.c_str(), whole.overall_snr_db, last_block.overall_snr_db);
    }
  }
}

// Each side with and without --gapless: the decoded length, and the note
// on standard error when the stream lacks the source's end.
TEST_F(Gapless, PairingsAndTheMissingEndNote) {
  const size_t frames = 5000;  // 5 blocks, the last with 904 frames
  write_file(path("in.wav"), wave16_image(2, RATE, demo(2, frames)));
  struct Case {
    bool encode_gapless;
    bool decode_gapless;
    size_t decoded_frames;
    size_t missing;  // frames per channel noted as missing
  };
  const Case cases[] = {
      {false, false, 5 * BLOCK, frames - 4 * BLOCK},  // as always: the last block lost behind the delay
      {false, true, 4 * BLOCK, frames - 4 * BLOCK},
      {true, false, 6 * BLOCK, 0},
      {true, true, frames, 0},
  };
  for (const Case& c : cases) {
    const std::string where = std::string("encode ") + (c.encode_gapless ? "--gapless" : "plain") + ", decode " +
                              (c.decode_gapless ? "--gapless" : "plain");
    std::vector<std::string> enc = {ENCODER, "-qf", path("in.wav"), path("s.zlv")};
    if (c.encode_gapless) enc.push_back("--gapless");
    ASSERT_EQ(run_command(enc).status, 0) << where;
    std::vector<std::string> dec = {DECODER, path("s.zlv"), path("out.wav")};
    if (c.decode_gapless) dec.push_back("--gapless");
    const CommandResult r = run_command(dec);
    ASSERT_EQ(r.status, 0) << where;
    WaveSamples decoded;
    ASSERT_TRUE(read_wave16_file(path("out.wav"), &decoded));
    EXPECT_EQ(decoded.frames(), c.decoded_frames) << where;
    const std::string note = c.missing == 0 ? "" :
        "zolvandec: the last " + std::to_string(c.missing) + " of the source's " + std::to_string(frames) +
        " samples per channel are missing (the stream was coded without --gapless, or is cut short)\n";
    EXPECT_EQ(r.err, note) << where;
  }
}

}  // namespace
