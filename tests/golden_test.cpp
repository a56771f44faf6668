// Tests of the golden comparisons: a changed, missing or extra byte of a
// golden stream or WAVE file is reported at the record (block, channel
// pair) or sample (frame, channel) where it lies.
#include "tests/golden.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/stream_format.h"
#include "tests/test_support.h"

namespace {

const std::string TESTDATA = ZOLVAN_TESTDATA_DIR;

// A named change applied to a copy of the golden file, and the expected start of the report it
// produces.
struct Case {
  std::string name;
  std::function<void(Bytes*)> change;
  std::string report_start;  // "" for no difference
};

// Only the report's prefix is compared, so the cases need not spell out the changed byte values;
// an empty report_start requires the report to be exactly "".
void check(const Bytes& golden, const std::vector<Case>& cases,
           std::string (*difference)(const Bytes&, const Bytes&)) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes changed = golden;
    c.change(&changed);
    const std::string report = difference(golden, changed);
    if (c.report_start.empty()) {
      EXPECT_EQ(report, "");
    } else {
      EXPECT_EQ(report.substr(0, c.report_start.size()), c.report_start) << report;
    }
  }
}

// Offset of record `record` (its length field) in a stream.
size_t record_offset(const Bytes& stream, size_t record) {
  size_t position = STREAM_HEADER_BYTES;
  // Follows the length fields from the end of the header without bounds checks, so the caller must
  // know the stream holds that many records.
  for (size_t r = 0; r < record; ++r) position += RECORD_LENGTH_BYTES + load_le16(&stream[position]);
  return position;
}

// The three-channel vector: two records per block, the second holding
// channel 2 with its silent partner.
TEST(GoldenComparison, StreamDifferencesNameTheRecord) {
  const Bytes golden = read_file(TESTDATA + "/mix-3ch-24bit.zlv");
  // Requires records 0 to 5 to exist, so the offsets of records 3 and 4 lie inside the stream.
  ASSERT_GT(golden.size(), record_offset(golden, 5));
  const size_t record3 = record_offset(golden, 3);
  const size_t record4 = record_offset(golden, 4);
  // record3 + 2 skips the 2-byte length field, so + 3 hits payload byte 3. Cutting at record3 + 7
  // keeps the length field and 5 payload bytes, so payload byte 5 is missing. Appending {0, 0}
  // adds one record of zero length. Record 4 begins block 2, pair 0 and 1.
  const std::vector<Case> cases = {
      {"same", [](Bytes*) {}, ""},
      {"sample rate", [](Bytes* s) { (*s)[6] ^= 1; }, "header byte 6 is "},
      {"payload of record 3", [&](Bytes* s) { (*s)[record3 + 2 + 3] ^= 0x10; },
       "record 3 (block 1, channel 2 with its silent partner): payload byte 3 is "},
      {"length of record 4", [&](Bytes* s) { (*s)[record4] ^= 1; },
       "record 4 (block 2, channels 0 and 1): payload length "},
      {"cut after record 3", [&](Bytes* s) { s->resize(record4); },
       "the stream ends before record 4 (block 2, channels 0 and 1)"},
      {"cut inside record 3", [&](Bytes* s) { s->resize(record3 + 7); },
       "record 3 (block 1, channel 2 with its silent partner): the stream ends at payload byte 5"},
      {"one more record", [](Bytes* s) { s->insert(s->end(), {0, 0}); }, "the golden stream ends before record "},
  };
  check(golden, cases, first_stream_difference);
}

TEST(GoldenComparison, WaveDifferencesNameTheSample) {
  const Bytes golden = read_file(TESTDATA + "/mix-3ch-24bit.decoded.wav");
  // A 44-byte header, then 3 channels of 2 bytes each, 6 bytes per frame.
  const size_t frames = (golden.size() - 44) / 6;
  ASSERT_GT(frames, 1000u);
  // Byte 25 lies in the sample rate field (24 to 28). 44 + 2 * (3 * 1000 + 2) + 1 is the high byte
  // of frame 1000, channel 2. The cut keeps frames 0 to 499 plus channel 0 of frame 500. Six
  // appended zero bytes form one extra frame at index frames.
  const std::vector<Case> cases = {
      {"same", [](Bytes*) {}, ""},
      {"sample rate", [](Bytes* s) { (*s)[25] ^= 1; }, "WAVE header field sample rate: byte 25 is "},
      {"frame 1000, channel 2", [](Bytes* s) { (*s)[44 + 2 * (3 * 1000 + 2) + 1] ^= 0x40; },
       "sample at frame 1000, channel 2 is "},
      {"cut inside frame 500", [](Bytes* s) { s->resize(44 + 2 * (3 * 500 + 1)); },
       "the file ends at frame 500, channel 1, before the golden one does"},
      {"one more frame", [](Bytes* s) { s->insert(s->end(), 6, 0); },
       "the file goes on past the golden one's end, at frame " + std::to_string(frames) + ", channel 0"},
  };
  check(golden, cases, first_wave_difference);
}

}  // namespace
