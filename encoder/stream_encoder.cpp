// Header and block loop of the stream encoder: each block of interleaved
// samples is split into channel pairs, each pair coded into one payload and
// written as a record (16-bit length, then the payload).
#include "encoder/stream_encoder.h"

#include <cassert>
#include <vector>

#include "common/band_table.h"
#include "common/mdct.h"
#include "encoder/bit_writer.h"
#include "encoder/frame_encoder.h"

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

void encoder_init() {
  mdct_init();
  frame_encoder_init();
}

void write_stream_header(StreamOutput* out, uint8_t* payload, const StreamHeader& header) {
  // The magic and the version go out as one 4-byte unit assembled in the
  // payload buffer.
  for (int i = 0; i < STREAM_MAGIC_BYTES; ++i) payload[i] = static_cast<uint8_t>(STREAM_MAGIC[i]);
  payload[STREAM_MAGIC_BYTES] = STREAM_VERSION;
  out->write(payload, 4);
  uint8_t fields[STREAM_HEADER_BYTES - 4];
  stream_header_fields_pack(header, fields);
  out->write(fields, sizeof fields);
}

}  // namespace

StreamEncodeResult stream_encode(const SampleSource& source, const StreamHeader& header, const StreamSink& sink,
                                 const StreamEncodeOptions& options) {
  assert(header.channels >= 1 && header.channels <= MAX_CHANNELS);
  const StreamEncodeEvents& events = options.events;
  StreamEncodeResult result;
  encoder_init();
  StreamOutput out(sink);

  std::vector<uint8_t> payload(PAYLOAD_CAPACITY);
  write_stream_header(&out, payload.data(), header);

  const uint32_t channels = header.channels;
  std::vector<int16_t> interleaved((channels + 1) * BLOCK_LENGTH);
  std::vector<int16_t> first(BLOCK_LENGTH, 0);
  std::vector<int16_t> second(BLOCK_LENGTH, 0);
  const uint32_t block_samples = channels * BLOCK_LENGTH;

  uint32_t block_counter = 0;
  uint32_t output_bytes = 0;
  while (out.ok()) {
    const uint32_t n = source.read(source.context, interleaved.data(), block_samples);
    if (n == 0) break;
    const uint32_t frames = n / channels;
    block_counter += 1;
    if (events.block_begun) events.block_begun(events.context, block_counter);
    uint32_t block_bytes = 0;
    for (uint32_t c = 0; c < channels; c += 2) {
      // Entries from frames on keep the previous block's samples; the pair
      // encoder reads only the first frames of each channel.
      const bool has_partner = c + 1 < channels;
      const int16_t* in = interleaved.data();
      int16_t* a = first.data();
      int16_t* b = second.data();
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
      BitWriter writer = bitwriter_create(payload.data(), PAYLOAD_CAPACITY);
      encode_channel_pair(&writer, first.data(), second.data(), static_cast<int>(frames), static_cast<int>(c));
      bitwriter_flush(&writer);
      if (writer.clamped_scalefactor_differences > 0 && events.scalefactors_clamped) {
        events.scalefactors_clamped(events.context, block_counter, static_cast<int>(c),
                                    writer.clamped_scalefactor_differences);
      }
      const uint32_t length = static_cast<uint32_t>(writer.byte_count);
      uint8_t length_bytes[RECORD_LENGTH_BYTES];
      store_le16(length_bytes, length);
      out.write(length_bytes, RECORD_LENGTH_BYTES);
      out.write(payload.data(), length);
      block_bytes += length + RECORD_LENGTH_BYTES;
    }
    output_bytes += block_bytes;
    if (n != block_samples) break;
  }

  result.blocks = block_counter;
  result.record_bytes = output_bytes;
  result.write_failed = !out.ok();
  return result;
}
