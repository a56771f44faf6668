// Resuming a decoder at any block (zolvan.h, "Resuming"): the walker over
// one block's records and the decoder's restart. Nothing throws across the
// interface.
#include <new>

#include "common/stream_format.h"
#include "decoder/block_walk.h"
#include "decoder/stream_decoder.h"
#include "lib/zolvan_handles.h"
#include "zolvan.h"

// The public start value of the noise state must equal the internal seed, so a walk begun at
// ZOLVAN_NOISE_START follows the same generator as a decoding from the stream's start.
static_assert(ZOLVAN_NOISE_START == NOISE_SEED);

struct zolvan_walker {
  StreamDecoder* stream = nullptr;  // only its noise generator and payload reader are used
  int channels = 0;
};

extern "C" {

zolvan_walker* zolvan_walker_create(int channels, int* error) {
  if (channels < 1 || channels > MAX_CHANNELS) {
    if (error) *error = ZOLVAN_ERROR_BAD_ARGUMENT;
    return nullptr;
  }
  // Nothing may throw across the C interface: the nothrow new and the caught bad_alloc both end in
  // a null stream, which frees the walker and reports out of memory.
  zolvan_walker* walker = new (std::nothrow) zolvan_walker;
  if (walker != nullptr) {
    try {
      walker->stream = stream_decoder_create(channels);
    } catch (const std::bad_alloc&) {
    }
    if (walker->stream == nullptr) {
      delete walker;
      walker = nullptr;
    }
  }
  if (walker == nullptr) {
    if (error) *error = ZOLVAN_ERROR_OUT_OF_MEMORY;
    return nullptr;
  }
  walker->channels = channels;
  if (error) *error = ZOLVAN_OK;
  return walker;
}

void zolvan_walker_destroy(zolvan_walker* walker) {
  if (walker == nullptr) return;
  stream_decoder_destroy(walker->stream);
  delete walker;
}

int zolvan_walker_block(zolvan_walker* walker, const uint8_t* in, size_t size, size_t* block_bytes,
                        uint32_t* noise_state) {
  if (walker == nullptr || block_bytes == nullptr || noise_state == nullptr || (in == nullptr && size > 0)) {
    return ZOLVAN_ERROR_NULL_ARGUMENT;
  }
  size_t need = 0;
  // A return of 0 means the input holds no whole block. `need` then gives the bytes wanted, and
  // the noise state is left untouched so the caller can retry with more input.
  const size_t bytes = block_records_bytes(walker->channels, in, size, &need);
  if (bytes == 0) {
    *block_bytes = need;
    return ZOLVAN_ERROR_STREAM_CUT;
  }
  // The walker keeps no noise between calls: the caller's state goes in, one block advances it,
  // and the result goes back out.
  stream_decoder_set_noise_state(walker->stream, *noise_state);
  block_walk_noise(walker->stream, walker->channels, in);
  *noise_state = stream_decoder_noise_state(walker->stream);
  *block_bytes = bytes;
  return ZOLVAN_OK;
}

int zolvan_decoder_restart(zolvan_decoder* decoder, uint32_t noise_state) {
  if (decoder == nullptr) return ZOLVAN_ERROR_NULL_ARGUMENT;
  // A broken decoder stays refused, because its half-failed record cannot be resumed.
  if (decoder->broken) return ZOLVAN_ERROR_OUT_OF_MEMORY;
  stream_decoder_restart(decoder->stream);
  stream_decoder_set_noise_state(decoder->stream, noise_state);
  // Zeroing the gathering counters drops any half-given record or block. Clearing `finished` lets
  // decoding go on after a finish.
  decoder->length_have = 0;
  decoder->payload_need = 0;
  decoder->payload_have = 0;
  decoder->pair = 0;
  decoder->block_started = false;
  decoder->finished = false;
  return ZOLVAN_OK;
}

}  // extern "C"
