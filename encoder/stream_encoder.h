// Stream encoding independent of files: a stream encoder object that codes
// one block at a time into its records (what libzolvan's encoder runs on),
// and a whole-stream loop over a sample source and a byte sink with the
// block loop of zolvan, for tests and fuzz targets working in memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/stream_format.h"
#include "encoder/rate_control.h"

// Sample source: delivers up to count interleaved 16-bit samples (sample i
// of channel c at index channels * i + c) and returns the number delivered.
// Fewer than asked means the input has ended.
struct SampleSource {
  uint32_t (*read)(void* context, int16_t* dest, uint32_t count) = nullptr;
  void* context = nullptr;
};

// Byte sink: takes count bytes, returns the number taken.
struct StreamSink {
  size_t (*write)(void* context, const uint8_t* bytes, size_t count) = nullptr;
  void* context = nullptr;
};

// What the block loop reports while it runs, in the order it happens; the
// loop itself prints nothing. A hook left null is not called.
struct StreamEncodeEvents {
  // Block number `block` (counted from 1) has been read and is about to be
  // coded.
  void (*block_begun)(void* context, uint32_t block) = nullptr;
  // The record just coded, of block `block` and the pair that starts at
  // channel first_channel, holds count (> 0) scalefactor differences written
  // as -31 or 31 because no code word exists for them.
  void (*scalefactors_clamped)(void* context, uint32_t block, int first_channel, int count) = nullptr;
  void* context = nullptr;
};

// ---------------------------------------------------------------------------
// One stream being encoded, block by block: the object owns the stream's
// state, so several streams can be coded side by side.
struct StreamEncoder;

// The most bytes one block's records can take: a length and a largest
// payload for each of the four channel pairs.
constexpr size_t STREAM_BLOCK_MAX_BYTES = (MAX_CHANNELS / 2) * (RECORD_LENGTH_BYTES + PAYLOAD_CAPACITY);

// A new stream for header (channels 1..MAX_CHANNELS); nullptr when memory
// runs out. The header is only described here: stream_encoder_header gives
// its bytes.
StreamEncoder* stream_encoder_create(const StreamHeader& header);
void stream_encoder_destroy(StreamEncoder* encoder);

// Chooses the coding strategy before the first block: the tuned one
// (noise-to-mask allocation at the stream's rate) or the reference's
// (the default). False when memory for the tuned state runs out (the
// stream then stays with the reference).
bool stream_encoder_set_tuned(StreamEncoder* encoder, bool tuned);

// The tuned strategy's settings, to be changed before the first block by
// measuring tools; null when the stream is coded by the reference.
struct TunedSettings;
TunedSettings* stream_encoder_tuned_settings(StreamEncoder* encoder);

// Sets a constant quality (0..TUNED_QUALITY_MAX; below 0: none) for the
// tuned strategy, before or after stream_encoder_set_tuned; the reference
// does not use it. Only before the first block: returns false, changing
// nothing, after it.
bool stream_encoder_set_quality(StreamEncoder* encoder, double quality);

// Blocks coded so far.
uint32_t stream_encoder_blocks(const StreamEncoder* encoder);

// Sets the rate control's settings (RateSettings{} is the built-in rate).
// Only before the first block: returns false, changing nothing, after it.
bool stream_encoder_set_rate(StreamEncoder* encoder, const RateSettings& settings);

// The stream's 13 header bytes.
void stream_encoder_header(const StreamEncoder* encoder, uint8_t out[STREAM_HEADER_BYTES]);

// Codes the next block: frames (0..BLOCK_LENGTH) interleaved frames of the
// stream's channels at samples (missing frames count as silence). Writes the
// block's records, one per channel pair in channel order (an odd last
// channel with a silent partner), to out, which holds at least
// STREAM_BLOCK_MAX_BYTES, and returns their size. clamped, when given,
// receives per pair (index first channel / 2) the number of scalefactor
// differences written as -31 or 31 because no code word exists for them.
size_t stream_encoder_code_block(StreamEncoder* encoder, const int16_t* samples, uint32_t frames, uint8_t* out,
                                 int clamped[MAX_CHANNELS / 2]);

// ---------------------------------------------------------------------------
// The whole stream from a sample source to a byte sink, with the same
// header writes, block loop and events as zolvan.

struct StreamEncodeOptions {
  StreamEncodeEvents events;
  RateSettings rate;  // the built-in rate unless set
};

struct StreamEncodeResult {
  uint32_t blocks = 0;        // blocks coded
  uint32_t record_bytes = 0;  // the records with their lengths (not the header), modulo 2^32
  bool write_failed = false;  // the sink took less than it was given
};

// Codes the stream with a StreamEncoder of its own: writes the 13-byte
// header, then codes the source block by block: every read of header.channels x 1024 samples that
// delivers any gives one record per channel pair (an odd last channel is
// coded with a silent partner), and a short read ends the stream after its
// block. Once the sink takes less than it is given, nothing more is
// written and coding stops before the next block. header.channels must be
// 1..MAX_CHANNELS.
StreamEncodeResult stream_encode(const SampleSource& source, const StreamHeader& header, const StreamSink& sink,
                                 const StreamEncodeOptions& options);
