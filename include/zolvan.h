/* libzolvan: the Zolvan perceptual audio codec as a library.
 *
 * Copyright (c) 2026 The Zolvan developers.
 * SPDX-License-Identifier: BSD-2-Clause (the terms are in the file LICENSE,
 * installed in share/doc/zolvan/).
 *
 * A stream is a 13-byte header followed by records; each block of 1024
 * frames is coded as one record per channel pair (channels 0+1, 2+3, ...;
 * an odd last channel is coded with a silent partner). Decoding gives the
 * input delayed by one block.
 *
 * Encoder: zolvan_encoder_create, zolvan_encoder_header (the 13 bytes to
 * write first), then zolvan_encoder_write or zolvan_encoder_write_float
 * with any number of interleaved frames at a time and zolvan_encoder_finish
 * at the end (each gives the bytes to append), zolvan_encoder_destroy. Or,
 * block by block, zolvan_encoder_code_block once per block of up to 1024
 * interleaved 16-bit frames.
 *
 * Verification: zolvan_check_stream, or a checker fed in pieces, finds the
 * first structural fault of a stream and its place.
 *
 * Decoder: zolvan_decoder_create from the header bytes, then
 * zolvan_decoder_decode with the bytes that follow, in pieces of any size:
 * it hands out each block of 1024 interleaved frames as soon as its records
 * are complete; zolvan_decoder_finish at the end of the input tells whether
 * a block was cut short (it is dropped, as zolvandec drops it).
 *
 * Reading, for players: zolvan_file_open_path, _open_memory or
 * _open_callbacks, then zolvan_file_read or zolvan_file_read_float in any
 * amounts (the delay removed, the end at the source's length),
 * zolvan_file_seek to any frame, zolvan_file_length, zolvan_file_close.
 *
 * Resuming, for parsers that frame the stream themselves: a walker finds
 * each block's size and noise state, zolvan_decoder_restart starts a
 * decoder at any block.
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
  ZOLVAN_ERROR_FINISHED = -8,              /* the decoder or checker was finished: no more input */
  ZOLVAN_ERROR_TOO_LATE = -9,              /* a setting must be made before the first block is coded */
  /* The reading layer's sources. */
  ZOLVAN_ERROR_NOT_SEEKABLE = -11,         /* the source reads forward only (a pipe): no seeking */
  ZOLVAN_ERROR_IO = -12,                   /* a file could not be opened, or reading the source failed */
  ZOLVAN_ERROR_NO_SAMPLE_RATE = -13,       /* a header whose sample rate is 0 Hz: nothing to play */
  /* The encoder's order of calls. */
  ZOLVAN_ERROR_STREAM_ENDED = -20,         /* the stream has ended: a short block was coded, or it was finished */
  ZOLVAN_ERROR_MIXED_CALLS = -21,          /* zolvan_encoder_code_block mixed with zolvan_encoder_write* */
  /* The structural faults zolvan_check_stream and zolvan_checker_* find. */
  ZOLVAN_ERROR_STREAM_CUT = -30,           /* the stream ends inside its header or a record, or between
                                              the records of a block */
  ZOLVAN_ERROR_PAYLOAD_OVERRUN = -31,      /* a payload's syntax needs more bytes than its record holds */
  ZOLVAN_ERROR_PAYLOAD_UNUSED_BYTES = -32, /* a payload's syntax leaves whole bytes of its record unread */
  ZOLVAN_ERROR_PAYLOAD_PADDING = -33       /* the padding bits after a payload's syntax are not all zero */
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

/* The header's sample count of a stream whose length is not known when it
 * starts (live input, a pipe): zolvandec takes it as unknown, and with
 * --gapless decodes such a stream to its end. */
#define ZOLVAN_UNKNOWN_LENGTH 0xFFFFFFFFu

/* A new stream of channels (1..8) channels at sample_rate Hz, whose header
 * declares sample_count samples over all channels (informational: the
 * stream holds whatever blocks are coded; ZOLVAN_UNKNOWN_LENGTH when the
 * length is not known, see zolvan_encoder_final_header). Returns null on
 * failure, with the status in *error when error is not null. */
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
 * samples may be null for 0 frames). Writes the block's records, exactly
 * the bytes zolvan writes for that block, to out and their number to
 * *size. out holds capacity bytes, at least (channels + 1) / 2 * (2 +
 * 65535), else ZOLVAN_ERROR_BUFFER_TOO_SMALL; ZOLVAN_BLOCK_MAX_BYTES always
 * suffice.
 *
 * A block of fewer than 1024 frames is the stream's last: later calls give
 * ZOLVAN_ERROR_STREAM_ENDED (a short block in the middle would put silence
 * into the stream). Only zolvan_encoder_finish may follow it, to add the
 * gapless block. For input that comes in other amounts, use
 * zolvan_encoder_write; an encoder that has coded with one of them refuses
 * the other with ZOLVAN_ERROR_MIXED_CALLS.
 *
 * A refused call leaves the stream as it was; after
 * ZOLVAN_ERROR_OUT_OF_MEMORY the stream cannot go on: later calls give that
 * status again. */
ZOLVAN_EXPORT int zolvan_encoder_code_block(zolvan_encoder* encoder, const int16_t* samples, size_t frames,
                                            uint8_t* out, size_t capacity, size_t* size);

/* Codes any number of frames: frames interleaved frames of the stream's
 * channels from samples, as 16-bit integers (zolvan_encoder_write) or as
 * floats (zolvan_encoder_write_float), in calls of any size and either
 * kind. Every block of 1024 frames that the frames given so far complete is
 * coded; the rest waits for the next call or for zolvan_encoder_finish.
 * The stream is byte for byte the one zolvan writes for the same samples,
 * however the calls cut them.
 *
 * Float samples are full scale at 1.0 and become 16-bit samples exactly as
 * zolvan takes a 32-bit float WAVE file: each is multiplied by 32768 and
 * truncated toward zero, values beyond the 16-bit range are clamped, NaN
 * gives 0.
 *
 * Output: *out points to the records of the blocks this call completed,
 * *size bytes (0 when it completed none; *out is never null then either), to be
 * appended to the stream after the header and the output of the calls
 * before. The bytes belong to the encoder and stay valid until the next
 * coding call on it (write, write_float, finish) or its destruction. A call
 * of f frames completes at most f / 1024 + 1 blocks, each of at most
 * (channels + 1) / 2 * (2 + 65535) bytes (of about 370 bytes per channel
 * pair at the built-in rate); calls of at most 1024 frames keep the output
 * to one block.
 *
 * samples may be null for 0 frames. Errors: ZOLVAN_ERROR_NULL_ARGUMENT,
 * ZOLVAN_ERROR_BAD_ARGUMENT when frames times channels exceeds SIZE_MAX,
 * ZOLVAN_ERROR_STREAM_ENDED after zolvan_encoder_finish,
 * ZOLVAN_ERROR_MIXED_CALLS on an encoder that zolvan_encoder_code_block has
 * coded with. A refused call takes no frame and sets *size to 0 (when size
 * is not null). After ZOLVAN_ERROR_OUT_OF_MEMORY the stream cannot go on
 * (the blocks of the failing call are lost): later calls give that status
 * again. */
ZOLVAN_EXPORT int zolvan_encoder_write(zolvan_encoder* encoder, const int16_t* samples, size_t frames,
                                       const uint8_t** out, size_t* size);
ZOLVAN_EXPORT int zolvan_encoder_write_float(zolvan_encoder* encoder, const float* samples, size_t frames,
                                             const uint8_t** out, size_t* size);

/* Ends the stream. Codes the frames given since the last whole block, if
 * any, as the last, partial block; with gapless != 0 then one more block,
 * of silence, as zolvan --gapless does, so that every frame given comes out
 * of the decoder (which gives the input one block late) and zolvandec
 * --gapless gives back exactly the frames given. Without gapless a stream
 * decodes to whole blocks that lack the frames of its last block. Output as
 * for zolvan_encoder_write (nothing when no frame is left and gapless is
 * 0). Also ends a stream coded with zolvan_encoder_code_block, which leaves
 * no frame over: then only the gapless block is coded, also after the
 * short block that ended that stream. Afterwards every coding call, this
 * one included, gives ZOLVAN_ERROR_STREAM_ENDED. Other errors as for
 * zolvan_encoder_write. */
ZOLVAN_EXPORT int zolvan_encoder_finish(zolvan_encoder* encoder, int gapless, const uint8_t** out, size_t* size);

/* Writes the stream's 13 header bytes to header with the sample count of
 * the frames given (by every write, write_float and code_block call, times
 * the channel count; the gapless block adds none), as zolvan records the
 * count it read: for a caller that created the encoder with
 * ZOLVAN_UNKNOWN_LENGTH, or with a count that turned out wrong, and can
 * rewrite the start of its output once the stream is finished. Before
 * zolvan_encoder_finish it counts the frames given so far. A count above
 * 0xFFFFFFFE cannot be recorded: the header then says
 * ZOLVAN_UNKNOWN_LENGTH. For example, to a file f:
 *
 *   enc = zolvan_encoder_create(2, 48000, ZOLVAN_UNKNOWN_LENGTH, &status);
 *   zolvan_encoder_header(enc, header);
 *   fwrite(header, 1, ZOLVAN_HEADER_BYTES, f);
 *   while ((n = capture(pcm)) > 0) {
 *     zolvan_encoder_write(enc, pcm, n, &out, &size);
 *     fwrite(out, 1, size, f);
 *   }
 *   zolvan_encoder_finish(enc, 1, &out, &size);
 *   fwrite(out, 1, size, f);
 *   zolvan_encoder_final_header(enc, header);
 *   fseek(f, 0, SEEK_SET);  (where the stream started in f)
 *   fwrite(header, 1, ZOLVAN_HEADER_BYTES, f);
 */
ZOLVAN_EXPORT int zolvan_encoder_final_header(const zolvan_encoder* encoder, uint8_t header[ZOLVAN_HEADER_BYTES]);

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
 * ZOLVAN_ERROR_BAD_ARGUMENT. Only before the first block is coded
 * (zolvan_encoder_code_block, or the write call that completes a block, or
 * zolvan_encoder_finish): afterwards ZOLVAN_ERROR_TOO_LATE, and nothing
 * changes. */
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

/* The number of scalefactor differences of the blocks coded by the last
 * coding call (code_block, write, write_float or finish) that had to be
 * written as -31 or 31 because no code word exists for them (the encoder's
 * own decisions never need it; zolvan reports each one). */
ZOLVAN_EXPORT int zolvan_encoder_clamped_differences(const zolvan_encoder* encoder);

/* ---- Verification ------------------------------------------------------- */

/* A structural check walks a stream's records and reads every payload's
 * syntax against its record's length, without decoding any audio. A sound
 * stream has a whole header, whole blocks (one record per channel pair),
 * and payloads whose syntax ends in the last byte of their record with the
 * bits after it zero: every stream zolvan and this library write. A stream
 * cut exactly between two blocks is sound in this sense; compare the
 * report's blocks with the header's sample count to tell (a stream of s
 * samples of c channels has ceil(s / c / 1024) blocks, one more when coded
 * gapless).
 *
 * Either the whole stream in memory (zolvan_check_stream), or a checker fed
 * the stream in pieces of any size, so that a file of any size is checked
 * without being loaded: zolvan_checker_create with the header,
 * zolvan_checker_feed with the bytes that follow, zolvan_checker_finish at
 * the end of the input, zolvan_checker_destroy. Each checker is independent
 * of every other handle (threads as for the encoder and decoder). */

/* Where a check stands, and where its first fault lies. Offsets count bytes
 * from the stream's first byte (the header's); blocks count from 0. */
typedef struct zolvan_check_report {
  uint64_t bytes;         /* stream bytes taken so far, header included */
  uint64_t blocks;        /* whole blocks found sound (before the fault, if any) */
  /* The fault's place, all 0 while there is none: */
  uint64_t block;         /* the block of the faulty record */
  int channel;            /* the first channel of its pair: 0, 2, 4 or 6 */
  uint64_t offset;        /* where the record starts (its 2 length bytes); for
                             a record missing at the end of the stream, and
                             for a header cut short, the stream's end */
  uint32_t payload_bytes; /* the record's payload length, as its length field
                             says (0 when the stream ends inside that field) */
  uint32_t payload_bits;  /* for the payload faults: the bits its syntax takes */
} zolvan_check_report;

/* Checks the whole stream of size bytes at stream, header included.
 * Returns ZOLVAN_OK for a sound stream, else the first fault: a header
 * refused as zolvan_read_header refuses it (ZOLVAN_ERROR_NOT_A_STREAM,
 * ZOLVAN_ERROR_WRONG_VERSION, ZOLVAN_ERROR_UNSUPPORTED_CHANNELS, all at
 * offset 0), a header of fewer than ZOLVAN_HEADER_BYTES bytes
 * (ZOLVAN_ERROR_STREAM_CUT), or a fault of the records
 * (ZOLVAN_ERROR_STREAM_CUT, ZOLVAN_ERROR_PAYLOAD_OVERRUN,
 * ZOLVAN_ERROR_PAYLOAD_UNUSED_BYTES, ZOLVAN_ERROR_PAYLOAD_PADDING). *report,
 * when report is not null, receives the place. ZOLVAN_ERROR_NULL_ARGUMENT
 * for a null stream with size > 0, ZOLVAN_ERROR_OUT_OF_MEMORY when the
 * check cannot get its working memory (about 360 KB). */
ZOLVAN_EXPORT int zolvan_check_stream(const uint8_t* stream, size_t size, zolvan_check_report* report);

typedef struct zolvan_checker zolvan_checker;

/* A checker for the stream whose header is the size bytes at header (only
 * the first ZOLVAN_HEADER_BYTES are read; give the rest to
 * zolvan_checker_feed). A header refused as by zolvan_read_header, or one
 * of fewer than ZOLVAN_HEADER_BYTES bytes (ZOLVAN_ERROR_STREAM_CUT), gives
 * null with the status in *error when error is not null; so does a lack of
 * memory. *info, when info is not null, receives the header's fields as in
 * zolvan_decoder_create. */
ZOLVAN_EXPORT zolvan_checker* zolvan_checker_create(const uint8_t* header, size_t size, zolvan_stream_info* info,
                                                    int* error);

/* Frees the checker; null is allowed. */
ZOLVAN_EXPORT void zolvan_checker_destroy(zolvan_checker* checker);

/* Takes the next size bytes of the stream (all of them) and checks every
 * record they complete. Returns ZOLVAN_OK while no fault is found, else the
 * first fault (ZOLVAN_ERROR_PAYLOAD_OVERRUN, _UNUSED_BYTES, _PADDING); once
 * a fault is found, later calls count their bytes and return it again
 * without reading them. *report, when report is not null, receives the
 * progress and the fault's place. After zolvan_checker_finish:
 * ZOLVAN_ERROR_FINISHED. */
ZOLVAN_EXPORT int zolvan_checker_feed(zolvan_checker* checker, const uint8_t* in, size_t size,
                                      zolvan_check_report* report);

/* Ends the input and gives the verdict on the whole stream: the first fault
 * found, else ZOLVAN_ERROR_STREAM_CUT when the input ended inside a record
 * or between the records of a block, else ZOLVAN_OK. *report as for
 * zolvan_checker_feed. May be called again; it gives the same verdict. */
ZOLVAN_EXPORT int zolvan_checker_finish(zolvan_checker* checker, zolvan_check_report* report);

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

/* ---- Reading: streams for players ---------------------------------------
 *
 * A zolvan_file reads a whole stream from a file, from memory or through
 * callbacks, and hands out the source's samples: the 1024 frames of coding
 * delay are dropped, and the output ends at the header's sample count (per
 * channel). It is exactly what zolvandec --gapless writes: a stream coded
 * with zolvan --gapless gives back the encoder's input, frame for frame. A
 * stream coded without it lacks the source's last block (1 to 1024 frames),
 * so its output ends that much before zolvan_file_length; one whose header
 * count is ZOLVAN_UNKNOWN_LENGTH runs to the end of its last complete block.
 * A block whose records are cut short ends the stream, as in zolvandec.
 *
 * Any frame can be sought: the output from there on is exactly what a
 * reading from the start gives from that frame. The first seek to a part of
 * the stream not yet read walks the stream to it, reading its payloads
 * (without synthesis) to follow the decoder's noise generator; the blocks
 * met go into an index kept in memory (12 bytes per block of 1024 frames),
 * so later seeks decode only the block before the target and its own.
 *
 * Threads: a zolvan_file is used by one thread at a time (its callbacks are
 * called from that thread, inside the library's calls); different handles
 * may be used at once from different threads. */

typedef struct zolvan_file zolvan_file;

/* The caller's source of stream bytes. */
typedef struct zolvan_io_callbacks {
  /* Reads up to size bytes into buffer and returns how many were read: 0
   * only at the end of the source, negative on a read error (the library's
   * call then gives ZOLVAN_ERROR_IO, and may be repeated). Required. */
  int64_t (*read)(void* source, uint8_t* buffer, size_t size);
  /* Moves to byte offset `offset`, counted as tell counts; 0 on success,
   * anything else on failure. Null for a source that reads forward only. */
  int (*seek)(void* source, int64_t offset);
  /* The current byte offset, or a negative value when it is unknown. The
   * source can seek when seek and tell are given and tell succeeds when the
   * stream is opened; its offset then is where the stream begins. */
  int64_t (*tell)(void* source);
} zolvan_io_callbacks;

/* Opens the stream at path (a file that cannot seek, such as a pipe, reads
 * forward only). Returns null on failure, with the status in *error when
 * error is not null: ZOLVAN_ERROR_IO when the file cannot be opened (errno
 * tells why) or read, or a header status (zolvan_read_header), or
 * ZOLVAN_ERROR_NO_SAMPLE_RATE for a header of 0 Hz. The file is
 * closed by zolvan_file_close. */
ZOLVAN_EXPORT zolvan_file* zolvan_file_open_path(const char* path, int* error);

/* Opens the stream of the size bytes at data, which are not copied: they
 * must stay unchanged until zolvan_file_close. Statuses as above. */
ZOLVAN_EXPORT zolvan_file* zolvan_file_open_memory(const uint8_t* data, size_t size, int* error);

/* Opens the stream that source gives through callbacks, from its current
 * place on. The struct is copied; source stays the caller's, must outlive
 * the handle, and is not closed by the library. Statuses as above. */
ZOLVAN_EXPORT zolvan_file* zolvan_file_open_callbacks(void* source, const zolvan_io_callbacks* callbacks,
                                                      int* error);

/* Frees the handle (and closes the file zolvan_file_open_path opened);
 * null is allowed. */
ZOLVAN_EXPORT void zolvan_file_close(zolvan_file* file);

/* The header's fields: channels, sample rate and the declared sample count
 * (all channels). */
ZOLVAN_EXPORT int zolvan_file_info(const zolvan_file* file, zolvan_stream_info* info);

/* 1 when the stream can seek, 0 when its source reads forward only. */
ZOLVAN_EXPORT int zolvan_file_seekable(const zolvan_file* file);

/* The stream's length in frames: the header's sample count divided by the
 * channel count. For a count of ZOLVAN_UNKNOWN_LENGTH it is the frames a
 * whole reading gives, found by walking the stream once (the position
 * stays); a forward-only source cannot walk, so it gives
 * ZOLVAN_ERROR_NOT_SEEKABLE until a reading has met the end. Negative
 * values are statuses (ZOLVAN_ERROR_IO when the walk cannot read). */
ZOLVAN_EXPORT int64_t zolvan_file_length(zolvan_file* file);

/* Reads up to frames frames of interleaved samples into pcm (room for
 * frames * channels samples) and returns the number read: fewer only at the
 * end of the stream, 0 there. On a failure nothing more is read and the
 * frames read before it are returned; a call that read none returns the
 * status (ZOLVAN_ERROR_IO, ZOLVAN_ERROR_OUT_OF_MEMORY) and can be repeated:
 * the position stays after the last frame handed out. */
ZOLVAN_EXPORT int64_t zolvan_file_read(zolvan_file* file, int16_t* pcm, size_t frames);

/* zolvan_file_read with each sample as a float: the 16-bit value divided by
 * 32768 (exactly), so in -32767/32768 .. 32767/32768. */
ZOLVAN_EXPORT int64_t zolvan_file_read_float(zolvan_file* file, float* pcm, size_t frames);

/* Moves to output frame `frame` (0 is the source's first): the next read
 * gives what a reading from the start gives from there. A frame past the
 * end puts the position at the end (zolvan_file_tell then gives the frames
 * of a whole reading; reads give 0). ZOLVAN_ERROR_BAD_ARGUMENT for a
 * negative frame, ZOLVAN_ERROR_NOT_SEEKABLE from a forward-only source;
 * on ZOLVAN_ERROR_IO or ZOLVAN_ERROR_OUT_OF_MEMORY the position is
 * unchanged. */
ZOLVAN_EXPORT int zolvan_file_seek(zolvan_file* file, int64_t frame);

/* The position: the output frame the next read begins with. */
ZOLVAN_EXPORT int64_t zolvan_file_tell(const zolvan_file* file);

/* ---- Resuming: decoding from any block, for parsers ---------------------
 *
 * A parser that frames a stream itself (one block's records per frame) can
 * start a zolvan_decoder at any block, as the reading layer does when it
 * seeks. Decoding carries two things from block to block: the overlap
 * store, which one decoded block fills, and the noise generator's 32-bit
 * state, which every payload before the block has advanced. A walker
 * follows that state over the blocks' records without decoding audio; a
 * decoder restarted with the state at the start of block n - 1, then given
 * blocks n - 1, n, n + 1, ..., gives block n and every later one exactly as
 * a decoding from the stream's start (the output of block n - 1 itself,
 * the pre-roll, is not that of a decoding from the start and is to be
 * dropped). Restarted at block 0 with ZOLVAN_NOISE_START, a decoder decodes
 * the stream as a new one. */

/* The noise state at the start of a stream's first block. */
#define ZOLVAN_NOISE_START 1u

typedef struct zolvan_walker zolvan_walker;

/* A walker for streams of channels (1..8) channels; null on failure, with
 * the status in *error when error is not null (ZOLVAN_ERROR_BAD_ARGUMENT,
 * ZOLVAN_ERROR_OUT_OF_MEMORY). It keeps no position: each call walks the
 * block it is given. */
ZOLVAN_EXPORT zolvan_walker* zolvan_walker_create(int channels, int* error);

/* Frees the walker; null is allowed. */
ZOLVAN_EXPORT void zolvan_walker_destroy(zolvan_walker* walker);

/* Walks the block whose records begin at in (size bytes available, which
 * may hold more than the block). When all its records lie within them:
 * ZOLVAN_OK, *block_bytes is the block's size in bytes, and *noise_state,
 * the noise state at the block's start, becomes the state at its end. Else
 * ZOLVAN_ERROR_STREAM_CUT: *block_bytes is the fewest bytes (more than
 * size) the block can take by what the given bytes show, and *noise_state
 * is unchanged. Any bytes walk (damaged payloads are read as decoding reads
 * them); no audio is decoded. ZOLVAN_ERROR_NULL_ARGUMENT for a null
 * pointer (in may be null when size is 0). */
ZOLVAN_EXPORT int zolvan_walker_block(zolvan_walker* walker, const uint8_t* in, size_t size, size_t* block_bytes,
                                      uint32_t* noise_state);

/* Restarts the decoder before a block: drops the bytes of a block not yet
 * complete, silences the overlap store and sets the noise generator to
 * noise_state (ZOLVAN_NOISE_START at the stream's first block, else what a
 * walker gives for the block's start). The next block given is decoded as
 * the pre-roll described above. Also allowed after zolvan_decoder_finish,
 * which it undoes; after ZOLVAN_ERROR_OUT_OF_MEMORY the decoder stays
 * unusable. */
ZOLVAN_EXPORT int zolvan_decoder_restart(zolvan_decoder* decoder, uint32_t noise_state);

#ifdef __cplusplus
}
#endif

#endif /* ZOLVAN_H */
