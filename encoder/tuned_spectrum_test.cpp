// The tuned allocation of one channel spectrum: the bits it counts are the
// bits it writes; trimming the bits (clamped bands, the scalefactor path)
// never costs more than the plain fit and keeps every band near its
// allowance; a band whose codebook one peak sets is clamped; covered
// noise-like high bands go as noise; a band coded in the last block that
// the model still hears keeps its peak.
#include "encoder/tuned_spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "common/band_table.h"
#include "decoder/bit_reader.h"
#include "decoder/payload.h"
#include "decoder/reconstruct.h"
#include "encoder/entropy_encoder.h"

namespace {

// A model state with every band's masking ratio and flatness given, its
// energies far above the quiet floor.
PsyState model_with(double ratio, double flatness_db) {
  constexpr double LOUD = 0x1p50;  // a power of two: the ratios stay as given
  PsyState model{};
  for (int b = 0; b < BAND_COUNT; ++b) {
    model.band_energy[b] = static_cast<float>(LOUD);
    model.threshold[b] = static_cast<float>(ratio * LOUD);
    model.flatness_db[b] = flatness_db;
    model.flatness_known[b] = true;
  }
  return model;
}

enum class Shape { Noise, Tones, Peaks, Slope };

struct Case {
  const char* name;
  Shape shape;
  double ratio;  // the model's masking ratio
  double flatness_db;
};

const Case CASES[] = {
    {"noise", Shape::Noise, 0.05, -2.0},
    {"tones", Shape::Tones, 0.01, -40.0},
    {"sparse peaks", Shape::Peaks, 0.02, -20.0},
    {"steep slope", Shape::Slope, 0.03, -5.0},
};

std::vector<float> spectrum(Shape shape, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<float> x(BLOCK_LENGTH);
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    switch (shape) {
      case Shape::Noise:
        x[i] = 3000.0f * gauss(rng) / (1.0f + i / 64.0f);
        break;
      case Shape::Tones:
        x[i] = (i % 37 == 5 ? 40000.0f / (1.0f + i / 200.0f) : 0.0f) + 20.0f * gauss(rng);
        break;
      case Shape::Peaks:
        x[i] = 30.0f * gauss(rng) + (rng() % 97 == 0 ? 5000.0f * gauss(rng) : 0.0f);
        break;
      case Shape::Slope:
        x[i] = gauss(rng) * static_cast<float>(std::exp(-i / 60.0) * 20000.0 + 1.0);
        break;
    }
  }
  return x;
}

// Squared error of band b as the decoder reconstructs the plan.
double band_error(const TunedChannel& ch, const std::vector<float>& x, int b) {
  double noise = 0.0;
  const double gain = std::exp2(0.25 * ch.scalefactor[b]);
  for (int i = band_first_bin(b); i < band_first_bin(b) + band_bin_count(b); ++i) {
    const double y = ch.codebook[b] > 0 ? std::pow(static_cast<double>(ch.quantized[i]), 4.0 / 3.0) * gain : 0.0;
    const double d = std::fabs(static_cast<double>(x[i])) - y;
    noise += d * d;
  }
  return noise;
}

class TunedSpectrumTest : public ::testing::TestWithParam<Case> {};

TEST_P(TunedSpectrumTest, CountsTheBitsItWritesAndTrimsWithinTheAllowance) {
  const Case& c = GetParam();
  const PsyState model = model_with(c.ratio, c.flatness_db);
  TunedSpectrumOptions trimmed;
  TunedSpectrumOptions plain;
  plain.clamp_steps = 0;
  plain.scalefactor_steps = 0;
  auto ch = std::make_unique<TunedChannel>();
  auto plain_plan = std::make_unique<TunedChannel>();
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    const std::vector<float> x = spectrum(c.shape, seed);
    for (int t = -12; t <= 12; t += 4) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " level " << t);
      tuned_channel_analyse(x.data(), model, plain, ch.get());
      const int plain_bits = tuned_channel_plan(ch.get(), t, plain);
      *plain_plan = *ch;
      tuned_channel_analyse(x.data(), model, trimmed, ch.get());
      const int bits = tuned_channel_plan(ch.get(), t, trimmed);
      EXPECT_LE(bits, plain_bits);

      // The count is what the writer writes, and the decoder's syntax reads
      // back the same numbers with no bit left over.
      std::vector<uint8_t> buffer(PAYLOAD_CAPACITY);
      BitWriter writer = bitwriter_create(buffer.data(), PAYLOAD_CAPACITY);
      tuned_channel_write(*ch, &writer);
      ASSERT_EQ(writer.bit_count, bits);
      bitwriter_flush(&writer);
      BitReader reader = bitreader_create(buffer.data(), PAYLOAD_CAPACITY);
      const auto state = std::make_unique<ReconstructState>();
      static ChannelSpectrum decoded;
      float coefficients[FRAME_LENGTH];
      decode_channel_spectrum(state.get(), &reader, &decoded, coefficients);
      EXPECT_EQ(reader.bits_consumed, bits);
      for (int b = 0; b < BAND_COUNT; ++b) {
        ASSERT_EQ(decoded.codebook[b], ch->codebook[b]) << "band " << b;
        if (ch->codebook[b] > 0) {
          ASSERT_EQ(decoded.scalefactor[b], ch->scalefactor[b]) << "band " << b;
        }
        if (ch->codebook[b] == NOISE_CODEBOOK) {
          ASSERT_EQ(decoded.noise_level[b], ch->noise_level[b]) << "band " << b;
        }
      }

      // Every coded band stays within its allowance, or within the plain
      // fit's error where even the finest step cannot reach the allowance.
      const double level_factor = std::exp2(0.5 * t);
      for (int b = 0; b < BAND_COUNT; ++b) {
        ASSERT_EQ(ch->codebook[b] > 0, plain_plan->codebook[b] > 0) << "band " << b;
        if (ch->codebook[b] <= 0) continue;
        const double allowed = ch->mask_ratio[b] * ch->energy[b] * level_factor;
        const double reached = std::max(allowed, band_error(*plain_plan, x, b));
        EXPECT_LE(band_error(*ch, x, b), reached * 1.0001) << "band " << b;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Spectra, TunedSpectrumTest, ::testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (ch == ' ') ch = '_';
                           }
                           return name;
                         });

// A wide band of small values with one loud peak: without clamping the peak
// sets a large codebook for all 176 bins; clamped, a smaller codebook can
// code the band in fewer bits. Over a range of peaks, clamping never costs
// bits or leaves the allowance, and it does clamp some.
TEST(TunedClamp, OnePeakDoesNotSetTheWholeBandsCodebook) {
  std::vector<float> x(BLOCK_LENGTH, 0.0f);
  std::mt19937 rng(7);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  const int first = band_first_bin(23);
  for (int i = first; i < first + band_bin_count(23); ++i) x[i] = 40.0f * gauss(rng);
  const PsyState model = model_with(0.05, -10.0);
  TunedSpectrumOptions clamped;
  clamped.scalefactor_steps = 0;
  TunedSpectrumOptions plain = clamped;
  plain.clamp_steps = 0;
  auto ch = std::make_unique<TunedChannel>();
  int clamped_bands = 0;
  for (float peak = 150.0f; peak <= 600.0f; peak += 10.0f) {
    SCOPED_TRACE(peak);
    x[first + 50] = peak;
    tuned_channel_analyse(x.data(), model, plain, ch.get());
    const int plain_bits = tuned_channel_plan(ch.get(), 0, plain);
    const int plain_codebook = ch->codebook[23];
    const double allowed = ch->mask_ratio[23] * ch->energy[23];
    tuned_channel_analyse(x.data(), model, clamped, ch.get());
    const int bits = tuned_channel_plan(ch.get(), 0, clamped);
    EXPECT_LE(bits, plain_bits);
    EXPECT_LE(band_error(*ch, x, 23), allowed);
    if (ch->clamp[23] < MAX_MAGNITUDE) {
      EXPECT_LT(ch->codebook[23], plain_codebook);
      EXPECT_LT(bits, plain_bits);
      clamped_bands += 1;
    }
  }
  EXPECT_GT(clamped_bands, 0);
}

// A band that the allowance covers is left out, unless it is a noise-like
// band high up with at least a fifth of the allowance in energy: then it
// goes as noise of its own level.
TEST(TunedNoiseFill, CoveredNoiseLikeHighBandsGoAsNoise) {
  struct FillCase {
    const char* name;
    int band;
    double flatness_db;
    int level_steps;  // above the level that just covers the band
    bool noise;
  };
  const FillCase cases[] = {
      {"noise-like, just covered", 23, -2.0, 0, true},
      {"noise-like, top band", 24, -2.0, 0, true},
      {"noise-like, far below the allowance", 23, -2.0, 8, false},
      {"tonal", 23, -40.0, 0, false},
      {"below the first noise band", 20, -2.0, 0, false},
  };
  const TunedSpectrumOptions options;
  auto ch = std::make_unique<TunedChannel>();
  std::mt19937 rng(11);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> x(BLOCK_LENGTH, 0.0f);
    for (int i = band_first_bin(c.band); i < band_first_bin(c.band) + band_bin_count(c.band); ++i) {
      x[i] = 300.0f * gauss(rng);
    }
    tuned_channel_analyse(x.data(), model_with(0.05, c.flatness_db), options, ch.get());
    const int cover = static_cast<int>(std::ceil(2.0 * std::log2(1.0 / ch->mask_ratio[c.band])));
    tuned_channel_plan(ch.get(), cover + c.level_steps, options);
    if (c.noise) {
      ASSERT_EQ(ch->codebook[c.band], NOISE_CODEBOOK);
      // Root-sum-square 2^(level / 8) within half a step of the band's.
      EXPECT_NEAR(ch->noise_level[c.band] / 8.0, 0.5 * std::log2(ch->energy[c.band]), 1.0 / 16.0);
    } else {
      EXPECT_EQ(ch->codebook[c.band], 0);
    }
  }
}

// A band that the level covers is held (kept at its peak) only when it was
// coded in the last block, the model hears it at level 0 and it lies above
// the quiet floor; a held band's peak comes back at about its own size,
// the other values at most as large, and the plan's bits are what is
// written. The written plan becomes the history of the next block.
TEST(TunedHeldBands, ABandCodedLastBlockKeepsItsPeakWhileTheModelHearsIt) {
  constexpr int BAND = 14;
  struct HeldCase {
    const char* name;
    bool coded_before;
    double ratio;   // the model's masking ratio
    bool quiet;     // the band below the quiet floor
    bool hold_bands;
    bool held;
  };
  const HeldCase cases[] = {
      {"coded before, heard", true, 0.05, false, true, true},
      {"not coded before", false, 0.05, false, true, false},
      {"masked at level 0", true, 2.0, false, true, false},
      {"below the quiet floor", true, 0.05, true, true, false},
      {"holding off", true, 0.05, false, false, false},
  };
  std::mt19937 rng(17);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<float> x(BLOCK_LENGTH, 0.0f);
  const int first = band_first_bin(BAND);
  const int peak_bin = first + band_bin_count(BAND) / 2;
  for (int i = first; i < first + band_bin_count(BAND); ++i) x[i] = 30.0f * gauss(rng);
  x[peak_bin] = -900.0f;
  x[band_first_bin(3)] = 5000.0f;  // one loud band elsewhere keeps the channel audible
  auto ch = std::make_unique<TunedChannel>();
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    PsyState model = model_with(c.ratio, -30.0);
    if (c.quiet) {
      model.band_energy[BAND] = 0.5f * quiet_threshold(BAND);
      model.threshold[BAND] = static_cast<float>(c.ratio) * model.band_energy[BAND];
    }
    TunedSpectrumOptions options;
    options.hold_bands = c.hold_bands;
    TunedHistory history;
    history.coded[BAND] = c.coded_before;
    tuned_channel_analyse(x.data(), model, options, ch.get(), &history);
    // A level well above the one that covers the band.
    const double ratio = std::min(ch->mask_ratio[BAND], 1.0);
    const int cover = static_cast<int>(std::ceil(2.0 * std::log2(1.0 / ratio))) + 6;
    const int bits = tuned_channel_plan(ch.get(), cover, options);
    std::vector<uint8_t> buffer(PAYLOAD_CAPACITY);
    BitWriter writer = bitwriter_create(buffer.data(), PAYLOAD_CAPACITY);
    tuned_channel_write(*ch, &writer, &history);
    EXPECT_EQ(writer.bit_count, bits);
    EXPECT_EQ(history.coded[BAND], c.held);
    if (!c.held) {
      EXPECT_EQ(ch->codebook[BAND], 0);
      continue;
    }
    ASSERT_GE(ch->codebook[BAND], 1);
    const double gain = std::exp2(0.25 * ch->scalefactor[BAND]);
    const double peak = std::pow(static_cast<double>(ch->quantized[peak_bin]), 4.0 / 3.0) * gain;
    EXPECT_EQ(ch->sign[peak_bin], -1);
    EXPECT_GT(peak, 900.0 / 1.5);
    EXPECT_LT(peak, 900.0 * 1.5);
    for (int i = first; i < first + band_bin_count(BAND); ++i) EXPECT_LE(ch->quantized[i], ch->quantized[peak_bin]);
  }
}

// A channel the model finds below its quiet floor in every band is left
// out whole, even at the finest level; with one band above the floor it is
// coded as before, the bands below the floor too.
TEST(TunedQuietFloor, AChannelBelowItIsLeftOutAtAnyLevel) {
  std::vector<float> x(BLOCK_LENGTH);
  std::mt19937 rng(13);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  for (float& v : x) v = 300.0f * gauss(rng);
  PsyState model = model_with(0.01, -2.0);
  for (int b = 0; b < BAND_COUNT; ++b) {
    model.band_energy[b] = 0.5f * quiet_threshold(b);
    model.threshold[b] = 0.01f * model.band_energy[b];
  }
  const TunedSpectrumOptions options;
  auto ch = std::make_unique<TunedChannel>();
  tuned_channel_analyse(x.data(), model, options, ch.get());
  EXPECT_FALSE(tuned_channel_audible(*ch));
  tuned_channel_plan(ch.get(), TUNED_LEVEL_MIN, options);
  for (int b = 0; b < BAND_COUNT; ++b) EXPECT_EQ(ch->codebook[b], 0) << "band " << b;

  constexpr int LOUD_BAND = 12;
  model.band_energy[LOUD_BAND] = 4.0f * quiet_threshold(LOUD_BAND);
  model.threshold[LOUD_BAND] = 0.01f * model.band_energy[LOUD_BAND];
  tuned_channel_analyse(x.data(), model, options, ch.get());
  EXPECT_TRUE(tuned_channel_audible(*ch));
  tuned_channel_plan(ch.get(), TUNED_LEVEL_MIN, options);
  EXPECT_GT(ch->codebook[LOUD_BAND], 0);
  EXPECT_GT(ch->codebook[LOUD_BAND - 1], 0);
}

}  // namespace
