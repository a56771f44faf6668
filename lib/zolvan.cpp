// The C interface of libzolvan over the stream encoder, the stream decoder
// and the structural check: handles, argument checks and statuses. The
// encoder gathers the frames of the write calls into whole blocks; the
// decoder gathers the bytes of each record, however they are cut, before it
// decodes it. Nothing throws across
// the interface: an allocation that fails (the objects hold vectors, and
// the stages may build tables) becomes ZOLVAN_ERROR_OUT_OF_MEMORY.
#include "zolvan.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/sample_convert.h"
#include "common/stream_format.h"
#include "decoder/block_walk.h"
#include "decoder/stream_check.h"
#include "decoder/stream_decoder.h"
#include "encoder/stream_encoder.h"
#include "encoder/tuned_frame_encoder.h"
#include "lib/zolvan_handles.h"

// The public header's constants must equal the stages' own, so that sizes a caller computes from
// zolvan.h match what the encoder, decoder and check read and write; a mismatch stops the build.
static_assert(ZOLVAN_STREAM_VERSION == STREAM_VERSION);
static_assert(ZOLVAN_HEADER_BYTES == STREAM_HEADER_BYTES);
static_assert(ZOLVAN_BLOCK_FRAMES == BLOCK_LENGTH);
static_assert(ZOLVAN_MAX_CHANNELS == MAX_CHANNELS);
static_assert(ZOLVAN_BLOCK_MAX_BYTES == STREAM_BLOCK_MAX_BYTES);

#ifndef ZOLVAN_VERSION_STRING
#error "the build defines ZOLVAN_VERSION_STRING"
#endif

// State behind one encoder handle. The write calls keep partial input in pending and hand out
// bytes from output, while code_block writes straight into the caller's buffer; feed keeps the two
// paths from being mixed.
struct zolvan_encoder {
  // Owned by the handle and released in zolvan_encoder_destroy before the handle itself.
  StreamEncoder* stream = nullptr;
  int channels = 0;
  uint32_t sample_rate = 0;
  // Summed over every channel pair of every block the call coded, and reset at the start of each
  // coding call.
  int clamped = 0;      // of the blocks of the last coding call
  bool broken = false;  // a block failed half-way: the stream cannot go on
  // How the stream is fed: one block per code_block call, or frames of any
  // number through the write calls; the first call decides.
  enum class Feed { Unset, Blocks, Writes } feed = Feed::Unset;
  bool short_block = false;  // code_block coded fewer than 1024 frames: no more blocks
  // Set only by zolvan_encoder_finish; after it every write, finish and code_block call returns
  // ZOLVAN_ERROR_STREAM_ENDED.
  bool finished = false;
  uint64_t frames = 0;  // frames given, for the final header
  // The block being filled by the write calls, interleaved.
  std::vector<int16_t> pending;
  // Stays below BLOCK_LENGTH between calls, because a block is coded as soon as it fills.
  size_t pending_frames = 0;
  // The records of the last write or finish call: output_size bytes of the
  // buffer, which only grows.
  std::vector<uint8_t> output;
  // Set to 0 at the start of each write or finish call, so the bytes handed out belong to that
  // call alone.
  size_t output_size = 0;
};

// Wraps the incremental check; finished makes later feeds return ZOLVAN_ERROR_FINISHED.
struct zolvan_checker {
  StreamCheck* check = nullptr;
  bool finished = false;
};


namespace {

// The error out-parameter of the create calls is optional, so a null pointer is skipped.
void set_error(int* error, int status) {
  if (error) *error = status;
}

// Checks the magic, then the version byte, and only then unpacks the fields, so fields is left
// unset for ZOLVAN_ERROR_NOT_A_STREAM and ZOLVAN_ERROR_WRONG_VERSION and callers must not read it
// then.
int header_status(const uint8_t* header, size_t size, StreamHeader* fields) {
  if (size < 4 || std::memcmp(header, STREAM_MAGIC, STREAM_MAGIC_BYTES) != 0) return ZOLVAN_ERROR_NOT_A_STREAM;
  if (header[STREAM_MAGIC_BYTES] != STREAM_VERSION) return ZOLVAN_ERROR_WRONG_VERSION;
  uint8_t bytes[STREAM_HEADER_BYTES - 4] = {};
  // A header shorter than STREAM_HEADER_BYTES is unpacked from zero-filled bytes, so its missing
  // fields read as 0 rather than past the input.
  std::memcpy(bytes, header + 4, std::min<size_t>(size - 4, sizeof bytes));
  stream_header_fields_unpack(bytes, fields);
  // Checked after unpacking, so the caller still gets the declared count along with this status.
  if (fields->channels < 1 || fields->channels > MAX_CHANNELS) return ZOLVAN_ERROR_UNSUPPORTED_CHANNELS;
  return ZOLVAN_OK;
}

void fill_info(const StreamHeader& fields, zolvan_stream_info* info) {
  info->channels = fields.channels;
  info->sample_rate = fields.sample_rate;
  info->sample_count = fields.sample_count;
}

// The room one block's records can take: a length and a largest payload
// per channel pair.
size_t block_max_bytes(int channels) {
  // One record per channel pair, rounding up. For example, 3 channels give (3 + 1) / 2 = 2 pairs,
  // so the room is 2 * (RECORD_LENGTH_BYTES + PAYLOAD_CAPACITY).
  return static_cast<size_t>((channels + 1) / 2) * (RECORD_LENGTH_BYTES + PAYLOAD_CAPACITY);
}

// The handles, or null when memory runs out (however it is reported).
zolvan_encoder* new_encoder(const StreamHeader& header) {
  zolvan_encoder* encoder = nullptr;
  try {
    // Any throw after this point, in the assign or in stream_encoder_create, falls through to the
    // delete below, so a half-built handle is not leaked.
    encoder = new zolvan_encoder;
    encoder->pending.assign(static_cast<size_t>(header.channels) * BLOCK_LENGTH, 0);
    encoder->stream = stream_encoder_create(header);
    if (encoder->stream != nullptr) return encoder;
  } catch (const std::bad_alloc&) {
  }
  delete encoder;
  return nullptr;
}

// Codes the pending block (its first `frames` frames) and appends its
// records to the output. Throws std::bad_alloc when the output cannot grow.
void code_pending(zolvan_encoder* encoder, size_t frames) {
  // The buffer is resized only when the free space after output_size is below one block's largest
  // size; it never shrinks, so later calls reuse its memory.
  const size_t room = block_max_bytes(encoder->channels);
  if (encoder->output.size() - encoder->output_size < room) encoder->output.resize(encoder->output_size + room);
  // One count per channel pair; the block's counts are added to the call's running total.
  int clamped[MAX_CHANNELS / 2] = {};
  encoder->output_size += stream_encoder_code_block(encoder->stream, encoder->pending.data(),
                                                    static_cast<uint32_t>(frames),
                                                    encoder->output.data() + encoder->output_size, clamped);
  for (int count : clamped) encoder->clamped += count;
  // When fewer than BLOCK_LENGTH frames are coded, the samples after them are left in pending but
  // are not passed on as frames. A count of 0, as finish uses for the gapless block, codes a block
  // with no frames.
  encoder->pending_frames = 0;
}

// The checks every write-side call makes first; ZOLVAN_OK when it may go on.
int write_call_status(const zolvan_encoder* encoder, const uint8_t* const* out, const size_t* size) {
  // The order fixes which status wins: null pointers first, then a broken stream, then an ended
  // one, then a mix with code_block. finish relies on the last check coming last, so it can accept
  // that status alone.
  if (encoder == nullptr || out == nullptr || size == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  if (encoder->broken) return ZOLVAN_ERROR_OUT_OF_MEMORY;
  if (encoder->finished) return ZOLVAN_ERROR_STREAM_ENDED;
  if (encoder->feed == zolvan_encoder::Feed::Blocks) return ZOLVAN_ERROR_MIXED_CALLS;
  return ZOLVAN_OK;
}

// The records a coding call hands out: never a null pointer on success,
// also when there are none, so that a caller may pass it on with a size of
// 0 (fwrite, memcpy) without a check of its own.
const uint8_t* output_bytes(const zolvan_encoder* encoder) {
  // Points to a static byte when nothing has been coded yet, so callers never get a null pointer
  // on success.
  static const uint8_t NONE = 0;
  return encoder->output.empty() ? &NONE : encoder->output.data();
}

// zolvan_encoder_write and _write_float: the samples, converted to 16 bits
// by to16, go into the pending block; each block they fill is coded.
template <class Sample, class To16>
int write_frames(zolvan_encoder* encoder, const Sample* samples, size_t frames, const uint8_t** out, size_t* size,
                 To16 to16) {
  // The out-parameters are cleared before any check, so on every failure the caller sees a null
  // pointer and a size of 0.
  if (size) *size = 0;
  if (out) *out = nullptr;
  int status = write_call_status(encoder, out, size);
  if (status == ZOLVAN_OK && samples == nullptr && frames > 0) status = ZOLVAN_ERROR_NULL_ARGUMENT;
  if (status != ZOLVAN_OK) return status;
  const size_t channels = static_cast<size_t>(encoder->channels);
  // Guards the index done * channels below against size_t overflow.
  if (frames > SIZE_MAX / channels) return ZOLVAN_ERROR_BAD_ARGUMENT;
  // The feed is claimed only after every argument check has passed, so a refused first call does
  // not lock the encoder to writes.
  encoder->feed = zolvan_encoder::Feed::Writes;
  encoder->output_size = 0;
  encoder->clamped = 0;
  try {
    size_t done = 0;
    while (done < frames) {
      // Takes as many frames as the pending block still has room for. For example, with 1000
      // frames pending and 100 written, 24 complete the block, which is coded, and the other 76
      // start the next one.
      const size_t n = std::min(frames - done, BLOCK_LENGTH - encoder->pending_frames);
      const Sample* from = samples + done * channels;
      int16_t* to = encoder->pending.data() + encoder->pending_frames * channels;
      for (size_t i = 0; i < n * channels; ++i) to[i] = to16(from[i]);
      encoder->pending_frames += n;
      done += n;
      if (encoder->pending_frames == BLOCK_LENGTH) code_pending(encoder, BLOCK_LENGTH);
    }
  } catch (const std::bad_alloc&) {
    // A block may have been partly coded or appended, so the stream's state is unknown and every
    // later write or finish call refuses.
    encoder->broken = true;
    encoder->output_size = 0;
    return ZOLVAN_ERROR_OUT_OF_MEMORY;
  }
  // Counted only after the whole call succeeds; the final header's sample count comes from this
  // total.
  encoder->frames += frames;
  *out = output_bytes(encoder);
  *size = encoder->output_size;
  return ZOLVAN_OK;
}

// Built the same way as new_encoder: any allocation failure deletes the partial handle and returns
// null.
zolvan_decoder* new_decoder(int channels) {
  zolvan_decoder* decoder = nullptr;
  try {
    decoder = new zolvan_decoder;
    // Holds one whole block, interleaved, while its records arrive in pieces.
    decoder->block.assign(static_cast<size_t>(channels) * BLOCK_LENGTH, 0);
    decoder->stream = stream_decoder_create(channels);
    if (decoder->stream != nullptr) return decoder;
  } catch (const std::bad_alloc&) {
  }
  delete decoder;
  return nullptr;
}

// Maps a structural fault to its public status; a value not listed here falls through to
// ZOLVAN_OK.
int fault_status(StreamFault fault) {
  switch (fault) {
    case StreamFault::None: return ZOLVAN_OK;
    case StreamFault::Cut: return ZOLVAN_ERROR_STREAM_CUT;
    case StreamFault::PayloadOverrun: return ZOLVAN_ERROR_PAYLOAD_OVERRUN;
    case StreamFault::UnusedBytes: return ZOLVAN_ERROR_PAYLOAD_UNUSED_BYTES;
    case StreamFault::NonZeroPadding: return ZOLVAN_ERROR_PAYLOAD_PADDING;
  }
  return ZOLVAN_OK;
}

// The report is zeroed first, so the place fields stay 0 when no fault has been found and only
// bytes and blocks are set.
void fill_report(const StreamCheck& check, zolvan_check_report* report) {
  if (report == nullptr) return;
  *report = zolvan_check_report{};
  report->bytes = check.offset;
  report->blocks = check.blocks;
  const StreamFaultPlace& place = check.first_fault;
  if (place.fault == StreamFault::None) return;
  report->block = place.block;
  report->channel = place.channel;
  report->offset = place.record_offset;
  report->payload_bytes = place.payload_bytes;
  report->payload_bits = place.payload_bits;
}

// The status of a header for a check: a refused header, or one cut short.
int check_header_status(const uint8_t* header, size_t size, StreamHeader* fields) {
  // A header with the right magic, version and channel count that is still shorter than
  // STREAM_HEADER_BYTES counts as a cut stream for a check.
  const int status = header_status(header, size, fields);
  if (status == ZOLVAN_OK && size < STREAM_HEADER_BYTES) return ZOLVAN_ERROR_STREAM_CUT;
  return status;
}

}  // namespace

extern "C" {

// Returns static strings that the caller must not free; a status it does not know gets "unknown
// status".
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
    case ZOLVAN_ERROR_NOT_SEEKABLE: return "the source cannot seek";
    case ZOLVAN_ERROR_IO: return "the source cannot be opened or read";
    case ZOLVAN_ERROR_NO_SAMPLE_RATE: return "the stream declares a sample rate of 0 Hz";
    case ZOLVAN_ERROR_STREAM_ENDED: return "the stream has ended: no more blocks can be coded";
    case ZOLVAN_ERROR_MIXED_CALLS:
      return "zolvan_encoder_code_block and zolvan_encoder_write cannot be mixed on one encoder";
    case ZOLVAN_ERROR_STREAM_CUT: return "the stream is cut short inside its header, a record or a block";
    case ZOLVAN_ERROR_PAYLOAD_OVERRUN: return "a payload's syntax runs past the end of its record";
    case ZOLVAN_ERROR_PAYLOAD_UNUSED_BYTES: return "a payload's syntax leaves whole bytes of its record unread";
    case ZOLVAN_ERROR_PAYLOAD_PADDING: return "the padding bits after a payload are not zero";
    default: return "unknown status";
  }
}

// Comes from the build, which fails at the #error above when it is not defined.
const char* zolvan_version(void) { return ZOLVAN_VERSION_STRING; }

int zolvan_read_header(const uint8_t* header, size_t size, zolvan_stream_info* info) {
  // Uses header_status, so a size from 4 up to a whole header is read, and any missing fields read
  // as 0.
  if (header == nullptr || info == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  StreamHeader fields;
  const int status = header_status(header, size, &fields);
  // The fields are copied out also when the channel count is refused, so a caller can report the
  // count the stream declares.
  if (status == ZOLVAN_OK || status == ZOLVAN_ERROR_UNSUPPORTED_CHANNELS) fill_info(fields, info);
  return status;
}

// ---- Encoder ----

zolvan_encoder* zolvan_encoder_create(int channels, uint32_t sample_rate, uint32_t sample_count, int* error) {
  // The range is checked here because the handle sizes pending as channels * BLOCK_LENGTH samples.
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
  // A null handle is ignored, so a caller may destroy a handle whose create call failed.
  if (encoder == nullptr) return;
  stream_encoder_destroy(encoder->stream);
  delete encoder;
}

int zolvan_encoder_set_tuned(zolvan_encoder* encoder, int tuned) {
  if (encoder == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  if (encoder->broken) return ZOLVAN_ERROR_OUT_OF_MEMORY;
  // Only allowed before the first block is coded. A false result from the stage is reported as
  // running out of memory.
  if (stream_encoder_blocks(encoder->stream) > 0) return ZOLVAN_ERROR_TOO_LATE;
  return stream_encoder_set_tuned(encoder->stream, tuned != 0) ? ZOLVAN_OK : ZOLVAN_ERROR_OUT_OF_MEMORY;
}

int zolvan_encoder_header(const zolvan_encoder* encoder, uint8_t header[ZOLVAN_HEADER_BYTES]) {
  if (encoder == nullptr || header == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  // Writes the header as the stream encoder holds it, with the sample count given at create;
  // zolvan_encoder_final_header writes the counted one instead.
  stream_encoder_header(encoder->stream, header);
  return ZOLVAN_OK;
}

int zolvan_encoder_code_block(zolvan_encoder* encoder, const int16_t* samples, size_t frames, uint8_t* out,
                              size_t capacity, size_t* size) {
  // Samples may be null only when frames is 0; then the stage is given the static silence buffer
  // so that it still gets a valid pointer.
  if (encoder == nullptr || out == nullptr || size == nullptr || (samples == nullptr && frames > 0)) {
    return ZOLVAN_ERROR_NULL_ARGUMENT;
  }
  if (encoder->broken) return ZOLVAN_ERROR_OUT_OF_MEMORY;
  // A block shorter than BLOCK_LENGTH marks the end of the stream, so no further block can follow
  // it.
  if (encoder->short_block || encoder->finished) return ZOLVAN_ERROR_STREAM_ENDED;
  if (encoder->feed == zolvan_encoder::Feed::Writes) return ZOLVAN_ERROR_MIXED_CALLS;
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
  // The feed and the counters change only after coding succeeds, so a refused or failed call
  // leaves them as they were.
  encoder->feed = zolvan_encoder::Feed::Blocks;
  encoder->frames += frames;
  // A count of exactly 0 also counts as short, so an empty block ends the stream too.
  if (frames < BLOCK_LENGTH) encoder->short_block = true;
  encoder->clamped = 0;
  for (int count : clamped) encoder->clamped += count;
  return ZOLVAN_OK;
}

int zolvan_encoder_write(zolvan_encoder* encoder, const int16_t* samples, size_t frames, const uint8_t** out,
                         size_t* size) {
  // 16-bit samples pass through unchanged.
  return write_frames(encoder, samples, frames, out, size, [](int16_t v) { return v; });
}

int zolvan_encoder_write_float(zolvan_encoder* encoder, const float* samples, size_t frames, const uint8_t** out,
                               size_t* size) {
  // Each float sample is converted by sample16_from_float before it goes into the pending block.
  return write_frames(encoder, samples, frames, out, size, sample16_from_float);
}

int zolvan_encoder_finish(zolvan_encoder* encoder, int gapless, const uint8_t** out, size_t* size) {
  if (size) *size = 0;
  if (out) *out = nullptr;
  // Finishing is allowed after code_block too: it may add the gapless block.
  const int status = write_call_status(encoder, out, size);
  // A finish after code_block calls is allowed; pending_frames is then 0, because code_block never
  // fills it, so at most the gapless block is coded.
  if (status != ZOLVAN_OK && status != ZOLVAN_ERROR_MIXED_CALLS) return status;
  encoder->output_size = 0;
  encoder->clamped = 0;
  try {
    // The last partial block, then the gapless block of silence.
    if (encoder->pending_frames > 0) code_pending(encoder, encoder->pending_frames);
    // Coded after any partial block, so the zero-frame block is always the last one in the output.
    if (gapless) code_pending(encoder, 0);
  } catch (const std::bad_alloc&) {
    encoder->broken = true;
    encoder->output_size = 0;
    return ZOLVAN_ERROR_OUT_OF_MEMORY;
  }
  // Set only after both blocks are coded; a bad_alloc above leaves finished unset but broken set.
  encoder->finished = true;
  *out = output_bytes(encoder);
  *size = encoder->output_size;
  return ZOLVAN_OK;
}

int zolvan_encoder_final_header(const zolvan_encoder* encoder, uint8_t header[ZOLVAN_HEADER_BYTES]) {
  if (encoder == nullptr || header == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  // Samples are counted across all channels. For example, 2 channels and 3,000,000 frames give
  // 6,000,000, which is stored as is; a total that does not fit below ZOLVAN_UNKNOWN_LENGTH is
  // stored as ZOLVAN_UNKNOWN_LENGTH.
  const uint64_t samples = encoder->frames * static_cast<uint64_t>(encoder->channels);
  StreamHeader fields;
  fields.channels = static_cast<uint8_t>(encoder->channels);
  fields.sample_rate = encoder->sample_rate;
  fields.sample_count = samples < ZOLVAN_UNKNOWN_LENGTH ? static_cast<uint32_t>(samples) : ZOLVAN_UNKNOWN_LENGTH;
  stream_encoder_header(encoder->stream, header);
  // Overwrites the fields after the first 4 bytes of the header that stream_encoder_header wrote.
  stream_header_fields_pack(fields, header + 4);
  return ZOLVAN_OK;
}

int zolvan_encoder_set_bitrate(zolvan_encoder* encoder, int kbps) {
  if (encoder == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  RateSettings settings;
  // A kbps of 0 skips the range lookup. A target the lookup refuses for these channels and this
  // rate is an argument error, while a refusal by the stage is reported as too late.
  if (kbps != 0 && !rate_settings_for_target(kbps, encoder->channels, encoder->sample_rate, &settings)) {
    return ZOLVAN_ERROR_BAD_ARGUMENT;
  }
  return stream_encoder_set_rate(encoder->stream, settings) ? ZOLVAN_OK : ZOLVAN_ERROR_TOO_LATE;
}

int zolvan_encoder_set_quality(zolvan_encoder* encoder, double quality) {
  if (encoder == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  // Negative values are all passed on as -1.0, and values above TUNED_QUALITY_MAX are refused.
  if (!(quality <= TUNED_QUALITY_MAX)) return ZOLVAN_ERROR_BAD_ARGUMENT;  // NaN too
  return stream_encoder_set_quality(encoder->stream, quality < 0.0 ? -1.0 : quality) ? ZOLVAN_OK
                                                                                     : ZOLVAN_ERROR_TOO_LATE;
}

int zolvan_bitrate_range(int channels, uint32_t sample_rate, int* min_kbps, int* max_kbps) {
  if (min_kbps == nullptr || max_kbps == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  // A channel count or rate that rate_target_range refuses gives ZOLVAN_ERROR_BAD_ARGUMENT; the
  // out-values are then whatever that call left.
  return rate_target_range(channels, sample_rate, min_kbps, max_kbps) ? ZOLVAN_OK : ZOLVAN_ERROR_BAD_ARGUMENT;
}

int zolvan_encoder_clamped_differences(const zolvan_encoder* encoder) {
  // Reads the count from the last coding call: code_block, a write call or finish.
  return encoder == nullptr ? ZOLVAN_ERROR_NULL_ARGUMENT : encoder->clamped;
}

// ---- Verification ----

int zolvan_check_stream(const uint8_t* stream, size_t size, zolvan_check_report* report) {
  if (report) *report = zolvan_check_report{};
  // A null stream with a size of 0 is not a pointer error; it is reported below as not a stream.
  if (stream == nullptr && size > 0) return ZOLVAN_ERROR_NULL_ARGUMENT;
  StreamHeader fields;
  const int status = stream == nullptr ? ZOLVAN_ERROR_NOT_A_STREAM : check_header_status(stream, size, &fields);
  if (status != ZOLVAN_OK) {
    // For a header cut short, the report points at the end of the input, where the header broke
    // off.
    if (report && status == ZOLVAN_ERROR_STREAM_CUT) report->offset = size;
    if (report) report->bytes = size;
    return status;
  }
  StreamCheck* check = stream_check_create(fields.channels, STREAM_HEADER_BYTES);
  if (check == nullptr) return ZOLVAN_ERROR_OUT_OF_MEMORY;
  (void)stream_check_feed(check, stream + STREAM_HEADER_BYTES, size - STREAM_HEADER_BYTES);
  const int verdict = fault_status(stream_check_end(check));
  fill_report(*check, report);
  stream_check_destroy(check);
  return verdict;
}

zolvan_checker* zolvan_checker_create(const uint8_t* header, size_t size, zolvan_stream_info* info, int* error) {
  if (header == nullptr) {
    set_error(error, ZOLVAN_ERROR_NULL_ARGUMENT);
    return nullptr;
  }
  StreamHeader fields;
  const int status = check_header_status(header, size, &fields);
  // Fields are unpacked for every status except these two, so info is filled also for a cut header
  // (missing fields read as 0) and for a refused channel count.
  if (info && status != ZOLVAN_ERROR_NOT_A_STREAM && status != ZOLVAN_ERROR_WRONG_VERSION) fill_info(fields, info);
  if (status != ZOLVAN_OK) {
    set_error(error, status);
    return nullptr;
  }
  // Uses the nothrow new, so an allocation failure is a null check here rather than an exception.
  zolvan_checker* checker = new (std::nothrow) zolvan_checker;
  if (checker != nullptr) checker->check = stream_check_create(fields.channels, STREAM_HEADER_BYTES);
  if (checker == nullptr || checker->check == nullptr) {
    delete checker;
    set_error(error, ZOLVAN_ERROR_OUT_OF_MEMORY);
    return nullptr;
  }
  set_error(error, ZOLVAN_OK);
  return checker;
}

void zolvan_checker_destroy(zolvan_checker* checker) {
  if (checker == nullptr) return;
  stream_check_destroy(checker->check);
  delete checker;
}

int zolvan_checker_feed(zolvan_checker* checker, const uint8_t* in, size_t size, zolvan_check_report* report) {
  // A null input is allowed only with a size of 0.
  if (checker == nullptr || (in == nullptr && size > 0)) return ZOLVAN_ERROR_NULL_ARGUMENT;
  if (checker->finished) return ZOLVAN_ERROR_FINISHED;
  // The report is filled after each feed, so a caller can see the progress so far and the first
  // fault once there is one.
  const int status = fault_status(stream_check_feed(checker->check, in, size));
  fill_report(*checker->check, report);
  return status;
}

int zolvan_checker_finish(zolvan_checker* checker, zolvan_check_report* report) {
  if (checker == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  // Marked before the end check, so later feeds are refused whatever status this call returns.
  checker->finished = true;
  const int status = fault_status(stream_check_end(checker->check));
  fill_report(*checker->check, report);
  return status;
}

// ---- Decoder ----

zolvan_decoder* zolvan_decoder_create(const uint8_t* header, size_t size, zolvan_stream_info* info, int* error) {
  if (header == nullptr) {
    set_error(error, ZOLVAN_ERROR_NULL_ARGUMENT);
    return nullptr;
  }
  StreamHeader fields;
  // Uses header_status rather than check_header_status, so a header given here that is shorter
  // than STREAM_HEADER_BYTES is not refused as cut.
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
  // Set by the caller after new_decoder, which only sizes the block and creates the stage from the
  // count.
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
  // Cleared first, so on every return a caller sees how many bytes were taken and whether a block
  // is ready.
  if (consumed) *consumed = 0;
  if (ready) *ready = 0;
  if (decoder == nullptr || consumed == nullptr || ready == nullptr || block == nullptr ||
      (in == nullptr && size > 0)) {
    return ZOLVAN_ERROR_NULL_ARGUMENT;
  }
  if (decoder->finished) return ZOLVAN_ERROR_FINISHED;
  if (decoder->broken) return ZOLVAN_ERROR_OUT_OF_MEMORY;
  const size_t block_samples = decoder->block.size();
  // The caller's buffer must hold a whole interleaved block, channels * BLOCK_LENGTH samples, even
  // when no block comes out of this call.
  if (capacity < block_samples) return ZOLVAN_ERROR_BUFFER_TOO_SMALL;

  // The usual case, a whole block in the input and none of it taken before:
  // its records are decoded from the input straight into the caller's
  // block, with no gathering and no copy of the block.
  if (!decoder->block_started) {
    // A nonzero result is taken as the byte size of a whole block's records at the start of the
    // input; then the loop below walks one length-prefixed record per channel pair through that
    // span.
    const size_t bytes = block_records_bytes(decoder->channels, in, size, nullptr);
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
  // Stops at the end of the input or, through the break below, at the end of a block, so consumed
  // can be less than size and the caller passes the rest in the next call.
  while (taken < size) {
    decoder->block_started = true;
    // The length is gathered one byte at a time, so a length split across calls is still read in
    // order.
    if (decoder->length_have < RECORD_LENGTH_BYTES) {
      decoder->length_bytes[decoder->length_have++] = in[taken++];
      if (decoder->length_have == RECORD_LENGTH_BYTES) {
        decoder->payload_need = load_le16(decoder->length_bytes);
        decoder->payload_have = 0;
      }
      // A record whose length is 0 has no payload, so it goes straight on to be decoded.
      if (decoder->length_have < RECORD_LENGTH_BYTES || decoder->payload_need > 0) continue;
    } else {
      // Copies no more than the record still needs, so the bytes of the next record stay in the
      // input.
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
    // Resets the length so the next byte starts the next record; the payload counters are reset
    // when its length is complete.
    decoder->length_have = 0;
    decoder->pair += 2;
    // Pairs step by 2. For example, with 3 channels the records are for pairs 0 and 2, and then
    // pair becomes 4, which ends the block.
    if (decoder->pair >= decoder->channels) {
      decoder->pair = 0;
      decoder->block_started = false;
      // The gathered block is copied out only when its last record has been decoded, and ready is
      // set only then.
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
  // Reports whether some of a block's records were taken without the block being completed. The
  // handle is marked finished, and any later decode call returns ZOLVAN_ERROR_FINISHED.
  if (cut_short) *cut_short = decoder->block_started ? 1 : 0;
  decoder->finished = true;
  return ZOLVAN_OK;
}

}  // extern "C"
