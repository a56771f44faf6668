// The decoder handle of the C interface, shared by the files that
// implement its calls (lib/zolvan.cpp, lib/zolvan_resume.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/stream_format.h"
#include "decoder/stream_decoder.h"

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
