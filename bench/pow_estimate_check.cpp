// Exhaustive check behind the quantizer's estimated powers: for every
// non-negative finite float v, pow075_estimate(v) = sqrt(v) * sqrt(sqrt(v))
// and glibc's pow(v, 0.75) differ by at most 5.5 * 2^-53 of pow's value,
// the bound POW075_MARGIN (encoder/quantizer_kernels.h) is built on. Runs
// over all 2^31 values (about a minute); an optional hexadecimal range of
// bit patterns narrows it.
//
// Usage: zolvan_pow_check [first_bits last_bits]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "encoder/quantizer_kernels.h"

int main(int argc, char** argv) {
  const uint32_t first = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 16)) : 0u;
  const uint32_t last = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 16)) : 0x7F800000u;
  constexpr double BOUND = 5.5;  // in units of 2^-53 of pow's value
  double worst = 0.0;
  uint32_t worst_bits = 0;
  for (uint32_t bits = first; bits < last; ++bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    const double v = f;
    const double exact = std::pow(v, 0.75);
    const double estimate = pow075_estimate(v);
    if (exact == 0.0) {
      if (estimate != 0.0) {
        std::printf("FAIL: v = %a gives pow 0 but estimate %a\n", v, estimate);
        return 1;
      }
      continue;
    }
    const double difference = std::fabs(exact - estimate) / exact / 0x1p-53;
    if (difference > worst) {
      worst = difference;
      worst_bits = bits;
    }
  }
  float at;
  std::memcpy(&at, &worst_bits, sizeof at);
  std::printf("float bit patterns %08x..%08x: largest difference %.3f * 2^-53 (at %a); bound %.1f: %s\n", first,
              last, worst, static_cast<double>(at), BOUND, worst <= BOUND ? "holds" : "FAILS");
  return worst <= BOUND ? 0 : 1;
}
