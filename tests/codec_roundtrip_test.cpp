// Whole-codec round trips through both programs: generated WAVE files of
// every input format, channel layouts and sample rates are encoded and
// decoded; the output must be the input delayed by one block, at a
// signal-to-noise ratio fitting the material; and both programs' output for
// the golden vectors of testdata/ is compared byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/stream_format.h"
#include "tests/golden.h"
#include "tests/test_support.h"
#include "tools/compare.h"
#include "tools/demo_signal.h"
#include "tools/test_signals.h"

namespace {

const std::string ENCODER = ZOLVAN_ENCODER_PATH;
const std::string DECODER = ZOLVAN_DECODER_PATH;
const std::string TESTDATA = ZOLVAN_TESTDATA_DIR;

enum class Format { Pcm8, Pcm16, Pcm24, Float32 };

// The WAVE file holding 16-bit samples in the given format.
Bytes wave_in_format(const std::vector<int16_t>& samples, uint16_t channels, uint32_t rate, Format format) {
  Bytes data;
  for (int16_t s : samples) {
    switch (format) {
      case Format::Pcm8:
        data.push_back(static_cast<uint8_t>((s >> 8) + 128));
        break;
      case Format::Pcm16:
        put_le16(&data, static_cast<uint16_t>(s));
        break;
      case Format::Pcm24: {
        const uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(s)) << 8;
        data.push_back(static_cast<uint8_t>(u));
        data.push_back(static_cast<uint8_t>(u >> 8));
        data.push_back(static_cast<uint8_t>(u >> 16));
        break;
      }
      case Format::Float32: {
        const float f = static_cast<float>(s) / 32768.0f;
        uint32_t u;
        std::memcpy(&u, &f, 4);
        put_le32(&data, u);
        break;
      }
    }
  }
  const uint16_t bits = format == Format::Pcm8 ? 8 : format == Format::Pcm16 ? 16 : format == Format::Pcm24 ? 24 : 32;
  return wave_image(channels, rate, bits, data, format == Format::Float32);
}

struct Case {
  const char* name;
  std::vector<TestSignal> signals;  // one per channel; empty: the music-like demo
  uint16_t channels;
  Format format;
  uint32_t rate;
  size_t frames;
};

// Lowest acceptable signal-to-noise ratio per kind of material at about
// 64 kbit/s per channel: tonal material codes far above noise-like
// material, whose masked noise is as loud as the masking allows.
double min_snr_db(const Case& c, size_t channel) {
  if (c.signals.empty()) return 30;  // music-like demo
  switch (c.signals[channel]) {
    case TestSignal::Sine: return 45;
    case TestSignal::Sweep: return 30;
    case TestSignal::SpeechLike: return 28;
    case TestSignal::Noise: return 5;
    case TestSignal::Transients: return 2.5;
    case TestSignal::Silence: return 0;
  }
  return 0;
}

std::vector<Case> cases() {
  using S = TestSignal;
  return {
      {"sine mono 16-bit 44.1k", {S::Sine}, 1, Format::Pcm16, 44100, 44100},
      {"music stereo 16-bit 44.1k", {}, 2, Format::Pcm16, 44100, 88200},
      {"sweep/speech stereo 24-bit 48k", {S::Sweep, S::SpeechLike}, 2, Format::Pcm24, 48000, 96000},
      {"noise/transients stereo float 32k", {S::Noise, S::Transients}, 2, Format::Float32, 32000, 64000},
      {"speech mono 8-bit 32k", {S::SpeechLike}, 1, Format::Pcm8, 32000, 40000},
      {"three channels 16-bit 44.1k", {S::Sine, S::SpeechLike, S::Transients}, 3, Format::Pcm16, 44100, 50000},
      {"eight channels 16-bit 48k",
       {S::Sine, S::Sweep, S::Noise, S::Transients, S::SpeechLike, S::Sine, S::Silence, S::Sweep},
       8, Format::Pcm16, 48000, 30000},
  };
}

std::vector<int16_t> case_samples(const Case& c) {
  if (c.signals.empty()) return make_demo_signal(c.channels, c.rate, static_cast<double>(c.frames) / c.rate);
  std::vector<std::vector<int16_t>> channels;
  uint32_t seed = 1;
  for (TestSignal s : c.signals) channels.push_back(make_test_signal(s, c.rate, c.frames, seed++));
  return interleave(channels);
}

TEST(CodecRoundTrip, DecodesToDelayedInput) {
  const std::string dir = make_temp_dir();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string in = dir + "/in.wav", stream = dir + "/s.zlv", out = dir + "/out.wav";
    write_file(in, wave_in_format(case_samples(c), c.channels, c.rate, c.format));
    ASSERT_EQ(run_program(ENCODER, {ENCODER, in, stream}).status, 0);
    ASSERT_EQ(run_program(DECODER, {DECODER, stream, out}).status, 0);

    WaveSamples input, decoded;
    ASSERT_TRUE(read_wave16_file(in, &input));  // the 16-bit samples the encoder saw
    ASSERT_TRUE(read_wave16_file(out, &decoded));
    EXPECT_EQ(decoded.channels, c.channels);
    EXPECT_EQ(decoded.sample_rate, c.rate);
    const size_t blocks = (c.frames + BLOCK_LENGTH - 1) / BLOCK_LENGTH;
    ASSERT_EQ(decoded.frames(), blocks * BLOCK_LENGTH);
    // The first block reproduces the silent history: nothing but the coding
    // noise that the first frame spreads back in time.
    double first_energy = 0, input_energy = 0;
    for (size_t i = 0; i < BLOCK_LENGTH * c.channels; ++i) first_energy += std::pow(decoded.samples[i], 2.0);
    for (int16_t s : input.samples) input_energy += std::pow(s, 2.0);
    const double first_ratio = std::sqrt((first_energy / (BLOCK_LENGTH * c.channels)) /
                                         std::max(1.0, input_energy / input.samples.size()));
    std::printf("%-36s first block RMS / input RMS %.4f\n", c.name, first_ratio);
    EXPECT_LT(first_ratio, 1.0);

    const ComparisonResult r = compare_aligned(input, decoded, BLOCK_LENGTH);
    EXPECT_EQ(r.frames, std::min(c.frames, (blocks - 1) * BLOCK_LENGTH));
    for (size_t ch = 0; ch < r.snr_db.size(); ++ch) {
      if (!c.signals.empty() && c.signals[ch] == TestSignal::Silence) {
        // A silent channel takes only the noise of its pair's mid/side bands.
        double noise = 0;
        for (size_t i = 0; i < decoded.frames(); ++i) noise += std::pow(decoded.samples[i * c.channels + ch], 2.0);
        EXPECT_LT(std::sqrt(noise / decoded.frames()), 16.0) << "channel " << ch;
        continue;
      }
      std::printf("%-36s channel %zu: SNR %.2f dB\n", c.name, ch, r.snr_db[ch]);
      EXPECT_GE(r.snr_db[ch], min_snr_db(c, ch)) << "channel " << ch;
    }
  }
}

// Over a minute of noise-like stereo input the shared reservoir holds the
// payload close to its long-term credit of 1486 bits per channel per block
// (the count that debits the reservoir runs 22 bits above what is written).
TEST(CodecRoundTrip, LongTermRate) {
  const uint32_t rate = 44100;
  const size_t frames = 60 * rate;
  const std::vector<int16_t> samples =
      interleave({make_test_signal(TestSignal::Noise, rate, frames, 3), make_test_signal(TestSignal::Noise, rate, frames, 4)});
  const std::string dir = make_temp_dir();
  write_file(dir + "/in.wav", wave16_image(2, rate, samples));
  ASSERT_EQ(run_program(ENCODER, {ENCODER, dir + "/in.wav", dir + "/s.zlv"}).status, 0);
  const Bytes stream = read_file(dir + "/s.zlv");
  const size_t blocks = (frames + BLOCK_LENGTH - 1) / BLOCK_LENGTH;
  const double payload_bits = 8.0 * (stream.size() - 13 - 2 * blocks);
  const double per_channel_block = payload_bits / (2.0 * blocks);
  std::printf("payload bits per channel per block: %.1f\n", per_channel_block);
  EXPECT_NEAR(per_channel_block, 1486, 1486 * 0.02);
}

// The streams of the golden inputs and the decoder's output for the golden
// streams, byte for byte (testdata/README). Any change of a single output
// byte fails here and names the first record or sample that differs; it
// breaks agreement with streams already written. The decoder runs on the
// golden stream, not on the one just written, so each program is held to
// its own file.
TEST(CodecRoundTrip, GoldenVectors) {
  const std::string dir = make_temp_dir();
  for (const char* name : GOLDEN_VECTORS) {
    SCOPED_TRACE(name);
    const std::string golden = TESTDATA + "/" + name;
    const Bytes golden_stream = read_file(golden + ".zlv");
    const Bytes golden_decoded = read_file(golden + ".decoded.wav");
    ASSERT_FALSE(golden_stream.empty());
    ASSERT_FALSE(golden_decoded.empty());

    ASSERT_EQ(run_program(ENCODER, {ENCODER, golden + ".wav", dir + "/s.zlv"}).status, 0);
    EXPECT_EQ(first_stream_difference(golden_stream, read_file(dir + "/s.zlv")), "");
    ASSERT_EQ(run_program(DECODER, {DECODER, golden + ".zlv", dir + "/out.wav"}).status, 0);
    EXPECT_EQ(first_wave_difference(golden_decoded, read_file(dir + "/out.wav")), "");
  }
}

}  // namespace
