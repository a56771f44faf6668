/* libzolvan: the Zolvan perceptual audio codec as a library.
 *
 * A stream is a 13-byte header followed by records; each block of 1024
 * frames is coded as one record per channel pair (channels 0+1, 2+3, ...;
 * an odd last channel is coded with a silent partner). Decoding gives the
 * input delayed by one block.
 *
 * Encoder: zolvan_encoder_create, zolvan_encoder_header (the 13 bytes to
 * write first), then zolvan_encoder_code_block once per block of up to 1024
 * interleaved 16-bit frames (the bytes to append), zolvan_encoder_destroy.
 *
 * Decoder: zolvan_decoder_create from the header bytes, then
 * zolvan_decoder_decode with the bytes that follow, in pieces of any size:
 * it hands out each block of 1024 interleaved frames as soon as its records
 * are complete; zolvan_decoder_finish at the end of the input tells whether
 * a block was cut short (it is dropped, as zolvandec drops it).
 *
 * Every handle is independent: different handles may be used from
 * different threads at once; one handle must not be used by two threads at
 * once. Nothing is printed; every failure is a status (a negative
 * ZOLVAN_ERROR_* value) with a text from zolvan_strerror. The library
 * throws no exceptions across this interface.
 */
#ifndef ZOLVAN_H
#define ZOLVAN_H

#include <stddef.h>
#include <stdint.h>

/* ZOLVAN_EXPORT marks the functions the shared library exports; it is
 * compiled with every other symbol hidden. Users of either library need
 * nothing from it. */
#if defined(ZOLVAN_BUILDING_SHARED) && (defined(__GNUC__) || defined(__clang__))
#define ZOLVAN_EXPORT __attribute__((visibility("default")))
#else
#define ZOLVAN_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define ZOLVAN_STREAM_VERSION 0 /* the version byte of the streams written and read */
#define ZOLVAN_HEADER_BYTES 13  /* "ZV1", version, channels, sample rate, sample count */
#define ZOLVAN_BLOCK_FRAMES 1024
#define ZOLVAN_MAX_CHANNELS 8
/* The most bytes zolvan_encoder_code_block can write for one block of any
 * stream: a 2-byte length and a payload of at most 65535 bytes for each of
 * four channel pairs. A stream of c channels needs (c + 1) / 2 of those. */
#define ZOLVAN_BLOCK_MAX_BYTES (4 * (2 + 65535))

/* Statuses: ZOLVAN_OK or a negative error. */
typedef enum zolvan_status {
  ZOLVAN_OK = 0,
  ZOLVAN_ERROR_NULL_ARGUMENT = -1,         /* a required pointer is null */
  ZOLVAN_ERROR_BAD_ARGUMENT = -2,          /* a channel count, frame count or size out of range */
  ZOLVAN_ERROR_OUT_OF_MEMORY = -3,
  ZOLVAN_ERROR_BUFFER_TOO_SMALL = -4,      /* an output buffer cannot hold what is to be written */
  ZOLVAN_ERROR_NOT_A_STREAM = -5,          /* fewer than 4 header bytes, or no "ZV1" */
  ZOLVAN_ERROR_WRONG_VERSION = -6,         /* a version byte other than ZOLVAN_STREAM_VERSION */
  ZOLVAN_ERROR_UNSUPPORTED_CHANNELS = -7,  /* a header with 0 or more than 8 channels */
  ZOLVAN_ERROR_FINISHED = -8,              /* the decoder was finished: no more input */
  ZOLVAN_ERROR_TOO_LATE = -9               /* a setting must be made before the first block is coded */
} zolvan_status;

/* A fixed English text for a status (also for unknown values); never null. */
ZOLVAN_EXPORT const char* zolvan_strerror(int status);

/* The library's version, "major.minor.patch". */
ZOLVAN_EXPORT const char* zolvan_version(void);

/* What a stream header says. */
typedef struct zolvan_stream_info {
  int channels;          /* 1..8 in a stream that can be decoded */
  uint32_t sample_rate;  /* Hz */
  uint32_t sample_count; /* samples of the source over all channels, as declared */
} zolvan_stream_info;

/* Reads a stream header of size bytes (normally ZOLVAN_HEADER_BYTES). Fewer
 * than 4 bytes or no "ZV1": ZOLVAN_ERROR_NOT_A_STREAM; another version:
 * ZOLVAN_ERROR_WRONG_VERSION; otherwise the fields are read into *info (a
 * field cut off by a short header reads as 0, as zolvandec reads it) and
 * the status is ZOLVAN_ERROR_UNSUPPORTED_CHANNELS for 0 or more than 8
 * channels, else ZOLVAN_OK. */
ZOLVAN_EXPORT int zolvan_read_header(const uint8_t* header, size_t size, zolvan_stream_info* info);

/* ---- Encoder ------------------------------------------------------------ */

typedef struct zolvan_encoder zolvan_encoder;

/* A new stream of channels (1..8) channels at sample_rate Hz, whose header
 * declares sample_count samples over all channels (informational: the
 * stream holds whatever blocks are coded). Returns null on failure, with
 * the status in *error when error is not null. */
ZOLVAN_EXPORT zolvan_encoder* zolvan_encoder_create(int channels, uint32_t sample_rate, uint32_t sample_count,
                                                    int* error);

/* Frees the encoder; null is allowed. */
ZOLVAN_EXPORT void zolvan_encoder_destroy(zolvan_encoder* encoder);

/* Chooses the encoder's strategy; allowed only before the first block
 * (afterwards ZOLVAN_ERROR_TOO_LATE, and nothing changes). tuned = 0: the
 * reference strategy, the default, whose streams are those zolvan writes.
 * tuned != 0: the tuned strategy: every band gets the quantization noise
 * its masking threshold allows, scaled by one level per block that follows
 * the stream's rate: the one zolvan_encoder_set_bitrate chose (before or
 * after this call), else about 64 kbit/s per real channel. Its
 * streams have the same format and decode with any decoder. */
ZOLVAN_EXPORT int zolvan_encoder_set_tuned(zolvan_encoder* encoder, int tuned);

/* Writes the stream's 13 header bytes to header. */
ZOLVAN_EXPORT int zolvan_encoder_header(const zolvan_encoder* encoder, uint8_t header[ZOLVAN_HEADER_BYTES]);

/* Codes the next block: frames (0..1024) interleaved frames of the
 * stream's channels from samples (frames past the given ones are silence;
 * a stream normally ends with its one partial block; samples may be null
 * for 0 frames). Writes the block's records, exactly the bytes zolvan
 * writes for that block, to out and their number to *size. out holds
 * capacity bytes, at least (channels + 1) / 2 * (2 + 65535), else
 * ZOLVAN_ERROR_BUFFER_TOO_SMALL; ZOLVAN_BLOCK_MAX_BYTES always suffice. A
 * refused call leaves the stream as it was; after
 * ZOLVAN_ERROR_OUT_OF_MEMORY the stream cannot go on: later calls give that
 * status again. */
ZOLVAN_EXPORT int zolvan_encoder_code_block(zolvan_encoder* encoder, const int16_t* samples, size_t frames,
                                            uint8_t* out, size_t capacity, size_t* size);

/* Chooses the stream's bit rate: the long-term average of the whole stream
 * (header, record lengths and payloads) in kbit/s (1000 bits per second),
 * counting the real channels, so a mono stream at 64 comes out near 64
 * kbit/s and a stereo one at 128 near 128. It is an average kept through a
 * bit reservoir, not a fixed rate per block; material that needs fewer
 * bits comes out below it. kbps 0 restores the built-in rate (about 64
 * kbit/s per channel spectrum at 44.1 kHz, a mono stream's silent partner
 * included: about 116 kbit/s mono, 128 stereo), with which every stream is
 * coded when this is never called. Other values must lie in the range
 * zolvan_bitrate_range gives for the stream, else
 * ZOLVAN_ERROR_BAD_ARGUMENT. Only before the first
 * zolvan_encoder_code_block call: afterwards ZOLVAN_ERROR_TOO_LATE, and
 * nothing changes. */
ZOLVAN_EXPORT int zolvan_encoder_set_bitrate(zolvan_encoder* encoder, int kbps);

/* Chooses constant quality for the tuned strategy (zolvan_encoder_set_tuned,
 * before or after this call): quality 0 (most noise) to 10 (least), each
 * step 3 dB less noise in every band; every block is coded at that noise
 * level, with no rate target, so the rate follows the material (about 128
 * kbit/s for stereo music at 44.1 kHz at quality 5). A negative quality
 * restores the rate (zolvan_encoder_set_bitrate's or the built-in one).
 * The reference strategy does not use it. ZOLVAN_ERROR_BAD_ARGUMENT above
 * 10 or for a NaN; only before the first zolvan_encoder_code_block call:
 * afterwards ZOLVAN_ERROR_TOO_LATE, and nothing changes. */
ZOLVAN_EXPORT int zolvan_encoder_set_quality(zolvan_encoder* encoder, double quality);

/* The bit rates (kbit/s) zolvan_encoder_set_bitrate accepts for a stream
 * of channels (1..8) channels at sample_rate Hz: 320 to 8192 bits per
 * channel per block of 1024 frames, that is from ceil(channels *
 * sample_rate * 0.3125 / 1000) to floor(channels * sample_rate * 8 / 1000)
 * kbit/s: 14..352 per channel at 44.1 kHz (28..705 stereo), 15..384 at 48
 * kHz. Writes both bounds; ZOLVAN_ERROR_BAD_ARGUMENT for another channel
 * count or a sample rate of 0 (ZOLVAN_ERROR_NULL_ARGUMENT for a null
 * pointer). Where no whole number lies between the bounds (sample rates
 * of a few hundred Hz at most), *min_kbps exceeds *max_kbps and no rate
 * is accepted. */
ZOLVAN_EXPORT int zolvan_bitrate_range(int channels, uint32_t sample_rate, int* min_kbps, int* max_kbps);

/* The number of scalefactor differences of the last coded block that had
 * to be written as -31 or 31 because no code word exists for them (the
 * encoder's own decisions never need it; zolvan reports each one). */
ZOLVAN_EXPORT int zolvan_encoder_clamped_differences(const zolvan_encoder* encoder);

/* ---- Decoder ------------------------------------------------------------ */

typedef struct zolvan_decoder zolvan_decoder;

/* A decoder for the stream whose header is the size bytes at header (see
 * zolvan_read_header for the statuses; a refused header gives null).
 * Returns null on failure, with the status in *error when error is not
 * null; *info, when info is not null, receives the header's fields (also
 * when the channel count is refused). */
ZOLVAN_EXPORT zolvan_decoder* zolvan_decoder_create(const uint8_t* header, size_t size, zolvan_stream_info* info,
                                                    int* error);

/* Frees the decoder; null is allowed. */
ZOLVAN_EXPORT void zolvan_decoder_destroy(zolvan_decoder* decoder);

/* Takes stream bytes that follow the header from in (size bytes) until one
 * block's records are complete or the bytes run out, and sets *consumed to
 * the number taken. When a block completed, its 1024 interleaved frames of
 * the stream's channels go to block (capacity samples, at least channels *
 * 1024) and *ready is 1; otherwise *ready is 0 and the bytes taken are
 * kept for the next call. Call again with the rest of the input until it
 * is all taken. Any bytes decode: a damaged payload gives whatever its bits
 * say. A refused call takes no bytes (*consumed and *ready are 0 when those
 * pointers are given); after ZOLVAN_ERROR_OUT_OF_MEMORY the stream cannot
 * go on: later calls give that status again. */
ZOLVAN_EXPORT int zolvan_decoder_decode(zolvan_decoder* decoder, const uint8_t* in, size_t size,
                                        size_t* consumed, int16_t* block, size_t capacity, int* ready);

/* Ends the input. *cut_short (when not null) is 1 when bytes of an
 * incomplete block were given (that block is dropped), else 0. Later
 * decode calls give ZOLVAN_ERROR_FINISHED. */
ZOLVAN_EXPORT int zolvan_decoder_finish(zolvan_decoder* decoder, int* cut_short);

#ifdef __cplusplus
}
#endif

#endif /* ZOLVAN_H */
