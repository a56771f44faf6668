// Header checks and block loop of the stream decoder. The stream has no
// trailer: the first record length that runs into the end of the source
// ends the loop, and a block whose records are cut short is not written.
#include "decoder/stream_decoder.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/stream_format.h"
#include "decoder/bit_reader.h"
#include "decoder/decoder_state.h"
#include "decoder/payload.h"

StreamHeaderStatus stream_read_header(const StreamSource& source, StreamHeader* header) {
  // A source shorter than the magic and version fails the magic check.
  uint8_t magic[4] = {};
  const size_t magic_read = source.read(source.context, magic, sizeof magic);
  if (magic_read < sizeof magic || std::memcmp(magic, STREAM_MAGIC, STREAM_MAGIC_BYTES) != 0) {
    return StreamHeaderStatus::NotAStream;
  }
  if (magic[STREAM_MAGIC_BYTES] != STREAM_VERSION) return StreamHeaderStatus::WrongVersion;

  uint8_t fields[STREAM_HEADER_BYTES - 4] = {};
  (void)source.read(source.context, fields, sizeof fields);
  stream_header_fields_unpack(fields, header);
  // Per-channel state exists for 1 to 8 channels; a stream outside that
  // range cannot be decoded (0 channels would also never reach the end).
  if (header->channels < 1 || header->channels > MAX_CHANNELS) return StreamHeaderStatus::UnsupportedChannels;
  return StreamHeaderStatus::Ok;
}

// The stream's state: the stages' state of this stream (decoder_state.h)
// and the record buffers; nothing of it is shared with another stream.
struct StreamDecoder {
  int channels = 0;
  std::unique_ptr<DecoderState, void (*)(DecoderState*)> state{nullptr, decoder_state_destroy};
  std::vector<int16_t> first = std::vector<int16_t>(BLOCK_LENGTH);
  std::vector<int16_t> second = std::vector<int16_t>(BLOCK_LENGTH);
};

StreamDecoder* stream_decoder_create(int channels) {
  assert(channels >= 1 && channels <= MAX_CHANNELS);
  std::unique_ptr<StreamDecoder> decoder(new (std::nothrow) StreamDecoder);
  if (!decoder) return nullptr;
  decoder->state.reset(decoder_state_create());
  if (!decoder->state) return nullptr;
  decoder->channels = channels;
  return decoder.release();
}

void stream_decoder_destroy(StreamDecoder* decoder) { delete decoder; }

void stream_decoder_decode_record(StreamDecoder* decoder, int p, const uint8_t* payload, size_t length,
                                  int16_t* block) {
  const int channels = decoder->channels;
  length = std::min<size_t>(length, PAYLOAD_CAPACITY);
  // The reader never loads a byte at or past its limit: it reads the
  // caller's bytes in place.
  BitReader reader = bitreader_create(payload, static_cast<int32_t>(length));
  int16_t* first = decoder->first.data();
  int16_t* second = decoder->second.data();
  decode_channel_pair(decoder->state.get(), &reader, p, first, second);
  if (channels == 2) {
    // The common stereo case as one plain interleaving loop.
    for (int j = 0; j < BLOCK_LENGTH; ++j) {
      block[2 * static_cast<size_t>(j)] = first[j];
      block[2 * static_cast<size_t>(j) + 1] = second[j];
    }
  } else {
    for (int j = 0; j < BLOCK_LENGTH; ++j) {
      block[static_cast<size_t>(j) * channels + p] = first[j];
      if (p + 1 != channels) block[static_cast<size_t>(j) * channels + p + 1] = second[j];
    }
  }
}

void stream_decoder_skip_record(StreamDecoder* decoder, const uint8_t* payload, size_t length) {
  length = std::min<size_t>(length, PAYLOAD_CAPACITY);
  BitReader reader = bitreader_create(payload, static_cast<int32_t>(length));
  read_pair_fields(&decoder->state->reconstruct, &reader, &decoder->state->pair);
}

uint32_t stream_decoder_noise_state(const StreamDecoder* decoder) { return decoder->state->reconstruct.noise.state; }

void stream_decoder_set_noise_state(StreamDecoder* decoder, uint32_t noise_state) {
  decoder->state->reconstruct.noise.state = noise_state;
}

void stream_decoder_restart(StreamDecoder* decoder) { decoder_state_reset(decoder->state.get()); }

StreamDecodeResult stream_decode_blocks(const StreamSource& source, int channels, const SampleSink& sink,
                                        const StreamDecodeOptions& options) {
  assert(channels >= 1 && channels <= MAX_CHANNELS);
  const StreamDecodeEvents& events = options.events;
  StreamDecodeResult result;
  std::unique_ptr<StreamDecoder, void (*)(StreamDecoder*)> decoder(stream_decoder_create(channels),
                                                                    stream_decoder_destroy);
  if (!decoder) return result;
  std::vector<uint8_t> payload(PAYLOAD_CAPACITY);
  std::vector<int16_t> interleaved(static_cast<size_t>(channels + 1) * BLOCK_LENGTH);
  const uint32_t block_samples = static_cast<uint32_t>(channels) * BLOCK_LENGTH;

  uint32_t block_counter = 0;  // blocks begun
  do {
    if (options.max_blocks != 0 && block_counter == options.max_blocks) break;
    block_counter += 1;
    if (events.block_begun) events.block_begun(events.context, block_counter);
    for (int p = 0; p < channels; p += 2) {
      uint8_t length_bytes[RECORD_LENGTH_BYTES] = {};
      (void)source.read(source.context, length_bytes, RECORD_LENGTH_BYTES);
      if (source.ended(source.context)) continue;  // and so every later pair of this block
      const uint32_t length = load_le16(length_bytes);
      // Bits past the bytes actually read come out as zeros, never as stale
      // bytes of an earlier record.
      const size_t got = source.read(source.context, payload.data(), length);
      stream_decoder_decode_record(decoder.get(), p, payload.data(), got, interleaved.data());
    }
    if (source.ended(source.context)) break;
    if (sink.write(sink.context, interleaved.data(), block_samples) != block_samples) {
      if (events.write_failed) events.write_failed(events.context, block_counter);
      result.write_failed = true;
    } else {
      result.blocks_written += 1;
    }
  } while (!source.ended(source.context));
  return result;
}
