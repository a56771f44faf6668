#include "common/band_table.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct PublishedBand {
  int first;
  int count;
};

// The published layout: first bin and bin count of every band.
constexpr PublishedBand LAYOUT[BAND_COUNT] = {
    {0, 5},    {5, 5},    {10, 4},   {14, 5},   {19, 5},   {24, 6},   {30, 6},
    {36, 7},   {43, 8},   {51, 8},   {59, 10},  {69, 11},  {80, 13},  {93, 15},
    {108, 18}, {126, 21}, {147, 25}, {172, 32}, {204, 41}, {245, 53}, {298, 60},
    {358, 79}, {437, 114}, {551, 176}, {727, 297},
};

TEST(BandTable, LayoutMatchesPublishedTable) {
  int total = 0;
  for (int b = 0; b < BAND_COUNT; ++b) {
    EXPECT_EQ(band_first_bin(b), LAYOUT[b].first) << "band " << b;
    EXPECT_EQ(band_bin_count(b), LAYOUT[b].count) << "band " << b;
    total += band_bin_count(b);
  }
  EXPECT_EQ(total, BLOCK_LENGTH);
  for (int b : {-1, BAND_COUNT}) {  // no bin reaches these
    EXPECT_EQ(band_first_bin(b), 2048) << "band " << b;
    EXPECT_EQ(band_bin_count(b), 0) << "band " << b;
  }
}

TEST(BandTable, BoundaryBins) {
  EXPECT_LT(bark_of_frequency(0.0f), 0.0);  // negative rate, still band 0
  EXPECT_EQ(band_of_bin[0], 0);
  EXPECT_EQ(band_of_bin[726], 23);
  EXPECT_EQ(band_of_bin[727], 24);
  EXPECT_NEAR(bark_of_frequency(727 * 22050.0f / 1024.0f), 24.00012, 2e-5);
  EXPECT_EQ(band_of_bin[1023], 24);
  for (int k = 1; k < BLOCK_LENGTH; ++k) {
    ASSERT_GE(band_of_bin[k], band_of_bin[k - 1]);
    ASSERT_LE(band_of_bin[k] - band_of_bin[k - 1], 1);
  }
}

// The compiler's table is the rate formula evaluated by the processor, bin
// by bin (the volatile spacing keeps the evaluation at run time).
TEST(BandTable, CompiledTableEqualsRateFormulaAtRunTime) {
  volatile double rate = 22050.0;
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    const float f = static_cast<float>(k * rate * (1.0 / 1024.0));
    ASSERT_EQ(band_of_bin[k], static_cast<int32_t>(bark_of_frequency(f))) << "bin " << k;
  }
}

// First bin, count and start of every band equal a count over band_of_bin.
TEST(BandTable, LayoutEqualsCountOverBands) {
  for (int b = 0; b < BAND_COUNT; ++b) {
    int first = 2048;
    int count = 0;
    for (int k = BLOCK_LENGTH - 1; k >= 0; --k) {
      if (band_of_bin[k] == b) {
        first = k;
        ++count;
      }
    }
    EXPECT_EQ(band_first_bin(b), first) << "band " << b;
    EXPECT_EQ(band_bin_count(b), count) << "band " << b;
  }
  for (int b = 0; b <= BAND_COUNT; ++b) {
    int start = 0;
    while (start < BLOCK_LENGTH && band_of_bin[start] < b) ++start;
    EXPECT_EQ(band_start_bin(b), start) << "band " << b;
  }
}

TEST(BandTable, QuietThresholdExamples) {
  EXPECT_EQ(quiet_threshold(16), 220000.0f);
  EXPECT_NEAR(quiet_threshold(12), 738877.0f, 1.0f);
  EXPECT_NEAR(quiet_threshold(0) / 1.07804e8f, 1.0f, 1e-5f);
  EXPECT_NEAR(quiet_threshold(24) / 3.25811e9f, 1.0f, 1e-5f);
  for (int b = 0; b < BAND_COUNT; ++b) EXPECT_GE(quiet_threshold(b), 220000.0f) << "band " << b;
}

// The lookup gives exactly the documented expression, band by band.
TEST(BandTable, QuietThresholdEqualsItsFormula) {
  for (int b = 0; b < BAND_COUNT; ++b) {
    const double sum = static_cast<double>(quiet_threshold_db[b]) + static_cast<double>(5.263199f);
    const float expected = static_cast<float>(220000.0 * std::pow(10.0, sum * static_cast<double>(0.1f)));
    EXPECT_EQ(quiet_threshold(b), expected) << "band " << b;
  }
}

TEST(BandTable, LagWindow) {
  const std::array<float, LAG_WINDOW_LENGTH>& w = lag_window();
  EXPECT_NEAR(w[0], 0.999428f, 1e-6f);  // the half offset applies to entry 0 too
  EXPECT_NEAR(w[16], 0.536358f, 1e-6f);
  for (int i = 1; i < LAG_WINDOW_LENGTH; ++i) EXPECT_LT(w[i], w[i - 1]);
  EXPECT_EQ(&lag_window(), &w);  // built once
}

}  // namespace
