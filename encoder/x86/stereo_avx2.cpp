// AVX2 kernel of the stereo analysis: the mid and side spectra four values
// at a time, each through double as in the portable loop, so with its
// exact bits.
#if defined(__x86_64__)

#include <immintrin.h>

#include "common/stream_format.h"
#include "encoder/stereo_kernels.h"

namespace {

__attribute__((target("avx2"))) void mid_side_spectra_avx2(const float* left, const float* right, float* mid,
                                                           float* side) {
  const __m256d half = _mm256_set1_pd(0.5);
  for (int i = 0; i < 2 * BLOCK_LENGTH; i += 4) {
    const __m256d l = _mm256_cvtps_pd(_mm_loadu_ps(left + i));
    const __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(right + i));
    _mm_storeu_ps(mid + i, _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_add_pd(l, r), half)));
    _mm_storeu_ps(side + i, _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_sub_pd(l, r), half)));
  }
}

}  // namespace

const StereoKernels STEREO_KERNELS_AVX2 = {mid_side_spectra_avx2};

#endif
