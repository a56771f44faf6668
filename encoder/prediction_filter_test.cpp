// Prediction filter analysis: the send/no-send decisions, the quantizer
// cells, the field layout (read back with the decoder's syntax), the
// analysis filter's edges and impulse response, the encoder-decoder round
// trip, and Levinson-Durbin against independent solutions.
#include "encoder/prediction_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/band_table.h"
#include "common/cpu_features.h"
#include "common/lpc.h"
#include "common/settle.h"
#include "decoder/bit_reader.h"
#include "decoder/payload.h"
#include "decoder/reconstruct.h"
#include "encoder/bit_writer.h"
#include "encoder/prediction_filter_reference.h"
#include "tests/test_support.h"

namespace {

// Bin positions of the band layout, checked against the band table in RegionsComeFromTheBandTable;
// 898 is 1024 - 126, the bins 126..1023.
constexpr int ANALYSIS_FIRST = 126;  // first bin of band 15
constexpr int ANALYSIS_LENGTH = 898;
constexpr int FILTER_FIRST = 59;  // first bin of band 10

// Seed of the random tests (ZOLVAN_TEST_SEED overrides it).
uint32_t test_seed() {
  static const uint32_t seed = ::test_seed(5u);
  return seed;
}

// A payload buffer with its writer; bits() lists what was written.
struct Payload {
  // 256 zeroed bytes, ample for one channel's filter fields: at most 1 + 4 + 4 * 16 = 69 bits plus
  // an 8-bit marker.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(256, 0);
  BitWriter writer = bitwriter_create(bytes.data(), 256);

  // Flushes a copy so the pending bits reach bytes while the writer itself keeps its position and
  // can still be appended to.
  std::string bits() {
    const int count = writer.bit_count;
    BitWriter flushed = writer;
    bitwriter_flush(&flushed);
    std::string out;
    // Bit i sits in byte i / 8, most significant bit first; only bit_count bits are listed, so the
    // flush padding never shows.
    for (int i = 0; i < count; ++i) out += (bytes[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return out;
  }
};

// k'[1..16] of a list of quantized values (missing entries 0).
void k_prime_of(const std::vector<int32_t>& q_list, int32_t q[FILTER_COEFFICIENT_COUNT],
                float k_prime[FILTER_COEFFICIENT_COUNT]) {
  for (int m = 0; m < FILTER_COEFFICIENT_COUNT; ++m) {
    // q_list[0] goes to q[1]; q[0] and k_prime[0] stay 0, and entries past the end of the list get
    // q = 0.
    q[m] = m >= 1 && m <= static_cast<int>(q_list.size()) ? q_list[m - 1] : 0;
    k_prime[m] = m == 0 ? 0.0f : reflection_from_q(q[m]);
  }
}

// Response of the all-pole filter with reflection coefficients k[1..order]
// to an impulse of height 1000 at bin start, over bins start..1023.
std::vector<float> all_pole_impulse_response(const std::vector<float>& k_list, int start) {
  float k[FILTER_COEFFICIENT_COUNT] = {};
  const int order = static_cast<int>(k_list.size());
  for (int m = 1; m <= order; ++m) k[m] = k_list[m - 1];
  float a[FILTER_COEFFICIENT_COUNT];
  // k_list becomes the direct-form a through reflection_to_lpc; the recursion below runs on a, not
  // on k.
  reflection_to_lpc(order, k, a);
  std::vector<double> h(BLOCK_LENGTH, 0.0);
  std::vector<float> x(BLOCK_LENGTH, 0.0f);
  for (int j = start; j < BLOCK_LENGTH; ++j) {
    double acc = j == start ? 1000.0 : 0.0;
    // h[j] is the impulse minus the sum of a[m] h[j - m], taken only over taps at or after start,
    // so bins before start neither feed nor receive the response; kept in double, returned as
    // float.
    for (int m = 1; m <= order && j - m >= start; ++m) acc -= static_cast<double>(a[m]) * h[j - m];
    h[j] = acc;
    x[j] = static_cast<float>(acc);
  }
  return x;
}

class FilterAnalysis : public ::testing::Test {};

TEST_F(FilterAnalysis, RegionsComeFromTheBandTable) {
  EXPECT_EQ(band_first_bin(FILTER_FIRST_BAND), FILTER_FIRST);
  EXPECT_EQ(band_first_bin(FILTER_ANALYSIS_FIRST_BAND), ANALYSIS_FIRST);
  EXPECT_EQ(band_first_bin(24) + band_bin_count(24), ANALYSIS_FIRST + ANALYSIS_LENGTH);
}

// With bins 126..1023 all zero, r[0] is 0 and levinson_durbin returns gain 0, so only the absent
// bit is written and x is left as it was, although bins 59..125 hold values a filter would have
// changed.
TEST_F(FilterAnalysis, SilentAnalysisRegionSendsNoFilterWhateverTheLowBinsHold) {
  std::mt19937 rng(test_seed());
  std::uniform_real_distribution<float> dist(-30000.0f, 30000.0f);
  std::vector<float> x(BLOCK_LENGTH, 0.0f);
  // Bins 59..125 lie inside the filter region but outside the analysis.
  for (int i = 0; i < ANALYSIS_FIRST; ++i) x[i] = dist(rng);
  // The largest value sits in bin 125, the last bin just below the analysis region.
  x[ANALYSIS_FIRST - 1] = 30000.0f;
  const std::vector<float> before = x;
  Payload p;
  encode_prediction_filter(&p.writer, x.data());
  EXPECT_EQ(p.bits(), "0");
  EXPECT_EQ(x, before);
}

TEST_F(FilterAnalysis, GainMustExceedTheSinglePrecisionThreshold) {
  const double at = static_cast<double>(1.4f);  // 1.399999976158142
  struct Case {
    double gain;
    bool sufficient;
  };
  const Case CASES[] = {
      {at, false},
      {std::nextafter(at, 0.0), false},
      {std::nextafter(at, 2.0), true},
      {1.4, true},  // the double 1.4 lies above the float threshold
      {0.0, false},
      {std::numeric_limits<double>::quiet_NaN(), false},
      {124.7, true},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.gain);
    // The comparison is strict and in double, so the float 1.4f itself fails while the slightly
    // larger double 1.4 passes.
    EXPECT_EQ(prediction_gain_sufficient(c.gain), c.sufficient);
  }
}

TEST_F(FilterAnalysis, GainAboveThresholdWithEveryCoefficientInTheZeroCellSendsNoFilter) {
  // The response of an order-8 all-pole filter with every k = -0.25 has a
  // gain of about 1.5 spread over eight small reflection coefficients.
  std::vector<float> x = all_pole_impulse_response(std::vector<float>(8, -0.25f), ANALYSIS_FIRST);
  // Bins below 126 lie outside the analysis region, so these constants have no say in the
  // decision.
  for (int i = 0; i < ANALYSIS_FIRST; ++i) x[i] = 500.0f;

  float r[FILTER_COEFFICIENT_COUNT];
  float k[FILTER_COEFFICIENT_COUNT];
  int32_t q[FILTER_COEFFICIENT_COUNT];
  float k_prime[FILTER_COEFFICIENT_COUNT];
  spectral_autocorrelation(x.data() + ANALYSIS_FIRST, ANALYSIS_LENGTH, r);
  apply_lag_window(r);
  const double gain = levinson_durbin(r, k);
  ASSERT_GT(gain, 1.4);
  quantize_reflection(k, q, k_prime);
  for (int m = 1; m <= MAX_FILTER_ORDER; ++m) {
    // These bounds are quantizer cell 0: trunc rounds toward zero, so q is 0 whenever asin(k) S +
    // 0.5 lies in (-1, 1). With S just below 15/pi, 0.1045 gives about 0.1047 * 4.775 = 0.49997,
    // plus 0.5 just under 1; with S just below 17/pi, -0.2737 gives about -0.2772 * 5.411 =
    // -1.4999, plus 0.5 just above -1.
    ASSERT_GT(k[m], -0.2737f) << m;
    ASSERT_LT(k[m], 0.1045f) << m;
    ASSERT_EQ(q[m], 0) << m;
  }
  // With every q at 0, every k' is 0, so the effective order is 0 and encode_prediction_filter
  // writes only the absent bit.
  EXPECT_EQ(effective_filter_order(k_prime), 0);

  const std::vector<float> before = x;
  Payload p;
  encode_prediction_filter(&p.writer, x.data());
  EXPECT_EQ(p.bits(), "0");
  EXPECT_EQ(x, before);
}

TEST_F(FilterAnalysis, DegenerateRecursionGivesZeroCoefficientsAndZeroGain) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> r;  // lags 0.. (the rest 0)
  };
  // Traces: constant r gives k1 = -r1 / r0 = -1 and alternating r gives +1; the quarter-rate case
  // has k1 = 0, then at i = 2 the sum is r2 = -1, so t = 1, err = 1 and the quotient is exactly 1;
  // {1, 2} gives k1 = -2; the NaN lag makes the i = 2 quotient NaN; the energy cases fail the r[0]
  // check before the loop.
  const Case CASES[] = {
      {"silent region", {0.0f, 0.0f}},
      {"constant (k1 = -1)", std::vector<float>(17, 1.0f)},
      {"alternating (k1 = +1)", {1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1}},
      {"quarter-rate sinusoid (k2 = +1)", {1, 0, -1, 0, 1, 0, -1, 0, 1, 0, -1, 0, 1, 0, -1, 0, 1}},
      {"beyond the unit circle", {1.0f, 2.0f}},
      {"NaN energy", {nan, 0.5f}},
      {"infinite energy", {inf, 1.0f}},
      {"NaN lag", {1.0f, 0.5f, nan}},
      {"negative energy", {-1.0f, 0.5f}},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    float r[FILTER_COEFFICIENT_COUNT] = {};
    for (size_t i = 0; i < c.r.size(); ++i) r[i] = c.r[i];
    float k[FILTER_COEFFICIENT_COUNT];
    // Filled with 9 first, so any entry the function left unwritten would show.
    for (float& v : k) v = 9.0f;
    EXPECT_EQ(levinson_durbin(r, k), 0.0);
    // k[0] is checked too: every index must come back 0.
    for (int m = 0; m < FILTER_COEFFICIENT_COUNT; ++m) EXPECT_EQ(k[m], 0.0f) << m;
  }
}

TEST_F(FilterAnalysis, NonFiniteOrOverflowingRegionSendsNoFilterAndKeepsTheCoefficients) {
  struct Case {
    const char* name;
    int bin;
    float value;
  };
  const Case CASES[] = {
      {"NaN", 700, std::numeric_limits<float>::quiet_NaN()},
      {"infinity", 300, std::numeric_limits<float>::infinity()},
      {"minus infinity", 1023, -std::numeric_limits<float>::infinity()},
      {"energy beyond float range", 126, 3e38f},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    std::vector<float> x(BLOCK_LENGTH);
    // The same cosine gets a filter in DecoderInverseFilterRestoresTheEncoderInput, so only the
    // planted value keeps one from being sent here.
    for (int j = 0; j < BLOCK_LENGTH; ++j) x[j] = 1000.0f * static_cast<float>(std::cos(0.3 * j));
    // Bin 126 is the analysis region's first bin, and 3e38 squared exceeds the float range; in
    // every case r[0] comes out infinite or NaN, so levinson_durbin returns gain 0.
    x[c.bin] = c.value;
    const std::vector<float> before = x;
    Payload p;
    encode_prediction_filter(&p.writer, x.data());
    EXPECT_EQ(p.bits(), "0");
    // memcmp compares bits, since a NaN bin would make == fail even when nothing changed.
    EXPECT_EQ(std::memcmp(x.data(), before.data(), sizeof(float) * BLOCK_LENGTH), 0);
  }
}

TEST_F(FilterAnalysis, QuantizerCells) {
  struct Case {
    float k;
    int32_t q;
    double k_prime;  // reconstruction value of the cell
  };
  // The largest float below 1.
  const float below_one = std::nextafter(1.0f, 0.0f);
  // Worked cells: 0.2 gives asin 0.2014 * 4.775 = 0.962, plus 0.5 is 1.462, truncated to 1; -0.3
  // gives -0.3047 * 5.411 = -1.649, plus 0.5 is -1.149, truncated toward zero to -1.
  const Case CASES[] = {
      {0.0f, 0, 0.0},
      {-0.0f, 0, 0.0},
      {0.1f, 0, 0.0},
      {-0.27f, 0, 0.0},
      {0.2f, 1, 0.2079117},
      {0.4f, 2, 0.4067366},
      // The cell edge at 0.5: asin(0.5) times the single-precision 15/pi
      // falls just short of 2.5, so 0.5 itself stays in cell 2.
      {0.5f, 2, 0.4067366},
      {std::nextafter(0.5f, 1.0f), 3, 0.5877852},
      {0.6f, 3, 0.5877852},
      {0.75f, 4, 0.7431448},
      {0.85f, 5, 0.8660254},
      {0.95f, 6, 0.9510565},
      {0.99f, 7, 0.9945219},
      {below_one, 7, 0.9945219},
      {-0.3f, -1, -0.1837495},
      {-0.5f, -2, -0.3612417},
      {-0.65f, -3, -0.5264322},
      {-0.8f, -4, -0.6736957},
      {-0.9f, -5, -0.7980173},
      {-0.95f, -6, -0.8951633},
      {-0.99f, -7, -0.9618257},
      {-below_one, -7, -0.9618257},
      // +-1 still fits the 3-bit field: both scales are a little below
      // 15/pi and 17/pi. Beyond +-1, k is clamped.
      {1.0f, 7, 0.9945219},
      {-1.0f, -7, -0.9618257},
      {2.0f, 7, 0.9945219},
      {-std::numeric_limits<float>::infinity(), -7, -0.9618257},
      {std::numeric_limits<float>::quiet_NaN(), 0, 0.0},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.k);
    // The same k at every index: each index is quantized on its own.
    float k[FILTER_COEFFICIENT_COUNT];
    for (float& v : k) v = c.k;
    int32_t q[FILTER_COEFFICIENT_COUNT];
    float k_prime[FILTER_COEFFICIENT_COUNT];
    quantize_reflection(k, q, k_prime);
    EXPECT_EQ(q[0], 0);
    EXPECT_EQ(k_prime[0], 0.0f);
    for (int m = 1; m <= MAX_FILTER_ORDER; ++m) {
      ASSERT_EQ(q[m], c.q) << m;
      // k' must lie within 5e-8 of the cell's reconstruction value.
      ASSERT_NEAR(k_prime[m], c.k_prime, 5e-8) << m;
    }
  }
}

TEST_F(FilterAnalysis, EffectiveOrderEndsAtTheLastNonZeroCoefficient) {
  struct Case {
    std::vector<int32_t> q;
    int order;
  };
  const Case CASES[] = {
      {{}, 0},
      {{-1}, 1},
      {{0, 0, 3}, 3},                                            // trailing zeros dropped
      {{2, 0, 0, -1, 0, 0}, 4},                                  // interior zeros kept
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1}, 16},  // only the last
      {{7, -7, 7, -7, 7, -7, 7, -7, 7, -7, 7, -7, 7, -7, 7, -7}, 16},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(::testing::PrintToString(c.q));
    int32_t q[FILTER_COEFFICIENT_COUNT];
    float k_prime[FILTER_COEFFICIENT_COUNT];
    // Every nonzero q here gives a k' of at least 0.18 in size, above the 0.1 threshold, so the
    // order ends at the last nonzero q.
    k_prime_of(c.q, q, k_prime);
    EXPECT_EQ(effective_filter_order(k_prime), c.order);
  }

  // The threshold is the single-precision 0.1 and counts as kept.
  float k_prime[FILTER_COEFFICIENT_COUNT] = {};
  k_prime[5] = -0.1f;
  // The float just below 0.1 at index 9 is dropped, so the order stops at 5 despite that later
  // nonzero entry.
  k_prime[9] = std::nextafter(0.1f, 0.0f);
  EXPECT_EQ(effective_filter_order(k_prime), 5);
}

TEST_F(FilterAnalysis, OrderOneFieldsOfTheMinusOneExample) {
  int32_t q[FILTER_COEFFICIENT_COUNT];
  float k_prime[FILTER_COEFFICIENT_COUNT];
  k_prime_of({-1}, q, k_prime);
  // q = -1 gives k' of about -0.184, above the threshold in size, so the order is 1.
  const int order = effective_filter_order(k_prime);
  ASSERT_EQ(order, 1);
  Payload p;
  write_prediction_filter(&p.writer, order, q);
  // present 1, order - 1 = 0000, sign 1, magnitude 001.
  EXPECT_EQ(p.bits(), "1" "0000" "1" "001");
}

TEST_F(FilterAnalysis, FieldsParseBackWithTheDecoderSyntax) {
  std::mt19937 rng(test_seed() + 1);
  std::uniform_int_distribution<int32_t> value(-7, 7);
  for (int order = 0; order <= MAX_FILTER_ORDER; ++order) {
    SCOPED_TRACE(order);
    int32_t q[FILTER_COEFFICIENT_COUNT] = {};
    // Each coefficient is drawn uniformly from the field's range -7..7.
    for (int m = 1; m <= order; ++m) q[m] = value(rng);
    if (order >= 2) {
      q[1] = -7;  // both extremes of the field
      q[2] = 7;
    }
    Payload p;
    write_prediction_filter(&p.writer, order, q);
    // Worked: order 0 is a single bit; order 16 is 1 + 4 + 64 = 69 bits.
    EXPECT_EQ(p.writer.bit_count, order == 0 ? 1 : 1 + 4 + 4 * order);
    write_bits(&p.writer, 8, 0xA5);  // marker: the reader must end up in step
    bitwriter_flush(&p.writer);

    BitReader reader = bitreader_create(p.bytes.data(), static_cast<int32_t>(p.bytes.size()));
    PredictionFilter filter;
    // decode_prediction_filter is the decoder's parser for these fields, reading from the start of
    // the buffer.
    decode_prediction_filter(&reader, &filter);
    ASSERT_EQ(filter.order, order);
    for (int m = 1; m <= order; ++m) EXPECT_EQ(filter.q[m], q[m]) << m;
    EXPECT_EQ(read_bits(&reader, 8), 0xA5u);
  }
}

TEST_F(FilterAnalysis, AnalysisFilterImpulseResponseIsTheDirectFormCoefficients) {
  const std::vector<int32_t> ORDERS_Q[] = {
      {4},
      {3, -2, 5, -1, 4},
      {7, -7, 6, -6, 5, -5, 4, -4, 3, -3, 2, -2, 1, -1, 1, 2},
  };
  for (const std::vector<int32_t>& q_list : ORDERS_Q) {
    const int order = static_cast<int>(q_list.size());
    SCOPED_TRACE(order);
    int32_t q[FILTER_COEFFICIENT_COUNT];
    float k_prime[FILTER_COEFFICIENT_COUNT];
    k_prime_of(q_list, q, k_prime);
    float a[FILTER_COEFFICIENT_COUNT];
    reflection_to_lpc(order, k_prime, a);

    std::vector<float> x(BLOCK_LENGTH, 0.0f);
    x[500] = 1.0f;
    // The impulse at bin 500 lies far above bin 59, so every bin after it has all taps; each
    // output is a sum of zeros and a[m] * 1, hence exact and compared with ==.
    apply_analysis_filter(order, a, x.data());
    for (int j = 0; j < BLOCK_LENGTH; ++j) {
      const float expected = j == 500 ? 1.0f : (j > 500 && j <= 500 + order ? a[j - 500] : 0.0f);
      ASSERT_EQ(x[j], expected) << j;
    }
  }
}

TEST_F(FilterAnalysis, AnalysisFilterStartsAboveBin59AndReadsOnlyTheRegion) {
  float k_prime[FILTER_COEFFICIENT_COUNT];
  int32_t q[FILTER_COEFFICIENT_COUNT];
  // A full-order filter with q values spread over the field's range.
  k_prime_of({4, -3, 2, 6, -5, 1, 3, -2, 5, -4, 2, 1, -1, 3, -6, 7}, q, k_prime);
  float a[FILTER_COEFFICIENT_COUNT];
  reflection_to_lpc(MAX_FILTER_ORDER, k_prime, a);

  std::mt19937 rng(test_seed() + 2);
  std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
  std::vector<float> x(BLOCK_LENGTH);
  for (float& v : x) v = dist(rng);
  // Values below bin 59 large enough to show in any sum that reached them.
  for (int i = 0; i < FILTER_FIRST; ++i) x[i] = 1e30f;
  const std::vector<float> o = x;
  apply_analysis_filter(MAX_FILTER_ORDER, a, x.data());

  // Bins 0..59 keep their values: bin 59 is read as a tap but never written.
  for (int i = 0; i <= FILTER_FIRST; ++i) ASSERT_EQ(x[i], o[i]) << i;
  const long double a1 = a[1], a2 = a[2];
  // Bin 60 has one tap and bin 61 two, recomputed here as the long double definition does.
  EXPECT_EQ(x[60], static_cast<float>(static_cast<long double>(o[60]) + a1 * o[59]));
  EXPECT_EQ(x[61], static_cast<float>(static_cast<long double>(o[61]) + a1 * o[60] + a2 * o[59]));
  // From bin 62 on, no sum reaches below bin 59; a single 1e30 term would push a bin far past 1e8.
  for (int j = 62; j < BLOCK_LENGTH; ++j) ASSERT_LT(std::fabs(x[j]), 1e8f) << j;

  // Order 0 changes nothing.
  std::vector<float> y = o;
  apply_analysis_filter(0, a, y.data());
  EXPECT_EQ(y, o);
}

TEST_F(FilterAnalysis, DecoderInverseFilterRestoresTheEncoderInput) {
  std::mt19937 rng(test_seed() + 3);
  std::normal_distribution<double> noise(0.0, 300.0);
  // An order-4 autoregressive process across all 1024 bins.
  std::vector<float> ar(BLOCK_LENGTH);
  {
    // Reflection coefficients inside -1..1 give a stable all-pole process.
    const float k[5] = {0.0f, 0.8f, -0.5f, 0.3f, -0.2f};
    float a[5];
    reflection_to_lpc(4, k, a);
    // 100 extra samples: the first 100 outputs, from the filter's start-up, are dropped.
    std::vector<double> y(BLOCK_LENGTH + 100, 0.0);
    for (size_t j = 0; j < y.size(); ++j) {
      double acc = noise(rng);
      // m <= j keeps the first samples from reading before the buffer.
      for (int m = 1; m <= 4 && m <= static_cast<int>(j); ++m) acc -= static_cast<double>(a[m]) * y[j - m];
      y[j] = acc;
    }
    for (int j = 0; j < BLOCK_LENGTH; ++j) ar[j] = static_cast<float>(y[j + 100]);
  }
  struct Case {
    const char* name;
    std::vector<float> x;
  };
  std::vector<Case> cases = {{"autoregressive", ar}};
  std::vector<float> x(BLOCK_LENGTH);
  // Sinusoid, constant, alternating, exponential decay and a four-pole resonance follow: each is
  // strongly predictable across bins.
  for (int j = 0; j < BLOCK_LENGTH; ++j) x[j] = static_cast<float>(1000.0 * std::cos(0.3 * j));
  cases.push_back({"sinusoid", x});
  for (int j = 0; j < BLOCK_LENGTH; ++j) x[j] = 1000.0f;
  cases.push_back({"constant", x});
  for (int j = 0; j < BLOCK_LENGTH; ++j) x[j] = j % 2 ? 1000.0f : -1000.0f;
  cases.push_back({"alternating", x});
  for (int j = 0; j < BLOCK_LENGTH; ++j) x[j] = static_cast<float>(20000.0 * std::pow(0.995, j));
  cases.push_back({"decaying", x});
  cases.push_back({"resonance", all_pole_impulse_response({0.9f, -0.95f, 0.5f, 0.2f}, 0)});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> y = c.x;
    Payload p;
    encode_prediction_filter(&p.writer, y.data());
    // Taken before the flush, so the reader's count is compared with the unpadded length.
    const int written = p.writer.bit_count;
    bitwriter_flush(&p.writer);

    BitReader reader = bitreader_create(p.bytes.data(), static_cast<int32_t>(p.bytes.size()));
    PredictionFilter filter;
    decode_prediction_filter(&reader, &filter);
    ASSERT_GE(filter.order, 1) << "every case is predictable enough for a filter";
    EXPECT_EQ(reader.bits_consumed, written);
    for (int m = 1; m <= filter.order; ++m) {
      EXPECT_GE(filter.q[m], -7);
      EXPECT_LE(filter.q[m], 7);
    }
    // effective_filter_order ends the order at a coefficient with |k'| >= 0.1, which only a
    // nonzero q gives.
    ASSERT_NE(filter.q[filter.order], 0);

    // The residual carries less energy than the coefficients it replaced.
    double energy_in = 0.0, energy_out = 0.0, peak = 0.0;
    for (int j = FILTER_FIRST + 1; j < BLOCK_LENGTH; ++j) {
      energy_in += static_cast<double>(c.x[j]) * c.x[j];
      energy_out += static_cast<double>(y[j]) * y[j];
    }
    // The input's peak scales the restoration tolerance below.
    for (float v : c.x) peak = std::max(peak, static_cast<double>(std::fabs(v)));
    EXPECT_LT(energy_out, energy_in / 1.4);

    // The decoder's all-pole filter, with the coefficients decode_prediction_filter stored in
    // filter.a, undoes the encoder's all-zero filter on bins 60..1023.
    apply_prediction_filter(filter.order, filter.a, y.data());
    for (int j = 0; j <= FILTER_FIRST; ++j) ASSERT_EQ(y[j], c.x[j]) << j;
    for (int j = FILTER_FIRST + 1; j < BLOCK_LENGTH; ++j) {
      // Restoration holds only up to float rounding, so the bound scales with the peak: for the
      // sinusoid, 1e-6 of 1000 is 0.001.
      ASSERT_NEAR(y[j], c.x[j], 1e-6 * peak) << j;
    }
  }
}

TEST_F(FilterAnalysis, LevinsonMatchesThePlainRecursionAndTheNormalEquations) {
  std::mt19937 rng(test_seed() + 4);
  std::normal_distribution<double> noise(0.0, 1000.0);
  std::uniform_real_distribution<float> reflection(-0.9f, 0.9f);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    // Coloured noise: white noise through a random stable order-3 all-pole
    // filter (reflection coefficients inside -0.9..0.9).
    const float k3[4] = {0.0f, reflection(rng), reflection(rng), reflection(rng)};
    float a3[4];
    reflection_to_lpc(3, k3, a3);
    std::vector<float> x(BLOCK_LENGTH);
    // y1, y2 and y3 hold the last three outputs for the order-3 recursion.
    double y1 = 0, y2 = 0, y3 = 0;
    for (float& v : x) {
      const double y = noise(rng) - a3[1] * y1 - a3[2] * y2 - a3[3] * y3;
      y3 = y2;
      y2 = y1;
      y1 = y;
      v = static_cast<float>(y);
    }
    float r[FILTER_COEFFICIENT_COUNT];
    spectral_autocorrelation(x.data() + ANALYSIS_FIRST, ANALYSIS_LENGTH, r);
    apply_lag_window(r);

    float k[FILTER_COEFFICIENT_COUNT];
    float k_plain[FILTER_COEFFICIENT_COUNT];
    const double gain = levinson_durbin(r, k);
    // The reference copies the old predictor before each update instead of updating pairwise in
    // place.
    const double gain_plain = levinson_durbin_reference(r, k_plain);
    // The pairwise in-place update is bit for bit the plain one.
    for (int m = 1; m <= MAX_FILTER_ORDER; ++m) ASSERT_EQ(k[m], k_plain[m]) << m;
    ASSERT_EQ(gain, gain_plain);

    // Normal equations sum_j p[j] r[|i - j|] = -r[i], i = 1..16, solved by
    // Gaussian elimination with partial pivoting.
    const int n = MAX_FILTER_ORDER;
    // Augmented Toeplitz system: row i holds r[|i - j|] and, in column n, -r[i + 1]; unknown i is
    // stored in p[i + 1], so p matches the 1-based predictor.
    long double m[MAX_FILTER_ORDER][MAX_FILTER_ORDER + 1];
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) m[i][j] = r[std::abs(i - j)];
      m[i][n] = -static_cast<long double>(r[i + 1]);
    }
    // Forward elimination, with the row holding the largest pivot in each column swapped up first.
    for (int col = 0; col < n; ++col) {
      int best = col;
      for (int row = col + 1; row < n; ++row) {
        if (std::fabs(m[row][col]) > std::fabs(m[best][col])) best = row;
      }
      for (int j = 0; j <= n; ++j) std::swap(m[col][j], m[best][j]);
      for (int row = col + 1; row < n; ++row) {
        const long double f = m[row][col] / m[col][col];
        for (int j = col; j <= n; ++j) m[row][j] -= f * m[col][j];
      }
    }
    long double p[MAX_FILTER_ORDER + 1];
    // Back substitution from the last row upward.
    for (int i = n - 1; i >= 0; --i) {
      long double s = m[i][n];
      for (int j = i + 1; j < n; ++j) s -= m[i][j] * p[j + 1];
      p[i + 1] = s / m[i][i];
    }
    // err = r[0] + sum of p[j] r[j] is the minimum prediction error, so r[0] / err is the gain
    // levinson_durbin must return.
    long double err = r[0];
    for (int j = 1; j <= n; ++j) err += p[j] * r[j];

    float a[FILTER_COEFFICIENT_COUNT];
    reflection_to_lpc(MAX_FILTER_ORDER, k, a);
    // The direct form built from k must match the solution within 1e-4, and the gain within a
    // relative 1e-5.
    for (int j = 1; j <= n; ++j) EXPECT_NEAR(a[j], static_cast<double>(p[j]), 1e-4) << j;
    EXPECT_NEAR(gain, static_cast<double>(r[0] / err), 1e-5 * gain);
  }
}

TEST_F(FilterAnalysis, AutocorrelationAndLagWindow) {
  const float x[3] = {1.0f, 2.0f, 3.0f};
  float r[FILTER_COEFFICIENT_COUNT];
  // n = 3 is at most 16, so the lags are summed as defined: r0 = 1 + 4 + 9 = 14, r1 = 1*2 + 2*3 =
  // 8, r2 = 1*3 = 3, and lags 3..16 have no terms.
  spectral_autocorrelation(x, 3, r);
  EXPECT_EQ(r[0], 14.0f);
  EXPECT_EQ(r[1], 8.0f);
  EXPECT_EQ(r[2], 3.0f);
  for (int i = 3; i < FILTER_COEFFICIENT_COUNT; ++i) EXPECT_EQ(r[i], 0.0f) << i;

  // Lag i is weighted by exp(-0.002288163872435689 (i + 0.5)^2).
  for (float& v : r) v = 1.0f;
  apply_lag_window(r);
  for (int i = 0; i < FILTER_COEFFICIENT_COUNT; ++i) {
    EXPECT_NEAR(r[i], std::exp(-0.002288163872435689 * (i + 0.5) * (i + 0.5)), 1e-7) << i;
  }
}

// ---- Fast sums against the long double definitions ----

// Equal bit for bit, any two NaNs counting as equal: the definitions' NaNs
// (from infinite or NaN bins) need not carry the fast sums' sign.
bool same_or_both_nan(float p, float q) { return same_float(p, q) || (p != p && q != q); }

float random_level(std::mt19937* rng) {
  // Dividing a 32-bit output by 2^32 gives u in [0, 1); v is mapped to [-1, 1), so magnitudes span
  // 10^-2 up to just below 10^6 with either sign.
  const double u = static_cast<double>((*rng)()) / 4294967296.0;
  const double v = static_cast<double>((*rng)()) / 4294967296.0 * 2.0 - 1.0;
  return static_cast<float>(v * std::pow(10.0, 8.0 * u - 2.0));
}

// Random regions with a wide range, zeros of both signs, special values,
// and regions whose last bin makes one lag cancel to a tiny fraction of its
// terms, so that only the long double sum settles it. Both kernel paths.
TEST_F(FilterAnalysis, AutocorrelationEqualsLongDoubleDefinition) {
  std::mt19937 rng(test_seed() + 60);
  int cancelled = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    // One trial in ten uses a short region of 1..40 bins, covering both n <= 16, summed as
    // defined, and the estimated path.
    const int n = trial % 10 == 0 ? 1 + static_cast<int>(rng() % 40) : ANALYSIS_LENGTH;
    std::vector<float> x(n);
    for (float& v : x) v = random_level(&rng);
    if (trial % 7 == 0) {
      // Twenty bins become zeros of random sign.
      for (int k = 0; k < 20; ++k) x[rng() % n] = rng() % 2 ? 0.0f : -0.0f;
    }
    // Trials with trial % 97 == 5 plant an infinity or a NaN.
    if (trial % 97 == 5) x[rng() % n] = rng() % 2 ? std::numeric_limits<float>::infinity() : NAN;
    // rest is the lag's sum over every term but the last, j = n - 1 - lag; x[n - 1] is chosen so
    // that the last term is about -rest, leaving a remainder far smaller than the terms, where the
    // double estimate cannot settle and the long double sum decides.
    if (trial % 3 == 1 && n > MAX_FILTER_ORDER + 1) {
      const int lag = 1 + static_cast<int>(rng() % MAX_FILTER_ORDER);
      long double rest = 0.0L;
      for (int j = 0; j + lag < n - 1; ++j) rest += static_cast<long double>(x[j]) * x[j + lag];
      // A zero partner would make the division meaningless; such trials are left as drawn and not
      // counted.
      if (x[n - 1 - lag] != 0.0f) {
        x[n - 1] = static_cast<float>(-rest / x[n - 1 - lag]);
        ++cancelled;
      }
    }
    float expected[FILTER_COEFFICIENT_COUNT];
    spectral_autocorrelation_reference(x.data(), n, expected);
    // Each available kernel level is selected in turn for the guard's scope.
    for (SimdLevel level : simd_levels_available()) {
      ScopedKernelLevel guard(level);
      float r[FILTER_COEFFICIENT_COUNT];
      spectral_autocorrelation(x.data(), n, r);
      for (int i = 0; i <= MAX_FILTER_ORDER; ++i) {
        ASSERT_TRUE(same_or_both_nan(r[i], expected[i]))
            << "trial " << trial << " lag " << i << " level " << simd_level_name(level);
      }
    }
  }
  // About a third of the trials try the cancellation; more than 500 must have carried it out.
  EXPECT_GT(cancelled, 500);
}

// The analysis filter against its definition for every order, with bins
// whose input cancels the filter's sum, zeros, and special values.
TEST_F(FilterAnalysis, AnalysisFilterEqualsLongDoubleDefinition) {
  std::mt19937 rng(test_seed() + 61);
  for (int trial = 0; trial < 800; ++trial) {
    // Orders cycle through 1..16.
    const int order = 1 + trial % MAX_FILTER_ORDER;
    float k[FILTER_COEFFICIENT_COUNT] = {};
    // q is drawn from -7..7, the values the 3-bit field can carry.
    for (int m = 1; m <= order; ++m) k[m] = reflection_from_q(static_cast<int32_t>(rng() % 15) - 7);
    float a[FILTER_COEFFICIENT_COUNT];
    reflection_to_lpc(order, k, a);
    std::vector<float> x(BLOCK_LENGTH);
    for (float& v : x) v = random_level(&rng);
    if (trial % 5 == 0) {
      // 40 filter-region bins become zeros of random sign.
      for (int n = 0; n < 40; ++n) x[FILTER_FIRST + rng() % (BLOCK_LENGTH - FILTER_FIRST)] = rng() % 2 ? 0.0f : -0.0f;
    }
    if (trial % 61 == 3) x[FILTER_FIRST + rng() % 900] = rng() % 2 ? -std::numeric_limits<float>::infinity() : NAN;
    // Inputs that cancel their own filter sum (from the unfiltered bins).
    for (int j = FILTER_FIRST + order; j < BLOCK_LENGTH; ++j) {
      if (trial % 2 == 0 && rng() % 4 == 0) {
        long double taps = 0.0L;
        for (int m = 1; m <= order; ++m) taps += static_cast<long double>(a[m]) * x[j - m];
        x[j] = static_cast<float>(-taps);
      }
    }
    std::vector<float> expected = x;
    // The reference runs on a copy of the same input.
    apply_analysis_filter_reference(order, a, expected.data());
    for (SimdLevel level : simd_levels_available()) {
      ScopedKernelLevel guard(level);
      std::vector<float> y = x;
      apply_analysis_filter(order, a, y.data());
      // All 1024 bins are compared, including the untouched ones up to bin 59.
      for (int j = 0; j < BLOCK_LENGTH; ++j) {
        ASSERT_TRUE(same_or_both_nan(y[j], expected[j]))
            << "trial " << trial << " bin " << j << " level " << simd_level_name(level);
      }
    }
  }
}

}  // namespace
