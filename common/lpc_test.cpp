#include "common/lpc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/stream_format.h"

namespace {

TEST(Lpc, ReflectionCoefficientsOfEveryQuantizedValue) {
  struct Case {
    int32_t q;
    double k;
  };
  const Case CASES[] = {
      {-7, -0.9618257}, {-6, -0.8951633}, {-5, -0.7980173}, {-4, -0.6736957}, {-3, -0.5264322},
      {-2, -0.3612417}, {-1, -0.1837495}, {0, 0.0},         {1, 0.2079117},   {2, 0.4067366},
      {3, 0.5877852},   {4, 0.7431448},   {5, 0.8660254},   {6, 0.9510565},   {7, 0.9945219},
  };
  // The listed values are rounded to 7 digits; 5e-8 tells apart neighbouring
  // floats, e.g. a negative-side divisor one float step off.
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.q);
    EXPECT_NEAR(reflection_from_q(c.q), c.k, 5e-8);
  }
  // Bit for bit the rounded double sine, inside the table and beyond it.
  for (int32_t q = -40; q <= 40; ++q) {
    const double scale = q >= 0 ? REFLECTION_SCALE_POS : REFLECTION_SCALE_NEG;
    EXPECT_EQ(reflection_from_q(q), static_cast<float>(std::sin(q / scale))) << q;
  }
}

TEST(Lpc, StepUpMatchesTheClosedFormUpToOrderThree) {
  float k[4] = {0.0f, reflection_from_q(4), reflection_from_q(-2), reflection_from_q(7)};
  const double k1 = k[1], k2 = k[2], k3 = k[3];
  float a[4];
  reflection_to_lpc(3, k, a);
  // Order 2: a1 = k1 (1 + k2), a2 = k2; order 3 adds k3 times the reversed
  // order-2 polynomial.
  const double a1 = k1 * (1 + k2);
  EXPECT_EQ(a[0], 1.0f);
  EXPECT_NEAR(a[1], a1 + k3 * k2, 1e-6);
  EXPECT_NEAR(a[2], k2 + k3 * a1, 1e-6);
  EXPECT_EQ(a[3], k[3]);

  reflection_to_lpc(1, k, a);
  EXPECT_EQ(a[1], k[1]);
  reflection_to_lpc(0, k, a);
  EXPECT_EQ(a[0], 1.0f);
}

// The step-down recursion undoes the step-up: from a full-order filter it
// recovers every reflection coefficient.
TEST(Lpc, StepDownRecoversTheReflectionCoefficients) {
  const int32_t qs[MAX_FILTER_ORDER] = {5, -3, 2, -6, 1, 0, -1, 4, -2, 3, -4, 2, 1, -1, 3, -2};
  float k[MAX_FILTER_ORDER + 1] = {};
  for (int m = 1; m <= MAX_FILTER_ORDER; ++m) k[m] = reflection_from_q(qs[m - 1]);
  float a_float[MAX_FILTER_ORDER + 1];
  reflection_to_lpc(MAX_FILTER_ORDER, k, a_float);

  std::vector<double> a(a_float, a_float + MAX_FILTER_ORDER + 1);
  for (int i = MAX_FILTER_ORDER; i >= 1; --i) {
    const double ki = a[i];
    EXPECT_NEAR(ki, k[i], 1e-4) << "order " << i;
    std::vector<double> prev(a);
    for (int j = 1; j < i; ++j) prev[j] = (a[j] - ki * a[i - j]) / (1 - ki * ki);
    a = prev;
  }
}

}  // namespace
