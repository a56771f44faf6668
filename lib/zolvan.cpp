// The C interface of libzolvan over the stream encoder and decoder: handles,
// argument checks and statuses; the decoder gathers the bytes of each
// record, however they are cut, before it decodes it. Nothing throws across
// the interface: an allocation that fails (the objects hold vectors, and
// the stages may build tables) becomes ZOLVAN_ERROR_OUT_OF_MEMORY.
#include "zolvan.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/stream_format.h"
#include "decoder/stream_decoder.h"
#include "encoder/stream_encoder.h"
#include "encoder/tuned_frame_encoder.h"

static_assert(ZOLVAN_STREAM_VERSION == STREAM_VERSION);
static_assert(ZOLVAN_HEADER_BYTES == STREAM_HEADER_BYTES);
static_assert(ZOLVAN_BLOCK_FRAMES == BLOCK_LENGTH);
static_assert(ZOLVAN_MAX_CHANNELS == MAX_CHANNELS);
static_assert(ZOLVAN_BLOCK_MAX_BYTES == STREAM_BLOCK_MAX_BYTES);

#ifndef ZOLVAN_VERSION_STRING
#error "the build defines ZOLVAN_VERSION_STRING"
#endif

struct zolvan_encoder {
  StreamEncoder* stream = nullptr;
  int channels = 0;
  uint32_t sample_rate = 0;
  int clamped = 0;      // of the last block
  bool broken = false;  // a block failed half-way: the stream cannot go on
};

struct zolvan_decoder {
  StreamDecoder* stream = nullptr;
  int channels = 0;
  bool finished = false;
  bool broken = false;  // a record failed half-way: the stream cannot go on
  // The record being gathered: its length bytes, then its payload.
  uint8_t length_bytes[RECORD_LENGTH_BYTES] = {};
  size_t length_have = 0;
  std::vector<uint8_t> payload = std::vector<uint8_t>(PAYLOAD_CAPACITY);
  size_t payload_need = 0;
  size_t payload_have = 0;
  int pair = 0;                // first channel of the record being gathered
  bool block_started = false;  // some byte of the current block has been taken
  std::vector<int16_t> block;  // the block being decoded, interleaved
};

namespace {

void set_error(int* error, int status) {
  if (error) *error = status;
}

int header_status(const uint8_t* header, size_t size, StreamHeader* fields) {
  if (size < 4 || std::memcmp(header, STREAM_MAGIC, STREAM_MAGIC_BYTES) != 0) return ZOLVAN_ERROR_NOT_A_STREAM;
  if (header[STREAM_MAGIC_BYTES] != STREAM_VERSION) return ZOLVAN_ERROR_WRONG_VERSION;
  uint8_t bytes[STREAM_HEADER_BYTES - 4] = {};
  std::memcpy(bytes, header + 4, std::min<size_t>(size - 4, sizeof bytes));
  stream_header_fields_unpack(bytes, fields);
  if (fields->channels < 1 || fields->channels > MAX_CHANNELS) return ZOLVAN_ERROR_UNSUPPORTED_CHANNELS;
  return ZOLVAN_OK;
}

// The size of the next block's records when all of them are within the
// size bytes at in, else 0.
size_t whole_block_bytes(int channels, const uint8_t* in, size_t size) {
  size_t pos = 0;
  for (int p = 0; p < channels; p += 2) {
    if (size - pos < RECORD_LENGTH_BYTES) return 0;
    const size_t length = load_le16(in + pos);
    pos += RECORD_LENGTH_BYTES;
    if (size - pos < length) return 0;
    pos += length;
  }
  return pos;
}

void fill_info(const StreamHeader& fields, zolvan_stream_info* info) {
  info->channels = fields.channels;
  info->sample_rate = fields.sample_rate;
  info->sample_count = fields.sample_count;
}

// The room one block's records can take: a length and a largest payload
// per channel pair.
size_t block_max_bytes(int channels) {
  return static_cast<size_t>((channels + 1) / 2) * (RECORD_LENGTH_BYTES + PAYLOAD_CAPACITY);
}

// The handles, or null when memory runs out (however it is reported).
zolvan_encoder* new_encoder(const StreamHeader& header) {
  zolvan_encoder* encoder = nullptr;
  try {
    encoder = new zolvan_encoder;
    encoder->stream = stream_encoder_create(header);
    if (encoder->stream != nullptr) return encoder;
  } catch (const std::bad_alloc&) {
  }
  delete encoder;
  return nullptr;
}

zolvan_decoder* new_decoder(int channels) {
  zolvan_decoder* decoder = nullptr;
  try {
    decoder = new zolvan_decoder;
    decoder->block.assign(static_cast<size_t>(channels) * BLOCK_LENGTH, 0);
    decoder->stream = stream_decoder_create(channels);
    if (decoder->stream != nullptr) return decoder;
  } catch (const std::bad_alloc&) {
  }
  delete decoder;
  return nullptr;
}

}  // namespace

extern "C" {

const char* zolvan_strerror(int status) {
  switch (status) {
    case ZOLVAN_OK: return "success";
    case ZOLVAN_ERROR_NULL_ARGUMENT: return "a required pointer is null";
    case ZOLVAN_ERROR_BAD_ARGUMENT: return "an argument is out of range";
    case ZOLVAN_ERROR_OUT_OF_MEMORY: return "out of memory";
    case ZOLVAN_ERROR_BUFFER_TOO_SMALL: return "the output buffer is too small";
    case ZOLVAN_ERROR_NOT_A_STREAM: return "not a Zolvan stream";
    case ZOLVAN_ERROR_WRONG_VERSION: return "unsupported stream version";
    case ZOLVAN_ERROR_UNSUPPORTED_CHANNELS: return "the stream declares 0 or more than 8 channels";
    case ZOLVAN_ERROR_FINISHED: return "the decoder has been finished";
    case ZOLVAN_ERROR_TOO_LATE: return "a setting must be made before the first block is coded";
    default: return "unknown status";
  }
}

const char* zolvan_version(void) { return ZOLVAN_VERSION_STRING; }

int zolvan_read_header(const uint8_t* header, size_t size, zolvan_stream_info* info) {
  if (header == nullptr || info == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  StreamHeader fields;
  const int status = header_status(header, size, &fields);
  if (status == ZOLVAN_OK || status == ZOLVAN_ERROR_UNSUPPORTED_CHANNELS) fill_info(fields, info);
  return status;
}

// ---- Encoder ----

zolvan_encoder* zolvan_encoder_create(int channels, uint32_t sample_rate, uint32_t sample_count, int* error) {
  if (channels < 1 || channels > MAX_CHANNELS) {
    set_error(error, ZOLVAN_ERROR_BAD_ARGUMENT);
    return nullptr;
  }
  StreamHeader header;
  header.channels = static_cast<uint8_t>(channels);
  header.sample_rate = sample_rate;
  header.sample_count = sample_count;
  zolvan_encoder* encoder = new_encoder(header);
  if (encoder == nullptr) {
    set_error(error, ZOLVAN_ERROR_OUT_OF_MEMORY);
    return nullptr;
  }
  encoder->channels = channels;
  encoder->sample_rate = sample_rate;
  set_error(error, ZOLVAN_OK);
  return encoder;
}

void zolvan_encoder_destroy(zolvan_encoder* encoder) {
  if (encoder == nullptr) return;
  stream_encoder_destroy(encoder->stream);
  delete encoder;
}

int zolvan_encoder_set_tuned(zolvan_encoder* encoder, int tuned) {
  if (encoder == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  if (encoder->broken) return ZOLVAN_ERROR_OUT_OF_MEMORY;
  if (stream_encoder_blocks(encoder->stream) > 0) return ZOLVAN_ERROR_TOO_LATE;
  return stream_encoder_set_tuned(encoder->stream, tuned != 0) ? ZOLVAN_OK : ZOLVAN_ERROR_OUT_OF_MEMORY;
}

int zolvan_encoder_header(const zolvan_encoder* encoder, uint8_t header[ZOLVAN_HEADER_BYTES]) {
  if (encoder == nullptr || header == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  stream_encoder_header(encoder->stream, header);
  return ZOLVAN_OK;
}

int zolvan_encoder_code_block(zolvan_encoder* encoder, const int16_t* samples, size_t frames, uint8_t* out,
                              size_t capacity, size_t* size) {
  if (encoder == nullptr || out == nullptr || size == nullptr || (samples == nullptr && frames > 0)) {
    return ZOLVAN_ERROR_NULL_ARGUMENT;
  }
  if (encoder->broken) return ZOLVAN_ERROR_OUT_OF_MEMORY;
  if (frames > BLOCK_LENGTH) return ZOLVAN_ERROR_BAD_ARGUMENT;
  // Coding changes the stream's state, so the room is checked first: a
  // block of payloads that fit the largest record always fits.
  if (capacity < block_max_bytes(encoder->channels)) return ZOLVAN_ERROR_BUFFER_TOO_SMALL;
  static const int16_t silence[1] = {0};
  int clamped[MAX_CHANNELS / 2] = {};
  try {
    *size = stream_encoder_code_block(encoder->stream, frames > 0 ? samples : silence, static_cast<uint32_t>(frames),
                                      out, clamped);
  } catch (const std::bad_alloc&) {
    encoder->broken = true;
    return ZOLVAN_ERROR_OUT_OF_MEMORY;
  }
  encoder->clamped = 0;
  for (int count : clamped) encoder->clamped += count;
  return ZOLVAN_OK;
}

int zolvan_encoder_set_bitrate(zolvan_encoder* encoder, int kbps) {
  if (encoder == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  RateSettings settings;
  if (kbps != 0 && !rate_settings_for_target(kbps, encoder->channels, encoder->sample_rate, &settings)) {
    return ZOLVAN_ERROR_BAD_ARGUMENT;
  }
  return stream_encoder_set_rate(encoder->stream, settings) ? ZOLVAN_OK : ZOLVAN_ERROR_TOO_LATE;
}

int zolvan_encoder_set_quality(zolvan_encoder* encoder, double quality) {
  if (encoder == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  if (!(quality <= TUNED_QUALITY_MAX)) return ZOLVAN_ERROR_BAD_ARGUMENT;  // NaN too
  return stream_encoder_set_quality(encoder->stream, quality < 0.0 ? -1.0 : quality) ? ZOLVAN_OK
                                                                                     : ZOLVAN_ERROR_TOO_LATE;
}

int zolvan_bitrate_range(int channels, uint32_t sample_rate, int* min_kbps, int* max_kbps) {
  if (min_kbps == nullptr || max_kbps == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  return rate_target_range(channels, sample_rate, min_kbps, max_kbps) ? ZOLVAN_OK : ZOLVAN_ERROR_BAD_ARGUMENT;
}

int zolvan_encoder_clamped_differences(const zolvan_encoder* encoder) {
  return encoder == nullptr ? ZOLVAN_ERROR_NULL_ARGUMENT : encoder->clamped;
}

// ---- Decoder ----

zolvan_decoder* zolvan_decoder_create(const uint8_t* header, size_t size, zolvan_stream_info* info, int* error) {
  if (header == nullptr) {
    set_error(error, ZOLVAN_ERROR_NULL_ARGUMENT);
    return nullptr;
  }
  StreamHeader fields;
  const int status = header_status(header, size, &fields);
  if (info && (status == ZOLVAN_OK || status == ZOLVAN_ERROR_UNSUPPORTED_CHANNELS)) fill_info(fields, info);
  if (status != ZOLVAN_OK) {
    set_error(error, status);
    return nullptr;
  }
  zolvan_decoder* decoder = new_decoder(fields.channels);
  if (decoder == nullptr) {
    set_error(error, ZOLVAN_ERROR_OUT_OF_MEMORY);
    return nullptr;
  }
  decoder->channels = fields.channels;
  set_error(error, ZOLVAN_OK);
  return decoder;
}

void zolvan_decoder_destroy(zolvan_decoder* decoder) {
  if (decoder == nullptr) return;
  stream_decoder_destroy(decoder->stream);
  delete decoder;
}

int zolvan_decoder_decode(zolvan_decoder* decoder, const uint8_t* in, size_t size, size_t* consumed,
                          int16_t* block, size_t capacity, int* ready) {
  if (consumed) *consumed = 0;
  if (ready) *ready = 0;
  if (decoder == nullptr || consumed == nullptr || ready == nullptr || block == nullptr ||
      (in == nullptr && size > 0)) {
    return ZOLVAN_ERROR_NULL_ARGUMENT;
  }
  if (decoder->finished) return ZOLVAN_ERROR_FINISHED;
  if (decoder->broken) return ZOLVAN_ERROR_OUT_OF_MEMORY;
  const size_t block_samples = decoder->block.size();
  if (capacity < block_samples) return ZOLVAN_ERROR_BUFFER_TOO_SMALL;

  // The usual case, a whole block in the input and none of it taken before:
  // its records are decoded from the input straight into the caller's
  // block, with no gathering and no copy of the block.
  if (!decoder->block_started) {
    const size_t bytes = whole_block_bytes(decoder->channels, in, size);
    if (bytes > 0) {
      size_t pos = 0;
      for (int p = 0; p < decoder->channels; p += 2) {
        const size_t length = load_le16(in + pos);
        stream_decoder_decode_record(decoder->stream, p, in + pos + RECORD_LENGTH_BYTES, length, block);
        pos += RECORD_LENGTH_BYTES + length;
      }
      *consumed = bytes;
      *ready = 1;
      return ZOLVAN_OK;
    }
  }

  // Otherwise the bytes are gathered record by record, however they are cut.
  size_t taken = 0;
  while (taken < size) {
    decoder->block_started = true;
    if (decoder->length_have < RECORD_LENGTH_BYTES) {
      decoder->length_bytes[decoder->length_have++] = in[taken++];
      if (decoder->length_have == RECORD_LENGTH_BYTES) {
        decoder->payload_need = load_le16(decoder->length_bytes);
        decoder->payload_have = 0;
      }
      if (decoder->length_have < RECORD_LENGTH_BYTES || decoder->payload_need > 0) continue;
    } else {
      const size_t n = std::min(size - taken, decoder->payload_need - decoder->payload_have);
      std::memcpy(decoder->payload.data() + decoder->payload_have, in + taken, n);
      decoder->payload_have += n;
      taken += n;
      if (decoder->payload_have < decoder->payload_need) continue;
    }
    // A whole record: decode it into the block.
    try {
      stream_decoder_decode_record(decoder->stream, decoder->pair, decoder->payload.data(), decoder->payload_need,
                                   decoder->block.data());
    } catch (const std::bad_alloc&) {
      // The record's bytes stay taken; the stream cannot go on.
      decoder->broken = true;
      *consumed = taken;
      return ZOLVAN_ERROR_OUT_OF_MEMORY;
    }
    decoder->length_have = 0;
    decoder->pair += 2;
    if (decoder->pair >= decoder->channels) {
      decoder->pair = 0;
      decoder->block_started = false;
      std::memcpy(block, decoder->block.data(), block_samples * sizeof(int16_t));
      *ready = 1;
      break;
    }
  }
  *consumed = taken;
  return ZOLVAN_OK;
}

int zolvan_decoder_finish(zolvan_decoder* decoder, int* cut_short) {
  if (decoder == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  if (cut_short) *cut_short = decoder->block_started ? 1 : 0;
  decoder->finished = true;
  return ZOLVAN_OK;
}

}  // extern "C"
