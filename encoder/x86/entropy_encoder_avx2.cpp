// AVX2 kernels of the entropy encoder: the signed values of a band eight
// bins at a time, the portable kernel's exact values.
#if defined(__x86_64__)

#include <immintrin.h>

#include "encoder/entropy_encoder_kernels.h"

namespace {

// The magnitude held within 0..limit, negated where the sign is negative;
// the bins past the last eight as the portable kernel does them.
__attribute__((target("avx2"))) void band_values_avx2(const int32_t* magnitude, const int32_t* sign, int n,
                                                      int32_t limit, int32_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i top = _mm256_set1_epi32(limit);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i m = _mm256_min_epi32(
        _mm256_max_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(magnitude + i)), zero), top);
    const __m256i negative = _mm256_cmpgt_epi32(zero, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sign + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_blendv_epi8(m, _mm256_sub_epi32(zero, m), negative));
  }
  for (; i < n; ++i) out[i] = band_value(magnitude[i], sign[i], limit);
}

}  // namespace

const EntropyEncoderKernels ENTROPY_ENCODER_KERNELS_AVX2 = {band_values_avx2};

#endif
