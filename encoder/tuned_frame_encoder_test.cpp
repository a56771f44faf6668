// The tuned strategy's streams against the decoder: every record parses
// with exactly the bits written and zero padding, the stream decodes to the
// input's length and sound, the rate follows the allowance; and the C
// interface's switch, before the first block only, leaves the default
// stream untouched.
#include "encoder/tuned_frame_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "common/band_table.h"
#include "decoder/bit_reader.h"
#include "decoder/payload.h"
#include "decoder/reconstruct.h"
#include "decoder/stream_decoder.h"
#include "encoder/stream_encoder.h"
#include "tools/demo_signal.h"
#include "tools/test_signals.h"
#include "zolvan.h"

namespace {

struct Case {
  const char* name;
  int channels;
  uint32_t rate;
  std::vector<TestSignal> signals;  // per channel
  double min_snr_db;                // of every channel (all: energy within 3 dB)
  bool noise_bands;                 // the settings let noise-like bands go as noise
  bool stereo_by_cost = false;      // mid/side chosen by cost, not by the 2 dB rule
};

const Case CASES[] = {
    {"sine stereo", 2, 44100, {TestSignal::Sine, TestSignal::Sine}, 20.0, false},
    {"sweep and noise", 2, 44100, {TestSignal::Sweep, TestSignal::Noise}, 6.0, false},
    // Clicks out of silence go without a prediction filter (the held noise
    // rise keeps the quiet before them clean instead): less waveform SNR.
    // Noise-like high bands that the masking covers go as noise of their
    // level, which keeps the level but not the waveform: less SNR on flat
    // spectra (clicks, white noise).
    {"transients mono", 1, 44100, {TestSignal::Transients}, 4.0, false},
    {"speech-like 48 kHz", 2, 48000, {TestSignal::SpeechLike, TestSignal::SpeechLike}, 10.0, false},
    // White noise takes much of the noise its masking allows; at 32 kHz the
    // noise-like bands start lower (about 8.7 kHz).
    {"three channels", 3, 32000, {TestSignal::Sine, TestSignal::Noise, TestSignal::Transients}, 2.0, false},
    {"silence", 2, 44100, {TestSignal::Silence, TestSignal::Silence}, 0.0, false},
    {"noise bands", 2, 44100, {TestSignal::Noise, TestSignal::SpeechLike}, 0.0, true},
    {"stereo by cost", 2, 44100, {TestSignal::SpeechLike, TestSignal::Sweep}, 15.0, false, true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Coded {
  std::vector<int16_t> input;     // interleaved
  std::vector<uint8_t> records;   // without the header
  size_t blocks = 0;
};

// Codes interleaved input with the tuned strategy (its settings given, or
// the defaults), at a chosen rate where kbps is not 0.
Coded code_input(std::vector<int16_t> input, int channels, uint32_t rate, const TunedSettings* settings,
                 int kbps = 0) {
  Coded out;
  out.input = std::move(input);
  const size_t frames = out.input.size() / channels;
  StreamHeader header;
  header.channels = static_cast<uint8_t>(channels);
  header.sample_rate = rate;
  header.sample_count = static_cast<uint32_t>(out.input.size());
  StreamEncoder* encoder = stream_encoder_create(header);
  EXPECT_TRUE(stream_encoder_set_tuned(encoder, true));
  if (settings) *stream_encoder_tuned_settings(encoder) = *settings;
  if (kbps != 0) {
    RateSettings chosen;
    EXPECT_TRUE(rate_settings_for_target(kbps, channels, rate, &chosen));
    EXPECT_TRUE(stream_encoder_set_rate(encoder, chosen));
  }
  std::vector<uint8_t> block(STREAM_BLOCK_MAX_BYTES);
  for (size_t frame = 0;; frame += BLOCK_LENGTH) {
    const size_t n = std::min<size_t>(BLOCK_LENGTH, frames - frame);
    const size_t size = stream_encoder_code_block(encoder, out.input.data() + frame * channels,
                                                  static_cast<uint32_t>(n), block.data(), nullptr);
    out.records.insert(out.records.end(), block.begin(), block.begin() + size);
    out.blocks += 1;
    if (n != BLOCK_LENGTH) break;
  }
  stream_encoder_destroy(encoder);
  return out;
}

Coded code_tuned(const Case& c, size_t frames, const TunedSettings* settings = nullptr) {
  std::vector<std::vector<int16_t>> channels;
  for (int ch = 0; ch < c.channels; ++ch) {
    channels.push_back(make_test_signal(c.signals[ch], c.rate, frames, 3 + ch));
  }
  TunedSettings chosen = settings ? *settings : TunedSettings{};
  if (c.stereo_by_cost) chosen.stereo_bias = 1.0;
  if (c.noise_bands) {
    chosen.spectrum.noise_first_band = 12;
    chosen.spectrum.noise_flatness_db = -20.0;
    chosen.spectrum.noise_max_snr = 1e6;
  }
  return code_input(interleave(channels), c.channels, c.rate, &chosen);
}

// The decoded output of a coded stream: one block out per block in.
std::vector<int16_t> decode(const Coded& coded, int channels) {
  StreamDecoder* decoder = stream_decoder_create(channels);
  std::vector<int16_t> output;
  std::vector<int16_t> block(BLOCK_LENGTH * channels);
  size_t at = 0;
  for (size_t b = 0; b < coded.blocks; ++b) {
    for (int p = 0; p < channels; p += 2) {
      const size_t length = coded.records[at] | (coded.records[at + 1] << 8);
      stream_decoder_decode_record(decoder, p, coded.records.data() + at + RECORD_LENGTH_BYTES, length, block.data());
      at += RECORD_LENGTH_BYTES + length;
    }
    output.insert(output.end(), block.begin(), block.end());
  }
  stream_decoder_destroy(decoder);
  EXPECT_EQ(at, coded.records.size());
  return output;
}

class TunedStreamTest : public ::testing::TestWithParam<Case> {};

TEST_P(TunedStreamTest, EveryRecordParsesExactly) {
  const Case& c = GetParam();
  const Coded coded = code_tuned(c, 40 * BLOCK_LENGTH + 123);
  const auto state = std::make_unique<ReconstructState>();
  static PairSpectra parsed;
  size_t at = 0;
  int noise_bands = 0;
  int mid_side_bands = 0;
  for (size_t block = 0; block < coded.blocks; ++block) {
    for (int p = 0; p < c.channels; p += 2) {
      ASSERT_LE(at + RECORD_LENGTH_BYTES, coded.records.size());
      const size_t length = coded.records[at] | (coded.records[at + 1] << 8);
      const uint8_t* payload = coded.records.data() + at + RECORD_LENGTH_BYTES;
      ASSERT_LE(at + RECORD_LENGTH_BYTES + length, coded.records.size());
      BitReader reader = bitreader_create(payload, static_cast<int32_t>(length));
      decode_pair_spectra(state.get(), &reader, &parsed);
      SCOPED_TRACE("block " + std::to_string(block) + " pair " + std::to_string(p));
      // No bit missing (the reader never ran past the record), none left
      // over but the padding to the byte, and the padding zero.
      ASSERT_FALSE(reader.exhausted);
      ASSERT_EQ((reader.bits_consumed + 7) / 8, static_cast<int32_t>(length));
      const int padding = static_cast<int>(8 * length) - reader.bits_consumed;
      if (padding > 0) {
        ASSERT_EQ(payload[length - 1] & ((1 << padding) - 1), 0);
      }
      for (int b = 0; b < BAND_COUNT; ++b) mid_side_bands += parsed.ms_flags[b];
      for (int ch = 0; ch < 2; ++ch) {
        for (int b = 0; b < BAND_COUNT; ++b) {
          const int cb = parsed.spectrum[ch].codebook[b];
          ASSERT_TRUE(cb == NOISE_CODEBOOK || (cb >= 0 && cb <= 9)) << "band " << b << " codebook " << cb;
          if (cb == NOISE_CODEBOOK) {
            noise_bands += 1;
            ASSERT_GT(parsed.spectrum[ch].noise_level[b], 0);
          }
        }
      }
      at += RECORD_LENGTH_BYTES + length;
    }
  }
  EXPECT_EQ(at, coded.records.size());
  if (c.noise_bands) {
    EXPECT_GT(noise_bands, 0);
  }
  if (c.stereo_by_cost) {
    EXPECT_GT(mid_side_bands, 0);
  }
}

TEST_P(TunedStreamTest, DecodesToTheInputDelayedByOneBlock) {
  const Case& c = GetParam();
  const size_t frames = 40 * BLOCK_LENGTH + 123;
  const Coded coded = code_tuned(c, frames);
  const std::vector<int16_t> output = decode(coded, c.channels);
  // One block out per block in; the input comes out one block late.
  ASSERT_EQ(output.size(), coded.blocks * BLOCK_LENGTH * c.channels);
  for (int ch = 0; ch < c.channels; ++ch) {
    double signal = 0.0, error = 0.0, decoded = 0.0;
    for (size_t i = 0; i + BLOCK_LENGTH < output.size() / c.channels && i < frames; ++i) {
      const double x = coded.input[i * c.channels + ch];
      const double y = output[(i + BLOCK_LENGTH) * c.channels + ch];
      signal += x * x;
      error += (x - y) * (x - y);
      decoded += y * y;
    }
    if (signal == 0.0) {
      EXPECT_EQ(error, 0.0) << "channel " << ch;
      continue;
    }
    // Noise bands keep the level, values the waveform too.
    EXPECT_NEAR(10.0 * std::log10(decoded / signal), 0.0, 3.0) << "channel " << ch;
    if (!c.noise_bands) {
      const double snr = 10.0 * std::log10(signal / error);
      EXPECT_GE(snr, c.min_snr_db) << "channel " << ch;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, TunedStreamTest, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// Bands coded as mid/side over all records of a one-pair stream.
int mid_side_bands(const Coded& coded) {
  const auto state = std::make_unique<ReconstructState>();
  static PairSpectra parsed;
  int count = 0;
  for (size_t at = 0; at + RECORD_LENGTH_BYTES <= coded.records.size();) {
    const size_t length = coded.records[at] | (coded.records[at + 1] << 8);
    BitReader reader = bitreader_create(coded.records.data() + at + RECORD_LENGTH_BYTES, static_cast<int32_t>(length));
    decode_pair_spectra(state.get(), &reader, &parsed);
    for (int b = 0; b < BAND_COUNT; ++b) count += parsed.ms_flags[b];
    at += RECORD_LENGTH_BYTES + length;
  }
  return count;
}

// The highest band that any record of a one-pair stream codes, with values
// or as noise.
int highest_band(const Coded& coded) {
  const auto state = std::make_unique<ReconstructState>();
  static PairSpectra parsed;
  int highest = -1;
  for (size_t at = 0; at + RECORD_LENGTH_BYTES <= coded.records.size();) {
    const size_t length = coded.records[at] | (coded.records[at + 1] << 8);
    BitReader reader = bitreader_create(coded.records.data() + at + RECORD_LENGTH_BYTES, static_cast<int32_t>(length));
    decode_pair_spectra(state.get(), &reader, &parsed);
    for (int ch = 0; ch < 2; ++ch) {
      for (int b = 0; b < BAND_COUNT; ++b) {
        if (parsed.spectrum[ch].codebook[b] != 0) highest = std::max(highest, b);
      }
    }
    at += RECORD_LENGTH_BYTES + length;
  }
  return highest;
}

// Full-band noise at chosen rates: below 28 kbit/s per channel the bands
// above 21 (9.5 kHz) go, below 36 those above 22 (12 kHz); from 40 up, and
// at a constant quality (which a chosen rate does not steer), the top band
// is coded.
TEST(TunedBandwidth, NarrowsAtLowRatesOnly) {
  struct Width {
    int kbps;        // stereo
    double quality;  // -1: the rate's
    int top;
  };
  const Width widths[] = {{48, -1.0, 21}, {64, -1.0, 22}, {80, -1.0, BAND_COUNT - 1}, {48, 2.0, BAND_COUNT - 1}};
  std::vector<std::vector<int16_t>> channels;
  for (int ch = 0; ch < 2; ++ch) channels.push_back(make_test_signal(TestSignal::Noise, 44100, 60 * BLOCK_LENGTH, 9 + ch));
  const std::vector<int16_t> input = interleave(channels);
  for (const Width& w : widths) {
    SCOPED_TRACE(testing::Message() << w.kbps << " kbit/s, quality " << w.quality);
    TunedSettings settings;
    settings.quality = w.quality;
    EXPECT_EQ(highest_band(code_input(input, 2, 44100, &settings, w.kbps)), w.top);
  }
}

// Mid/side only where the channels are correlated: one sound at two levels
// goes mostly mid/side; two independent noises of one level (wide stereo)
// go left/right, which the 2 dB rule alone would code as mid/side.
TEST(TunedStereo, MidSideOnlyForCorrelatedChannels) {
  constexpr size_t FRAMES = 30 * BLOCK_LENGTH;
  const std::vector<int16_t> a = make_test_signal(TestSignal::Noise, 44100, FRAMES, 3);
  const std::vector<int16_t> b = make_test_signal(TestSignal::Noise, 44100, FRAMES, 4);
  std::vector<int16_t> quieter(FRAMES);
  for (size_t i = 0; i < FRAMES; ++i) quieter[i] = static_cast<int16_t>(std::lround(0.9 * a[i] + 0.05 * b[i]));
  TunedSettings rule_alone;
  rule_alone.side_ratio_max = 0.0;
  const int all_bands = 31 * BAND_COUNT;  // one record per block, the last one partial
  const int correlated = mid_side_bands(code_input(interleave({a, quieter}), 2, 44100, nullptr));
  const int wide = mid_side_bands(code_input(interleave({a, b}), 2, 44100, nullptr));
  const int wide_rule_alone = mid_side_bands(code_input(interleave({a, b}), 2, 44100, &rule_alone));
  EXPECT_GT(correlated, all_bands * 9 / 10);
  EXPECT_GT(wide_rule_alone, all_bands / 2);
  // Narrow low bands of independent noises can still look correlated.
  EXPECT_LT(wide, wide_rule_alone / 3);
}

// Clicks out of near silence: the noise of the block that holds a click
// spreads over its whole window, into the quiet before the click (pre-echo).
// Holding the rise of the allowed noise in such blocks (and coding them
// without a prediction filter) keeps that noise well below what it is when
// they are treated as ordinary blocks.
TEST(TunedAttack, ClicksOutOfSilenceKeepThePreEchoDown) {
  constexpr uint32_t RATE = 44100;
  constexpr size_t FRAMES = 60 * BLOCK_LENGTH;
  constexpr size_t PERIOD = 16411;  // three clicks, each at another phase of its block
  std::mt19937 rng(11);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<int16_t> input(FRAMES);
  std::vector<size_t> clicks;
  for (size_t i = 0; i < FRAMES; ++i) {
    const size_t since = i % PERIOD;
    if (since == 0 && i >= 2 * BLOCK_LENGTH) clicks.push_back(i);
    const double click = i >= 2 * BLOCK_LENGTH ? 20000.0 * std::exp(-static_cast<double>(since) / 150.0) : 0.0;
    const double v = 20.0 * gauss(rng) + click * gauss(rng) * 0.5;
    input[i] = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
  }
  // Error energy in the 1024 samples before each click, in dB.
  auto pre_echo_db = [&](const TunedSettings& settings) {
    const Coded coded = code_input(input, 1, RATE, &settings);
    const std::vector<int16_t> output = decode(coded, 1);
    double error = 0.0;
    for (size_t click : clicks) {
      for (size_t i = click - BLOCK_LENGTH; i < click; ++i) {
        const double d = static_cast<double>(output[i + BLOCK_LENGTH]) - input[i];
        error += d * d;
      }
    }
    return 10.0 * std::log10(error / (clicks.size() * BLOCK_LENGTH));
  };
  TunedSettings ordinary;
  ordinary.sharp_attack_threshold = 0.0;
  const double held = pre_echo_db(TunedSettings{});
  const double free = pre_echo_db(ordinary);
  EXPECT_LT(held, free - 3.0) << "pre-echo " << held << " dB against " << free << " dB";
}

// The stream spends its allowance: over a long stationary signal the bits
// per block settle at the allowance, at any allowance.
TEST(TunedRate, FollowsTheAllowance) {
  const Case music{"noise", 2, 44100, {TestSignal::Noise, TestSignal::SpeechLike}, 0.0, false};
  for (int allowance : {700, 1486, 3000}) {
    TunedSettings settings;
    settings.bits_per_channel_block = allowance;
    const Coded coded = code_tuned(music, 300 * BLOCK_LENGTH, &settings);
    const double per_channel = 8.0 * coded.records.size() / coded.blocks / 2;
    EXPECT_NEAR(per_channel, allowance, 0.03 * allowance) << "allowance " << allowance;
  }
}

// The kbit/s of interleaved samples coded through the C interface at a
// chosen bit rate (0: the built-in one), by the tuned strategy or the
// reference; rate_first sets the rate before the strategy.
double coded_kbps(const std::vector<int16_t>& samples, int channels, uint32_t rate, int kbps, bool tuned,
                  bool rate_first = true) {
  zolvan_encoder* encoder = zolvan_encoder_create(channels, rate, 0, nullptr);
  EXPECT_NE(encoder, nullptr);
  if (encoder == nullptr) return 0.0;
  if (rate_first && kbps > 0) {
    EXPECT_EQ(zolvan_encoder_set_bitrate(encoder, kbps), ZOLVAN_OK);
  }
  if (tuned) {
    EXPECT_EQ(zolvan_encoder_set_tuned(encoder, 1), ZOLVAN_OK);
  }
  if (!rate_first && kbps > 0) {
    EXPECT_EQ(zolvan_encoder_set_bitrate(encoder, kbps), ZOLVAN_OK);
  }
  std::vector<uint8_t> out(ZOLVAN_BLOCK_MAX_BYTES);
  const size_t frames = samples.size() / channels;
  size_t bytes = 0;
  for (size_t frame = 0; frame < frames; frame += BLOCK_LENGTH) {
    const size_t n = std::min<size_t>(BLOCK_LENGTH, frames - frame);
    size_t size = 0;
    EXPECT_EQ(zolvan_encoder_code_block(encoder, samples.data() + frame * channels, n, out.data(), out.size(), &size),
              ZOLVAN_OK);
    bytes += size;
  }
  zolvan_encoder_destroy(encoder);
  return 8.0 * bytes / (static_cast<double>(frames) / rate) / 1000.0;
}

// A bit rate chosen through the C interface, before or after the switch,
// is the tuned stream's average (records with their lengths counted).
TEST(TunedRate, FollowsAChosenBitRate) {
  struct Target {
    int channels;
    uint32_t rate;
    int kbps;
    bool rate_first;  // zolvan_encoder_set_bitrate before zolvan_encoder_set_tuned
  };
  const Target targets[] = {{2, 44100, 96, true}, {2, 44100, 192, false}, {1, 48000, 48, false}, {3, 32000, 150, true}};
  for (const Target& t : targets) {
    SCOPED_TRACE(std::to_string(t.channels) + " channels at " + std::to_string(t.kbps) + " kbit/s");
    constexpr size_t BLOCKS = 300;
    std::vector<std::vector<int16_t>> channels;
    for (int ch = 0; ch < t.channels; ++ch) {
      channels.push_back(make_test_signal(TestSignal::Noise, t.rate, BLOCKS * BLOCK_LENGTH, 5 + ch));
    }
    const double kbps = coded_kbps(interleave(channels), t.channels, t.rate, t.kbps, true, t.rate_first);
    EXPECT_NEAR(kbps, t.kbps, 0.03 * t.kbps);
  }
}

// Music-like material that changes over time: 0.25 s notes fading out
// over their length, eight of them repeated. Channels of such different
// demand in one stream are where a rate state shared by pairs of unequal
// allowance overdraws (5 and 7 channels at 16 kbit/s per channel came out
// 8.6 % over).
std::vector<int16_t> notes_and_bursts(int channels, uint32_t rate, double seconds) {
  const size_t frames = static_cast<size_t>(seconds * rate);
  const size_t note = rate / 4;
  const double pi = std::acos(-1.0);
  std::mt19937 random(25);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  constexpr double NOISE_WEIGHT[3] = {0.03, 0.03, 1.0};
  std::vector<int16_t> out(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    const int index = static_cast<int>(i / note) % 8;
    const double t = static_cast<double>(i % note) / rate;
    const double fade = t < 0.05 ? 1.0 : 1.0 - (t - 0.05) / 0.2;
    for (int ch = 0; ch < channels; ++ch) {
      double v = 0.0;
      // A plucked note (the channel's own, three semitones up each note)
      // with a little noise, or, every third channel, a burst of noise.
      const double semitones = (5 * ch + 3 * index) % 24;
      const double f0 = 130.81 * std::pow(2.0, semitones / 12.0);
      for (int k = 1; k <= 12 && k * f0 < rate / 2.0; ++k) {
        v += std::exp(-t * 6.0 * k) * std::sin(2.0 * pi * k * f0 * t) / k;
      }
      v = (ch % 3 == 2 ? 0.0 : 0.6 * v) + NOISE_WEIGHT[ch % 3] * noise(random);
      out[i * channels + ch] = static_cast<int16_t>(std::lround(std::clamp(0.7 * fade * v, -1.0, 1.0) * 32767.0));
    }
  }
  return out;
}

// Every channel count, at a low, a middle and a high rate per channel:
// both strategies hold the chosen rate on such material.
TEST(TunedRate, HoldsAChosenRateOnEveryChannelCount) {
  constexpr uint32_t RATE = 44100;
  for (int channels = 1; channels <= MAX_CHANNELS; ++channels) {
    const std::vector<int16_t> samples = notes_and_bursts(channels, RATE, 6.0);
    for (int per_channel : {16, 48, 128}) {
      const int target = per_channel * channels;
      for (bool tuned : {false, true}) {
        SCOPED_TRACE(std::to_string(channels) + " channels at " + std::to_string(target) + " kbit/s, " +
                     (tuned ? "tuned" : "reference"));
        EXPECT_NEAR(coded_kbps(samples, channels, RATE, target, tuned), target, 0.03 * target);
      }
    }
  }
}

// Silence, and noise below the model's quiet floor, cost the fewest bits
// the format has (the records of silent spectra, 7.3 kbit/s for stereo at
// 44.1 kHz) at the lowest, the built-in and the highest chosen rate, with
// either strategy. The reference without a chosen rate keeps its rule.
TEST(TunedRate, SilenceCostsTheLeast) {
  constexpr uint32_t RATE = 44100;
  constexpr size_t FRAMES = 5 * RATE;
  constexpr double MOST_KBPS = 7.5;
  std::mt19937 random(26);
  std::uniform_int_distribution<int> coin(0, 1);
  std::normal_distribution<double> normal(0.0, 1.0);
  struct Input {
    const char* name;
    std::vector<int16_t> samples;
  };
  Input inputs[] = {{"digital silence", {}}, {"dither of one step", {}}, {"noise at -90 dBFS", {}}};
  for (size_t i = 0; i < 2 * FRAMES; ++i) {
    inputs[0].samples.push_back(0);
    inputs[1].samples.push_back(static_cast<int16_t>(coin(random) - coin(random)));  // triangular, -1..1
    inputs[2].samples.push_back(static_cast<int16_t>(std::lround(normal(random) * 32768.0 * std::pow(10.0, -4.5))));
  }
  int lowest = 0;
  int highest = 0;
  ASSERT_EQ(zolvan_bitrate_range(2, RATE, &lowest, &highest), ZOLVAN_OK);
  for (const Input& input : inputs) {
    for (int kbps : {0, lowest, 128, highest}) {
      for (bool tuned : {false, true}) {
        if (kbps == 0 && !tuned) continue;  // the default stream, unchanged
        SCOPED_TRACE(std::string(input.name) + " at " + std::to_string(kbps) + " kbit/s, " +
                     (tuned ? "tuned" : "reference"));
        EXPECT_LE(coded_kbps(input.samples, 2, RATE, kbps, tuned), MOST_KBPS);
      }
    }
  }
}

// Constant quality: the streams parse and decode, the rate and the SNR rise
// with the quality, and no chosen bit rate moves them.
TEST(TunedQuality, RateAndSnrRiseWithQuality) {
  constexpr uint32_t RATE = 44100;
  const std::vector<int16_t> samples = notes_and_bursts(2, RATE, 4.0);
  double last_bytes = 0.0;
  double last_snr = -1e9;
  for (double quality : {0.0, 2.5, 5.0, 7.5, 10.0}) {
    SCOPED_TRACE(quality);
    TunedSettings settings;
    settings.quality = quality;
    const Coded coded = code_input(samples, 2, RATE, &settings);
    const std::vector<int16_t> output = decode(coded, 2);
    double signal = 0.0, error = 0.0;
    for (size_t i = 0; i + BLOCK_LENGTH * 2 < output.size() && i < samples.size(); ++i) {
      const double d = samples[i] - output[i + BLOCK_LENGTH * 2];
      signal += static_cast<double>(samples[i]) * samples[i];
      error += d * d;
    }
    const double snr = 10.0 * std::log10(signal / error);
    const double bytes = static_cast<double>(coded.records.size());
    EXPECT_GT(bytes, last_bytes * 1.1);
    EXPECT_GT(snr, last_snr + 1.0);
    last_bytes = bytes;
    last_snr = snr;
    // The rate target is not used: any chosen rate gives the same stream.
    for (int kbps : {0, 48, 320}) {
      zolvan_encoder* encoder = zolvan_encoder_create(2, RATE, 0, nullptr);
      ASSERT_EQ(zolvan_encoder_set_quality(encoder, quality), ZOLVAN_OK);
      ASSERT_EQ(zolvan_encoder_set_tuned(encoder, 1), ZOLVAN_OK);
      if (kbps > 0) {
        ASSERT_EQ(zolvan_encoder_set_bitrate(encoder, kbps), ZOLVAN_OK);
      }
      std::vector<uint8_t> out(ZOLVAN_BLOCK_MAX_BYTES);
      std::vector<uint8_t> stream;
      for (size_t frame = 0; frame < samples.size() / 2; frame += BLOCK_LENGTH) {
        const size_t n = std::min<size_t>(BLOCK_LENGTH, samples.size() / 2 - frame);
        size_t size = 0;
        ASSERT_EQ(zolvan_encoder_code_block(encoder, samples.data() + 2 * frame, n, out.data(), out.size(), &size),
                  ZOLVAN_OK);
        stream.insert(stream.end(), out.begin(), out.begin() + size);
      }
      zolvan_encoder_destroy(encoder);
      EXPECT_TRUE(stream == coded.records) << "at " << kbps << " kbit/s";
    }
  }
}

TEST(TunedQuality, RefusesWhatItCannotUse) {
  zolvan_encoder* encoder = zolvan_encoder_create(2, 44100, 0, nullptr);
  EXPECT_EQ(zolvan_encoder_set_quality(encoder, 10.5), ZOLVAN_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(zolvan_encoder_set_quality(encoder, std::nan("")), ZOLVAN_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(zolvan_encoder_set_quality(encoder, 10.0), ZOLVAN_OK);
  EXPECT_EQ(zolvan_encoder_set_quality(encoder, -1.0), ZOLVAN_OK);
  const int16_t samples[2 * BLOCK_LENGTH] = {};
  std::vector<uint8_t> out(ZOLVAN_BLOCK_MAX_BYTES);
  size_t size = 0;
  ASSERT_EQ(zolvan_encoder_code_block(encoder, samples, BLOCK_LENGTH, out.data(), out.size(), &size), ZOLVAN_OK);
  EXPECT_EQ(zolvan_encoder_set_quality(encoder, 5.0), ZOLVAN_ERROR_TOO_LATE);
  zolvan_encoder_destroy(encoder);
  EXPECT_EQ(zolvan_encoder_set_quality(nullptr, 5.0), ZOLVAN_ERROR_NULL_ARGUMENT);
}

TEST(TunedInterface, SwitchesBeforeTheFirstBlockOnly) {
  std::vector<int16_t> samples = make_demo_signal(2, 44100, 0.2);
  std::vector<uint8_t> out(ZOLVAN_BLOCK_MAX_BYTES);
  // The bytes of the first two blocks with the switch set to `tuned`
  // (-1: never called).
  auto code = [&](int tuned) {
    zolvan_encoder* encoder = zolvan_encoder_create(2, 44100, 0, nullptr);
    if (tuned >= 0) {
      EXPECT_EQ(zolvan_encoder_set_tuned(encoder, tuned), ZOLVAN_OK);
    }
    std::vector<uint8_t> stream;
    for (int block = 0; block < 2; ++block) {
      size_t size = 0;
      EXPECT_EQ(zolvan_encoder_code_block(encoder, samples.data() + 2 * BLOCK_LENGTH * block, BLOCK_LENGTH,
                                          out.data(), out.size(), &size),
                ZOLVAN_OK);
      stream.insert(stream.end(), out.begin(), out.begin() + size);
    }
    // Too late now, whatever the value; the stream goes on as it was.
    EXPECT_EQ(zolvan_encoder_set_tuned(encoder, 1), ZOLVAN_ERROR_TOO_LATE);
    EXPECT_EQ(zolvan_encoder_set_tuned(encoder, 0), ZOLVAN_ERROR_TOO_LATE);
    zolvan_encoder_destroy(encoder);
    return stream;
  };
  const std::vector<uint8_t> reference = code(-1);
  EXPECT_EQ(code(0), reference);
  EXPECT_NE(code(1), reference);
  EXPECT_EQ(zolvan_encoder_set_tuned(nullptr, 1), ZOLVAN_ERROR_NULL_ARGUMENT);
  EXPECT_STRNE(zolvan_strerror(ZOLVAN_ERROR_TOO_LATE), zolvan_strerror(12345));
}

}  // namespace
