// Structural check of a stream: the records are gathered as the decoder
// gathers them, and each payload is read by the decoder's own syntax reader
// with its limit at the record's length. The reader's sticky exhausted flag
// says whether the syntax ran past the length; the bits it consumed say
// what is left for the padding.
#include "decoder/stream_check.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "decoder/bit_reader.h"
#include "decoder/decoder_state.h"
#include "decoder/payload.h"

StreamFault payload_check(DecoderState* state, const uint8_t* payload, size_t length, uint32_t* bits) {
  length = std::min<size_t>(length, PAYLOAD_CAPACITY);
  BitReader reader = bitreader_create(payload, static_cast<int32_t>(length));
  decode_pair_spectra(&state->reconstruct, &reader, &state->pair);
  *bits = static_cast<uint32_t>(reader.bits_consumed);
  if (reader.exhausted) return StreamFault::PayloadOverrun;
  const uint64_t unused = uint64_t{8} * length - static_cast<uint64_t>(reader.bits_consumed);
  if (unused >= 8) return StreamFault::UnusedBytes;
  // The padding: the lowest `unused` bits of the last byte.
  if (unused > 0 && (payload[length - 1] & ((1u << unused) - 1)) != 0) return StreamFault::NonZeroPadding;
  return StreamFault::None;
}

StreamCheck* stream_check_create(int channels, uint64_t header_bytes) {
  std::unique_ptr<StreamCheck> check(new (std::nothrow) StreamCheck);
  if (!check) return nullptr;
  // The payload buffer, and the decoding tables built on first use.
  try {
    check->payload.resize(PAYLOAD_CAPACITY);
    check->state = decoder_state_create();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (check->state == nullptr) return nullptr;
  check->channels = channels;
  check->offset = header_bytes;
  check->record_offset = header_bytes;
  return check.release();
}

void stream_check_destroy(StreamCheck* check) {
  if (check == nullptr) return;
  decoder_state_destroy(check->state);
  delete check;
}

namespace {

// Checks the whole record (length bytes of payload) that starts at
// check->record_offset and moves on to the next one; false at a fault.
bool take_record(StreamCheck* check, const uint8_t* payload, size_t length) {
  uint32_t bits = 0;
  const StreamFault fault = payload_check(check->state, payload, length, &bits);
  if (fault != StreamFault::None) {
    StreamFaultPlace& place = check->first_fault;
    place.fault = fault;
    place.block = check->blocks;
    place.channel = check->channel;
    place.record_offset = check->record_offset;
    place.payload_bytes = static_cast<uint32_t>(length);
    place.payload_bits = bits;
    return false;
  }
  check->record_offset += RECORD_LENGTH_BYTES + length;
  check->channel += 2;
  if (check->channel >= check->channels) {
    check->channel = 0;
    check->blocks += 1;
  }
  return true;
}

}  // namespace

StreamFault stream_check_feed(StreamCheck* check, const uint8_t* in, size_t size) {
  if (check->first_fault.fault != StreamFault::None) {
    check->offset += size;
    return check->first_fault.fault;
  }
  size_t taken = 0;
  while (taken < size) {
    if (check->length_have == 0 && size - taken >= RECORD_LENGTH_BYTES) {
      // A whole record in the input is checked where it lies.
      const size_t length = load_le16(in + taken);
      if (size - taken - RECORD_LENGTH_BYTES >= length) {
        if (!take_record(check, in + taken + RECORD_LENGTH_BYTES, length)) break;
        taken += RECORD_LENGTH_BYTES + length;
        continue;
      }
    }
    // Otherwise the record is gathered, however the pieces cut it.
    if (check->length_have < RECORD_LENGTH_BYTES) {
      check->length_bytes[check->length_have++] = in[taken++];
      if (check->length_have < RECORD_LENGTH_BYTES) continue;
      check->payload_need = load_le16(check->length_bytes);
      check->payload_have = 0;
    } else {
      const size_t n = std::min(size - taken, check->payload_need - check->payload_have);
      std::memcpy(check->payload.data() + check->payload_have, in + taken, n);
      check->payload_have += n;
      taken += n;
    }
    if (check->payload_have < check->payload_need) continue;
    check->length_have = 0;
    if (!take_record(check, check->payload.data(), check->payload_need)) break;
  }
  check->offset += size;
  return check->first_fault.fault;
}

StreamFault stream_check_end(StreamCheck* check) {
  if (check->first_fault.fault != StreamFault::None) return check->first_fault.fault;
  const bool in_record = check->length_have > 0;
  if (in_record || check->channel != 0) {
    StreamFaultPlace& place = check->first_fault;
    place.fault = StreamFault::Cut;
    place.block = check->blocks;
    place.channel = check->channel;
    // A record cut short is placed at its start; a missing one at the end.
    place.record_offset = in_record ? check->record_offset : check->offset;
    place.payload_bytes = check->length_have == RECORD_LENGTH_BYTES ? static_cast<uint32_t>(check->payload_need) : 0;
  }
  return check->first_fault.fault;
}
