// Header and block loop of the stream encoder: each block of interleaved
// samples is split into channel pairs, each pair coded into one payload and
// written as a record (16-bit length, then the payload).
#include "encoder/stream_encoder.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <new>
#include <vector>

#include "encoder/bit_writer.h"
#include "encoder/encoder_state.h"
#include "encoder/frame_encoder.h"
#include "encoder/tuned_frame_encoder.h"

namespace {

// Every write is checked: after a short write (a full disk, a broken
// device) nothing more is written, so the stream is never silently cut.
class StreamOutput {
 public:
  explicit StreamOutput(const StreamSink& sink) : sink_(sink) {}
  void write(const uint8_t* bytes, size_t count) {
    if (ok_ && count > 0 && sink_.write(sink_.context, bytes, count) != count) ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  const StreamSink& sink_;
  bool ok_ = true;
};

}  // namespace

// The stream's state, all of it: the stages keep nothing of a stream
// elsewhere (the tables they share are read-only once built).
struct StreamEncoder {
  StreamHeader header;
  EncoderState state;
  std::vector<int16_t> first = std::vector<int16_t>(BLOCK_LENGTH, 0);
  std::vector<int16_t> second = std::vector<int16_t>(BLOCK_LENGTH, 0);
  std::unique_ptr<TunedState> tuned;  // set: the tuned strategy codes the stream
  double quality = -1.0;              // the tuned strategy's constant quality (below 0: none)
  uint32_t blocks = 0;                // blocks coded so far
};

StreamEncoder* stream_encoder_create(const StreamHeader& header) {
  assert(header.channels >= 1 && header.channels <= MAX_CHANNELS);
  // The shared tables first: should building them throw, nothing is lost.
  encoder_tables_init();
  auto* encoder = new (std::nothrow) StreamEncoder;
  if (encoder == nullptr) return nullptr;
  encoder->header = header;
  return encoder;
}

void stream_encoder_destroy(StreamEncoder* encoder) { delete encoder; }

bool stream_encoder_set_tuned(StreamEncoder* encoder, bool tuned) {
  assert(encoder->blocks == 0);
  if (!tuned) {
    encoder->tuned.reset();
    return true;
  }
  if (!encoder->tuned) {
    encoder->tuned.reset(new (std::nothrow) TunedState);
    if (encoder->tuned) encoder->tuned->settings.quality = encoder->quality;
  }
  return encoder->tuned != nullptr;
}

bool stream_encoder_set_quality(StreamEncoder* encoder, double quality) {
  if (encoder->blocks > 0) return false;
  encoder->quality = quality;
  if (encoder->tuned) encoder->tuned->settings.quality = quality;
  return true;
}

TunedSettings* stream_encoder_tuned_settings(StreamEncoder* encoder) {
  return encoder->tuned ? &encoder->tuned->settings : nullptr;
}

uint32_t stream_encoder_blocks(const StreamEncoder* encoder) { return encoder->blocks; }

bool stream_encoder_set_rate(StreamEncoder* encoder, const RateSettings& settings) {
  if (encoder->blocks > 0) return false;
  encoder->state.rate_control.settings = settings;
  return true;
}

void stream_encoder_header(const StreamEncoder* encoder, uint8_t out[STREAM_HEADER_BYTES]) {
  for (int i = 0; i < STREAM_MAGIC_BYTES; ++i) out[i] = static_cast<uint8_t>(STREAM_MAGIC[i]);
  out[STREAM_MAGIC_BYTES] = STREAM_VERSION;
  stream_header_fields_pack(encoder->header, out + 4);
}

size_t stream_encoder_code_block(StreamEncoder* encoder, const int16_t* in, uint32_t frames, uint8_t* out,
                                 int clamped[MAX_CHANNELS / 2]) {
  const uint32_t channels = encoder->header.channels;
  frames = std::min<uint32_t>(frames, BLOCK_LENGTH);
  size_t written = 0;
  RateControl* const rate_control = &encoder->state.rate_control;
  for (uint32_t c = 0; c < channels; c += 2) {
    // Entries from frames on keep the previous block's samples; the pair
    // encoder reads only the first frames of each channel.
    const bool has_partner = c + 1 < channels;
    int16_t* a = encoder->first.data();
    int16_t* b = encoder->second.data();
    if (channels == 2) {
      for (uint32_t i = 0; i < frames; ++i) {
        a[i] = in[2 * i];
        b[i] = in[2 * i + 1];
      }
    } else if (has_partner) {
      for (uint32_t i = 0; i < frames; ++i) {
        a[i] = in[channels * i + c];
        b[i] = in[channels * i + c + 1];
      }
    } else {
      for (uint32_t i = 0; i < frames; ++i) {
        a[i] = in[channels * i + c];
        b[i] = 0;
      }
    }
    // The payload goes straight to its place in out, after its length.
    uint8_t* record = out + written;
    BitWriter writer = bitwriter_create(record + RECORD_LENGTH_BYTES, PAYLOAD_CAPACITY);
    const int64_t reservoir_before = rate_control->reservoir;
    if (encoder->tuned) {
      encode_channel_pair_tuned(&encoder->state, encoder->tuned.get(), &writer, a, b, static_cast<int>(frames),
                                static_cast<int>(c), has_partner ? 2 : 1);
    } else {
      encode_channel_pair(&encoder->state, &writer, a, b, static_cast<int>(frames), static_cast<int>(c));
    }
    bitwriter_flush(&writer);
    if (clamped) clamped[c / 2] = writer.clamped_scalefactor_differences;
    const uint32_t length = static_cast<uint32_t>(writer.byte_count);
    store_le16(record, length);
    written += RECORD_LENGTH_BYTES + length;
    rate_control_settle_record(rate_control, reservoir_before, has_partner ? 2 : 1, RECORD_LENGTH_BYTES + length);
  }
  encoder->blocks += 1;
  return written;
}

StreamEncodeResult stream_encode(const SampleSource& source, const StreamHeader& header, const StreamSink& sink,
                                 const StreamEncodeOptions& options) {
  assert(header.channels >= 1 && header.channels <= MAX_CHANNELS);
  const StreamEncodeEvents& events = options.events;
  StreamEncodeResult result;
  std::unique_ptr<StreamEncoder, void (*)(StreamEncoder*)> encoder(stream_encoder_create(header),
                                                                    stream_encoder_destroy);
  StreamOutput out(sink);
  if (!encoder) {
    result.write_failed = true;
    return result;
  }
  stream_encoder_set_rate(encoder.get(), options.rate);

  uint8_t header_bytes[STREAM_HEADER_BYTES];
  stream_encoder_header(encoder.get(), header_bytes);
  // The magic and the version go out as one 4-byte unit, then the fields.
  out.write(header_bytes, 4);
  out.write(header_bytes + 4, STREAM_HEADER_BYTES - 4);

  const uint32_t channels = header.channels;
  std::vector<int16_t> interleaved((channels + 1) * BLOCK_LENGTH);
  std::vector<uint8_t> records(STREAM_BLOCK_MAX_BYTES);
  const uint32_t block_samples = channels * BLOCK_LENGTH;

  uint32_t block_counter = 0;
  uint32_t output_bytes = 0;
  while (out.ok()) {
    const uint32_t n = source.read(source.context, interleaved.data(), block_samples);
    if (n == 0) break;
    const uint32_t frames = n / channels;
    block_counter += 1;
    if (events.block_begun) events.block_begun(events.context, block_counter);
    int clamped[MAX_CHANNELS / 2] = {};
    const size_t block_bytes = stream_encoder_code_block(encoder.get(), interleaved.data(), frames, records.data(), clamped);
    if (events.scalefactors_clamped) {
      for (uint32_t c = 0; c < channels; c += 2) {
        if (clamped[c / 2] > 0) events.scalefactors_clamped(events.context, block_counter, static_cast<int>(c), clamped[c / 2]);
      }
    }
    out.write(records.data(), block_bytes);
    output_bytes += static_cast<uint32_t>(block_bytes);
    if (n != block_samples) break;
  }

  result.blocks = block_counter;
  result.record_bytes = output_bytes;
  result.write_failed = !out.ok();
  return result;
}
