/*
 * Walks a golden buffer and an actual buffer side by side and returns text naming the first place
 * they part, or "" when they are equal. The stream check compares the fixed header byte by byte,
 * then steps through length-prefixed records, naming each by block and channel pair from the
 * channel count in the golden header. The WAVE check compares the 44-byte header field by field,
 * then 16-bit little-endian samples, naming each by frame and channel.
 */
#include "tests/golden.h"

#include <algorithm>
#include <cstdio>

#include "common/stream_format.h"

namespace {

// Samples are taken to start right after this many bytes.
constexpr size_t WAVE_HEADER_BYTES = 44;

std::string hex_byte(uint8_t b) {
  // Room for "0x", two hex digits and the terminating null.
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", b);
  return text;
}

// "record 7 (block 3, channels 2 and 3)", blocks and records counted from 0.
std::string record_name(size_t record, int channels) {
  // Each block holds one record per channel pair, so records cycle through the pairs. The count is
  // kept at least 1 so the divisions below never see zero. With 3 channels there are 2 pairs:
  // record 3 is block 1 with first channel 2, and since 2 + 1 is not below 3 it is channel 2 with
  // its silent partner.
  const size_t pairs = static_cast<size_t>(std::max(1, (channels + 1) / 2));
  const size_t first = 2 * (record % pairs);
  std::string name = "record " + std::to_string(record) + " (block " + std::to_string(record / pairs) + ", ";
  if (static_cast<int>(first) + 1 < channels) {
    name += "channels " + std::to_string(first) + " and " + std::to_string(first + 1) + ")";
  } else {
    name += "channel " + std::to_string(first) + " with its silent partner)";
  }
  return name;
}

const char* wave_field_name(size_t offset) {
  struct Field {
    size_t end;
    const char* name;
  };
  static const Field FIELDS[] = {{4, "\"RIFF\""},       {8, "RIFF size"},    {12, "\"WAVE\""},
                                 {16, "\"fmt \""},      {20, "fmt size"},    {22, "format tag"},
                                 {24, "channels"},      {28, "sample rate"}, {32, "byte rate"},
                                 {34, "block align"},   {36, "bits"},        {40, "\"data\""},
                                 {44, "data size"}};
  // Fields are listed by ascending end offset, so the first end past the offset names its field;
  // offset 25 falls in sample rate (24 to 28). Offsets of 44 or more give "?".
  for (const Field& f : FIELDS) {
    if (offset < f.end) return f.name;
  }
  return "?";
}

}  // namespace

std::string first_stream_difference(const Bytes& golden, const Bytes& actual) {
  if (golden.size() < static_cast<size_t>(STREAM_HEADER_BYTES)) return "the golden stream has no header";
  for (size_t i = 0; i < static_cast<size_t>(STREAM_HEADER_BYTES); ++i) {
    if (i >= actual.size()) return "the stream ends inside the header, at byte " + std::to_string(i);
    if (actual[i] != golden[i]) {
      return "header byte " + std::to_string(i) + " is " + hex_byte(actual[i]) + ", golden " + hex_byte(golden[i]);
    }
  }
  // Read from the golden header, which at this point equals the actual one byte for byte.
  const int channels = golden[4];
  size_t position = STREAM_HEADER_BYTES;
  // A record is a little-endian 16-bit length followed by that many payload bytes; equality holds
  // only when both buffers end at the same record boundary.
  for (size_t record = 0;; ++record) {
    const bool golden_ended = position >= golden.size();
    const bool actual_ended = position >= actual.size();
    if (golden_ended && actual_ended) return "";
    const std::string where = record_name(record, channels);
    if (golden_ended) return "the golden stream ends before " + where + ", the stream goes on";
    if (actual_ended) return "the stream ends before " + where;
    // Checks of the golden's bounds come before those of the actual, so a truncated golden file is
    // reported as such and not blamed on the actual stream.
    if (position + RECORD_LENGTH_BYTES > golden.size()) return "the golden stream is cut inside " + where;
    if (position + RECORD_LENGTH_BYTES > actual.size()) return where + ": the stream ends inside its length";
    const size_t golden_length = load_le16(&golden[position]);
    const size_t length = load_le16(&actual[position]);
    // Lengths must match before payloads are compared, which keeps both positions advancing in
    // step.
    if (length != golden_length) {
      return where + ": payload length " + std::to_string(length) + ", golden " + std::to_string(golden_length);
    }
    position += RECORD_LENGTH_BYTES;
    if (position + length > golden.size()) return "the golden stream is cut inside " + where;
    for (size_t k = 0; k < length; ++k) {
      // The golden bound was checked above, so only the actual stream can run out here.
      if (position + k >= actual.size()) return where + ": the stream ends at payload byte " + std::to_string(k);
      if (actual[position + k] != golden[position + k]) {
        return where + ": payload byte " + std::to_string(k) + " is " + hex_byte(actual[position + k]) +
               ", golden " + hex_byte(golden[position + k]);
      }
    }
    position += length;
  }
}

std::string first_wave_difference(const Bytes& golden, const Bytes& actual) {
  if (golden.size() < WAVE_HEADER_BYTES) return "the golden file has no canonical WAVE header";
  for (size_t i = 0; i < WAVE_HEADER_BYTES; ++i) {
    if (i >= actual.size()) return std::string("the file ends inside the WAVE header, in the ") + wave_field_name(i);
    if (actual[i] != golden[i]) {
      return std::string("WAVE header field ") + wave_field_name(i) + ": byte " + std::to_string(i) + " is " +
             hex_byte(actual[i]) + ", golden " + hex_byte(golden[i]);
    }
  }
  // Channel count from header bytes 22 and 23, kept at least 1 so frame and channel division
  // cannot divide by zero.
  const size_t channels = std::max<size_t>(1, load_le16(&golden[22]));
  for (size_t offset = WAVE_HEADER_BYTES;; offset += 2) {
    const bool golden_ended = offset + 2 > golden.size();
    const bool actual_ended = offset + 2 > actual.size();
    // With 3 channels, offset 3046 gives sample 1501, that is frame 500, channel 1.
    const size_t sample = (offset - WAVE_HEADER_BYTES) / 2;
    const std::string where =
        "frame " + std::to_string(sample / channels) + ", channel " + std::to_string(sample % channels);
    // At least one side lacks a full sample here. Identical files return "". If both lack one,
    // every earlier sample matched, so only a trailing odd byte can differ; otherwise the shorter
    // file is named.
    if (golden_ended || actual_ended) {
      if (golden.size() == actual.size() && std::equal(golden.begin(), golden.end(), actual.begin())) return "";
      if (golden_ended && actual_ended) return "the files differ in their last byte";
      return golden_ended ? "the file goes on past the golden one's end, at " + where
                          : "the file ends at " + where + ", before the golden one does";
    }
    const auto golden_sample = static_cast<int16_t>(load_le16(&golden[offset]));
    const auto value = static_cast<int16_t>(load_le16(&actual[offset]));
    if (value != golden_sample) {
      return "sample at " + where + " is " + std::to_string(value) + ", golden " + std::to_string(golden_sample);
    }
  }
}
