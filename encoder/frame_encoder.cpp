// Channel-pair frame encoder: runs, for one block of two channels, the
// psychoacoustic model, the stereo decision, the transform, the prediction
// filters, the mid/side transform of flagged bands and the rate-controlled
// coding of both spectra, writing one payload in stream order.
#include "encoder/frame_encoder.h"

#include <cassert>

#include "common/band_table.h"
#include "common/stream_format.h"
#include "common/mdct.h"
#include "encoder/prediction_filter.h"
#include "encoder/psy_model.h"
#include "encoder/rate_control.h"
#include "encoder/stereo.h"

void encoder_tables_init() {
  mdct_init();
  psy_init();
}

void encode_channel_pair(EncoderState* state, BitWriter* writer, const int16_t* samples_a,
                         const int16_t* samples_b, int count, int c, PairCoding* record) {
  assert(c >= 0 && c + 1 < MAX_CHANNELS);
  float* const frame_a = state->frame_a;
  float* const frame_b = state->frame_b;
  int32_t* const ms_flags = state->ms_flags;
  PsyState* const model_a = &state->psy[c];
  PsyState* const model_b = &state->psy[c + 1];

  // Masking thresholds of both channels, then the stereo decision, which
  // hands the coder the mid/side masking data of flagged bands.
  psy_load_frame(model_a, samples_a, count);
  psy_load_frame(model_b, samples_b, count);
  psy_pair(model_a, model_b, &state->stereo, ms_flags);

  mdct_forward(&state->mdct_history, c, frame_a, samples_a, count);
  mdct_forward(&state->mdct_history, c + 1, frame_b, samples_b, count);

  // The filters work on left and right, before the mid/side transform.
  const int order_a = encode_prediction_filter(writer, frame_a, record ? record->filter_q[0] : nullptr);
  const int order_b = encode_prediction_filter(writer, frame_b, record ? record->filter_q[1] : nullptr);

  mid_side_transform(ms_flags, frame_a, frame_b);
  for (int b = 0; b < BAND_COUNT; ++b) write_bit(writer, ms_flags[b] != 0 ? 1 : 0);

  // Channel A is rate-controlled before channel B sees the reservoir.
  encode_channel_spectrum(&state->rate_control, &state->spectrum, writer, frame_a, *model_a,
                          record ? &record->channel[0] : nullptr);
  encode_channel_spectrum(&state->rate_control, &state->spectrum, writer, frame_b, *model_b,
                          record ? &record->channel[1] : nullptr);
  if (record) {
    record->filter_order[0] = order_a;
    record->filter_order[1] = order_b;
    for (int b = 0; b < BAND_COUNT; ++b) record->ms_flags[b] = ms_flags[b];
  }
}
