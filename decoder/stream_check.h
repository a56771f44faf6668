// Structural check of a stream's records: walks them in order, fed in
// pieces of any size, and reads each payload's syntax against its length.
// It finds the first record that is cut short (or a block whose records
// stop early), a payload whose syntax runs past its length or leaves whole
// bytes unread, and padding bits that are not zero. The header is checked
// by the caller, which gives the channel count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/stream_format.h"

enum class StreamFault {
  None,
  Cut,             // the stream ends inside a record, or between the records of a block
  PayloadOverrun,  // the payload's syntax needs bits past its length
  UnusedBytes,     // whole bytes of the payload are left after its syntax
  NonZeroPadding,  // the bits after the syntax in the last byte are not all zero
};

// Where the first fault lies. Offsets count bytes from the stream's first
// byte (the header's), blocks from 0.
struct StreamFaultPlace {
  StreamFault fault = StreamFault::None;
  uint64_t block = 0;          // the block of the faulty record
  int channel = 0;             // the first channel of its pair (0, 2, 4, 6)
  uint64_t record_offset = 0;  // where its length field starts (for a missing record: the stream's end)
  uint32_t payload_bytes = 0;  // its length (0 when the length itself is cut)
  uint32_t payload_bits = 0;   // bits its syntax takes (payload faults only)
};

struct DecoderState;

// One stream being checked. Holds the bytes of a record that the pieces cut
// in two and a decoder state whose syntax reader takes the payloads apart.
struct StreamCheck {
  int channels = 0;
  uint64_t offset = 0;         // stream bytes taken, header included
  uint64_t blocks = 0;         // whole blocks found sound
  int channel = 0;             // first channel of the record being read
  uint64_t record_offset = 0;  // where the record being read starts
  uint8_t length_bytes[RECORD_LENGTH_BYTES] = {};
  size_t length_have = 0;
  std::vector<uint8_t> payload;
  size_t payload_need = 0;
  size_t payload_have = 0;
  StreamFaultPlace first_fault;  // sticky: nothing is read after it
  DecoderState* state = nullptr;
};

// A check of a stream of channels (1..MAX_CHANNELS) channels whose records
// start at byte header_bytes. nullptr when memory runs out.
StreamCheck* stream_check_create(int channels, uint64_t header_bytes);
void stream_check_destroy(StreamCheck* check);

// Takes the next size bytes of the stream and checks every record they
// complete. Returns the first fault found so far (None while there is none);
// after a fault the bytes are counted but not read.
StreamFault stream_check_feed(StreamCheck* check, const uint8_t* in, size_t size);

// The end of the stream: a record or block left incomplete is the fault
// Cut. Returns the first fault of the whole stream.
StreamFault stream_check_end(StreamCheck* check);

// The fault of one payload of length bytes: its syntax read with a reader
// bounded by the length, then the bits left after it. *bits receives the
// bits the syntax takes. state: any decoder state (its noise generator and
// rows are used and changed; nothing else depends on them here).
StreamFault payload_check(DecoderState* state, const uint8_t* payload, size_t length, uint32_t* bits);
