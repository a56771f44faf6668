// Stream decoding independent of files: a stream decoder object that
// decodes one record at a time (what libzolvan's decoder runs on), and the
// header checks and block loop of zolvandec over a byte source and a sample
// sink, for tests and fuzz targets working in memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/stream_format.h"

// Byte source with the end-of-file behaviour of a buffered file stream:
// ended() turns true once a read has asked for more bytes than were left
// (or has failed), not when a read stops exactly at the end.
struct StreamSource {
  size_t (*read)(void* context, uint8_t* dest, size_t count) = nullptr;
  bool (*ended)(void* context) = nullptr;
  void* context = nullptr;
};

// Sample sink: takes count interleaved samples, returns the number taken.
struct SampleSink {
  uint32_t (*write)(void* context, const int16_t* samples, uint32_t count) = nullptr;
  void* context = nullptr;
};

enum class StreamHeaderStatus {
  Ok,
  NotAStream,            // shorter than the magic and version, or no "ZV1"
  WrongVersion,          // version byte other than 0
  UnsupportedChannels,   // 0 or more than MAX_CHANNELS channels
};

// Reads the 13-byte header. Missing field bytes read as zeros (the source
// has then ended, so the block loop decodes nothing). header is filled
// unless the magic or the version is refused.
StreamHeaderStatus stream_read_header(const StreamSource& source, StreamHeader* header);

// ---------------------------------------------------------------------------
// One stream being decoded, record by record: the object owns the stream's
// state, so several streams can be decoded side by side.
struct StreamDecoder;

// A new stream of channels (1..MAX_CHANNELS) channels; nullptr when memory
// runs out.
StreamDecoder* stream_decoder_create(int channels);
void stream_decoder_destroy(StreamDecoder* decoder);

// Decodes the next record: the payload of the pair whose first channel is
// p (0, 2, 4, 6; records come in stream order, pairs of a block in channel
// order), length bytes at payload (0..PAYLOAD_CAPACITY; bits past them read
// as zeros). Writes the pair's 1024 frames into block, the interleaved
// block of the stream's channels (the silent partner of an odd last channel
// is dropped).
void stream_decoder_decode_record(StreamDecoder* decoder, int p, const uint8_t* payload, size_t length,
                                  int16_t* block);

// Reads the next record as stream_decoder_decode_record does and draws the
// same noise, but reconstructs and writes nothing: the overlap store stays
// as it was. A walk over the stream follows the noise generator this way.
void stream_decoder_skip_record(StreamDecoder* decoder, const uint8_t* payload, size_t length);

// What decoding carries from block to block besides the overlap store: the
// noise generator's state, which every earlier noise band has advanced.
// Set to a state a decoding from the start had at the beginning of block
// n, and with block n - 1 decoded next (which fills the overlap store),
// the decoder gives block n and every later one as that decoding does.
uint32_t stream_decoder_noise_state(const StreamDecoder* decoder);
void stream_decoder_set_noise_state(StreamDecoder* decoder, uint32_t noise_state);

// Starts over at the stream's beginning: silent overlap store, noise
// generator at its seed.
void stream_decoder_restart(StreamDecoder* decoder);

// ---------------------------------------------------------------------------
// The whole stream from a byte source to a sample sink, with the same end
// of stream and events as zolvandec.

// What the block loop reports while it runs, in the order it happens; the
// loop itself prints nothing. A hook left null is not called.
struct StreamDecodeEvents {
  // Block number `block` (counted from 1) is about to be read and decoded;
  // also the block whose first record length meets the end of the source.
  void (*block_begun)(void* context, uint32_t block) = nullptr;
  // The sink took fewer samples than block `block` holds; decoding goes on.
  void (*write_failed)(void* context, uint32_t block) = nullptr;
  void* context = nullptr;
};

struct StreamDecodeOptions {
  uint32_t max_blocks = 0;  // stop after this many blocks; 0: no limit
  StreamDecodeEvents events;
};

struct StreamDecodeResult {
  uint32_t blocks_written = 0;
  bool write_failed = false;  // a block was not wholly taken by the sink
};

// The block loop: restarts the decoder state, then for every block reads
// one record per channel pair, decodes it and hands the interleaved block
// to the sink; a block whose records meet the end of the source is not
// written and ends the loop. A short sink write is reported through
// events.write_failed and decoding goes on. channels must be
// 1..MAX_CHANNELS.
StreamDecodeResult stream_decode_blocks(const StreamSource& source, int channels, const SampleSink& sink,
                                        const StreamDecodeOptions& options);
