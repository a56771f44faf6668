// Estimate, then verify: a double estimate r of a value that ends rounded to
// float, with a proven bound e on the error of r (and of the value's own
// computation), settles that float when r - e and r + e round to the same
// float, because rounding is monotonic. Where they do not, the caller
// computes the value exactly.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>

// Four lanes: returns float(r - e) and sets *settled to the mask of lanes
// (bit k for lane k) where float(r - e) and float(r + e) are the same float,
// bit for bit and not NaN; in those lanes every value within e of r rounds
// to the returned float.
__attribute__((target("avx2"))) inline __m128 settle4(__m256d r, __m256d e, int* settled) {
  const __m128 lo = _mm256_cvtpd_ps(_mm256_sub_pd(r, e));
  const __m128 hi = _mm256_cvtpd_ps(_mm256_add_pd(r, e));
  const __m128i same = _mm_cmpeq_epi32(_mm_castps_si128(lo), _mm_castps_si128(hi));
  *settled = _mm_movemask_ps(_mm_and_ps(_mm_castsi128_ps(same), _mm_cmpord_ps(lo, lo)));
  return lo;
}
#endif
