// Estimate, then verify: a double estimate r of a value that ends rounded to
// float, with a proven bound e on the error of r (and of the value's own
// computation), settles that float when r - e and r + e round to the same
// float, because rounding is monotonic. Where they do not, the caller
// computes the value exactly. Each caller names its margin e beside the
// error bound that justifies it.
#pragma once

#include <bit>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Bit-for-bit equality: tells -0 from +0, and a NaN equals only the same NaN.
inline bool same_float(float p, float q) { return std::bit_cast<uint32_t>(p) == std::bit_cast<uint32_t>(q); }

// One value: true when float(r - e) and float(r + e) are the same float and
// not NaN; then every value within e of r rounds to *value.
inline bool settle1(double r, double e, float* value) {
  const float lo = static_cast<float>(r - e);
  const float hi = static_cast<float>(r + e);
  *value = lo;
  return same_float(lo, hi) && lo == lo;
}

#if defined(__x86_64__)

// Four lanes: returns float(r - e) and sets *settled to the mask of lanes
// (bit k for lane k) where settle1 would return true.
__attribute__((target("avx2"))) inline __m128 settle4(__m256d r, __m256d e, int* settled) {
  const __m128 lo = _mm256_cvtpd_ps(_mm256_sub_pd(r, e));
  const __m128 hi = _mm256_cvtpd_ps(_mm256_add_pd(r, e));
  const __m128i same = _mm_cmpeq_epi32(_mm_castps_si128(lo), _mm_castps_si128(hi));
  *settled = _mm_movemask_ps(_mm_and_ps(_mm_castsi128_ps(same), _mm_cmpord_ps(lo, lo)));
  return lo;
}

// Eight lanes, the same test.
__attribute__((target("avx512f"))) inline __m256 settle8(__m512d r, __m512d e, int* settled) {
  const __m256 lo = _mm512_cvtpd_ps(_mm512_sub_pd(r, e));
  const __m256 hi = _mm512_cvtpd_ps(_mm512_add_pd(r, e));
  const __m256i same = _mm256_cmpeq_epi32(_mm256_castps_si256(lo), _mm256_castps_si256(hi));
  const __m256 ordered = _mm256_cmp_ps(lo, lo, _CMP_ORD_Q);
  *settled = _mm256_movemask_ps(_mm256_and_ps(_mm256_castsi256_ps(same), ordered));
  return lo;
}

#endif
