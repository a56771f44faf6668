// Channel-pair frame encoder.
//
// PROVISIONAL: the quantization and entropy coding stages do not exist yet.
// This version runs the transform (keeping each channel's history exactly as
// the finished encoder will) and writes an empty payload, so the container,
// the block loop and the record framing can be exercised end to end. Streams
// it produces carry no audio.
#include "encoder/frame_encoder.h"

#include "common/codec_constants.h"
#include "common/mdct.h"

namespace {

// Working frames of the pair, reused by every call.
float frame_a[FRAME_LENGTH];
float frame_b[FRAME_LENGTH];

}  // namespace

void frame_encoder_init() { mdct_history_clear(); }

void encode_channel_pair(BitWriter* writer, const int16_t* samples_a, const int16_t* samples_b,
                         int count, int c) {
  (void)writer;
  mdct_forward(c, frame_a, samples_a, count);
  mdct_forward(c + 1, frame_b, samples_b, count);
}
