// Tests of the structural check, through libzolvan's interface: every
// golden stream is sound; each damage of a table of damaged streams is
// found at its block, pair and byte offset, whether the stream is checked
// whole or fed in pieces of any size; a bad or short header is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/stream_format.h"
#include "tests/golden.h"
#include "tests/test_support.h"
#include "zolvan.h"

namespace {

const std::string TESTDATA = ZOLVAN_TESTDATA_DIR;

// Where each record of a sound stream lies.
struct Record {
  size_t offset;  // of its length field
  size_t length;  // of its payload
};

std::vector<Record> records_of(const Bytes& stream) {
  std::vector<Record> records;
  size_t pos = ZOLVAN_HEADER_BYTES;
  while (pos + RECORD_LENGTH_BYTES <= stream.size()) {
    const size_t length = load_le16(stream.data() + pos);
    records.push_back({pos, length});
    pos += RECORD_LENGTH_BYTES + length;
  }
  return records;
}

// The check of a stream fed in pieces whose sizes cycle through `pieces`
// (the whole stream at once when empty).
struct Verdict {
  int status;
  zolvan_check_report report;
};

Verdict check_in_pieces(const Bytes& stream, const std::vector<size_t>& pieces) {
  Verdict v{};
  int error = 0;
  zolvan_checker* checker = zolvan_checker_create(stream.data(), stream.size(), nullptr, &error);
  if (checker == nullptr) {
    v.status = error;
    return v;
  }
  size_t pos = ZOLVAN_HEADER_BYTES;
  for (size_t i = 0; pos < stream.size(); ++i) {
    const size_t n = pieces.empty() ? stream.size() - pos : std::min(pieces[i % pieces.size()], stream.size() - pos);
    (void)zolvan_checker_feed(checker, stream.data() + pos, n, &v.report);
    pos += n;
  }
  v.status = zolvan_checker_finish(checker, &v.report);
  zolvan_checker_destroy(checker);
  return v;
}

TEST(StreamCheck, GoldenStreamsAreSound) {
  for (const char* name : GOLDEN_VECTORS) {
    SCOPED_TRACE(name);
    const Bytes stream = read_file(TESTDATA + "/" + name + ".zlv");
    zolvan_stream_info info;
    ASSERT_EQ(zolvan_read_header(stream.data(), stream.size(), &info), ZOLVAN_OK);
    const uint64_t frames = info.sample_count / static_cast<uint32_t>(info.channels);
    zolvan_check_report report;
    EXPECT_EQ(zolvan_check_stream(stream.data(), stream.size(), &report), ZOLVAN_OK);
    EXPECT_EQ(report.bytes, stream.size());
    EXPECT_EQ(report.blocks, (frames + ZOLVAN_BLOCK_FRAMES - 1) / ZOLVAN_BLOCK_FRAMES);
    EXPECT_EQ(report.offset, 0u);
    const Verdict bytewise = check_in_pieces(stream, {1});
    EXPECT_EQ(bytewise.status, ZOLVAN_OK);
    EXPECT_EQ(bytewise.report.blocks, report.blocks);
  }
}

// A damage done to the 3-channel golden stream (two records per block) at
// one record, and what the check must say about it.
struct Damage {
  const char* name;
  int record;  // index of the damaged record in stream order (block = record / 2)
  void (*apply)(Bytes* stream, const Record& r);
  int status;          // expected; for ANY_PAYLOAD_FAULT one of the payload faults
  bool at_end;         // the fault lies at the stream's end rather than at the record
  int payload_bytes;   // expected payload_bytes; -1: the record's own length
};

constexpr int ANY_PAYLOAD_FAULT = 1;

void set_length(Bytes* s, const Record& r, size_t length) {
  (*s)[r.offset] = static_cast<uint8_t>(length);
  (*s)[r.offset + 1] = static_cast<uint8_t>(length >> 8);
}

const Damage DAMAGES[] = {
    {"cut inside a length", 3, [](Bytes* s, const Record& r) { s->resize(r.offset + 1); },
     ZOLVAN_ERROR_STREAM_CUT, false, 0},
    {"cut inside a payload", 3, [](Bytes* s, const Record& r) { s->resize(r.offset + 2 + r.length / 2); },
     ZOLVAN_ERROR_STREAM_CUT, false, -1},
    {"cut after the payload's first byte", 6, [](Bytes* s, const Record& r) { s->resize(r.offset + 3); },
     ZOLVAN_ERROR_STREAM_CUT, false, -1},
    {"cut between the records of a block", 5, [](Bytes* s, const Record& r) { s->resize(r.offset); },
     ZOLVAN_ERROR_STREAM_CUT, true, 0},
    {"last byte of a payload dropped", 4,
     [](Bytes* s, const Record& r) {
       set_length(s, r, r.length - 1);
       s->erase(s->begin() + static_cast<ptrdiff_t>(r.offset + 2 + r.length - 1));
     },
     ZOLVAN_ERROR_PAYLOAD_OVERRUN, false, -2},
    {"a zero byte inserted at a payload's end", 1,
     [](Bytes* s, const Record& r) {
       set_length(s, r, r.length + 1);
       s->insert(s->begin() + static_cast<ptrdiff_t>(r.offset + 2 + r.length), 0);
     },
     ZOLVAN_ERROR_PAYLOAD_UNUSED_BYTES, false, -3},
    {"a payload emptied", 2,
     [](Bytes* s, const Record& r) {
       set_length(s, r, 0);
       s->erase(s->begin() + static_cast<ptrdiff_t>(r.offset + 2),
                s->begin() + static_cast<ptrdiff_t>(r.offset + 2 + r.length));
     },
     ZOLVAN_ERROR_PAYLOAD_OVERRUN, false, 0},
    {"a length beyond the stream's end", 9,
     [](Bytes* s, const Record& r) { set_length(s, r, r.length + 100); }, ZOLVAN_ERROR_STREAM_CUT, false, -4},
    {"a padding bit set", 0, nullptr /* chosen below: the first record with padding */,
     ZOLVAN_ERROR_PAYLOAD_PADDING, false, -1},
    {"filter bit of channel A flipped", 2, [](Bytes* s, const Record& r) { (*s)[r.offset + 2] ^= 0x80; },
     ANY_PAYLOAD_FAULT, false, -1},
    {"mid/side flags and first scalefactor flipped", 7,
     [](Bytes* s, const Record& r) {
       for (size_t i = 3; i < 8; ++i) (*s)[r.offset + 2 + i] ^= 0xFF;
     },
     ANY_PAYLOAD_FAULT, false, -1},
    {"a byte inserted inside a payload", 6,
     [](Bytes* s, const Record& r) { s->insert(s->begin() + static_cast<ptrdiff_t>(r.offset + 2 + r.length / 2), 0x5A); },
     ANY_PAYLOAD_FAULT, false, -1},
};

TEST(StreamCheck, EachDamageIsFoundAtItsRecord) {
  const Bytes golden = read_file(TESTDATA + "/mix-3ch-24bit.zlv");
  const std::vector<Record> records = records_of(golden);
  ASSERT_EQ(records.size(), 10u);  // 5 blocks of two pairs
  const uint32_t seed = test_seed(21);
  std::mt19937 random(seed);
  std::vector<size_t> random_pieces(64);
  for (size_t& n : random_pieces) n = std::uniform_int_distribution<size_t>(1, 700)(random);
  const std::vector<std::vector<size_t>> piece_patterns = {{}, {1}, {7}, {512}, random_pieces};

  for (const Damage& d : DAMAGES) {
    SCOPED_TRACE(d.name);
    int index = d.record;
    Bytes stream = golden;
    if (d.apply == nullptr) {
      // The padding case needs a record whose syntax ends inside its last
      // byte: the first one where setting that byte's lowest bit is a fault.
      index = -1;
      for (size_t i = 0; i < records.size() && index < 0; ++i) {
        Bytes probe = golden;
        probe[records[i].offset + 1 + records[i].length] |= 1;
        if (zolvan_check_stream(probe.data(), probe.size(), nullptr) != ZOLVAN_OK) index = static_cast<int>(i);
      }
      ASSERT_GE(index, 0);
      stream[records[static_cast<size_t>(index)].offset + 1 + records[static_cast<size_t>(index)].length] |= 1;
    } else {
      d.apply(&stream, records[static_cast<size_t>(d.record)]);
    }
    const Record& r = records[static_cast<size_t>(index)];
    const size_t expected_bytes = d.payload_bytes == -1   ? r.length
                                  : d.payload_bytes == -2 ? r.length - 1
                                  : d.payload_bytes == -3 ? r.length + 1
                                  : d.payload_bytes == -4 ? r.length + 100
                                                          : static_cast<size_t>(d.payload_bytes);
    for (const std::vector<size_t>& pieces : piece_patterns) {
      SCOPED_TRACE("pieces of " + (pieces.empty() ? std::string("all") : std::to_string(pieces[0])) +
                   " (seed " + std::to_string(seed) + ")");
      const Verdict v = check_in_pieces(stream, pieces);
      if (d.status == ANY_PAYLOAD_FAULT) {
        EXPECT_TRUE(v.status == ZOLVAN_ERROR_PAYLOAD_OVERRUN || v.status == ZOLVAN_ERROR_PAYLOAD_UNUSED_BYTES ||
                    v.status == ZOLVAN_ERROR_PAYLOAD_PADDING)
            << zolvan_strerror(v.status);
      } else {
        EXPECT_EQ(v.status, d.status) << zolvan_strerror(v.status);
      }
      EXPECT_EQ(v.report.block, static_cast<uint64_t>(index / 2));
      EXPECT_EQ(v.report.blocks, static_cast<uint64_t>(index / 2));
      EXPECT_EQ(v.report.channel, 2 * (index % 2));
      EXPECT_EQ(v.report.offset, d.at_end ? stream.size() : r.offset);
      EXPECT_EQ(v.report.bytes, stream.size());
      EXPECT_EQ(v.report.payload_bytes, expected_bytes);
    }
    // The whole stream in memory gives the same verdict and place.
    zolvan_check_report whole;
    const Verdict bytewise = check_in_pieces(stream, {1});
    EXPECT_EQ(zolvan_check_stream(stream.data(), stream.size(), &whole), bytewise.status);
    EXPECT_EQ(whole.offset, bytewise.report.offset);
    EXPECT_EQ(whole.payload_bits, bytewise.report.payload_bits);
  }
}

// The bits the syntax takes, as reported with a fault, follow the damage:
// one byte short of a payload that needs all its bits, the bit count is
// the sound record's, past its new end.
TEST(StreamCheck, OverrunReportsTheBitsTheSyntaxTakes) {
  const Bytes golden = read_file(TESTDATA + "/speech-mono.zlv");
  const std::vector<Record> records = records_of(golden);
  ASSERT_GE(records.size(), 2u);
  const Record& r = records[1];
  Bytes stream(golden.begin(), golden.begin() + static_cast<ptrdiff_t>(r.offset + 2 + r.length - 1));
  set_length(&stream, r, r.length - 1);
  zolvan_check_report report;
  ASSERT_EQ(zolvan_check_stream(stream.data(), stream.size(), &report), ZOLVAN_ERROR_PAYLOAD_OVERRUN);
  EXPECT_GT(report.payload_bits, 8 * (r.length - 1));
  EXPECT_LE(report.payload_bits, 8 * r.length);
  EXPECT_EQ(report.block, 1u);
}

TEST(StreamCheck, HeaderVerdicts) {
  const Bytes golden = read_file(TESTDATA + "/music-stereo.zlv");
  struct Case {
    const char* name;
    Bytes stream;
    int status;
    uint64_t offset;
  };
  Bytes bad_magic = golden;
  bad_magic[0] = 'X';
  Bytes version_1 = golden;
  version_1[3] = 1;
  Bytes channels_9 = golden;
  channels_9[4] = 9;
  const Case cases[] = {
      {"empty", {}, ZOLVAN_ERROR_NOT_A_STREAM, 0},
      {"three bytes", Bytes(golden.begin(), golden.begin() + 3), ZOLVAN_ERROR_NOT_A_STREAM, 0},
      {"bad magic", bad_magic, ZOLVAN_ERROR_NOT_A_STREAM, 0},
      {"version 1", version_1, ZOLVAN_ERROR_WRONG_VERSION, 0},
      {"9 channels", channels_9, ZOLVAN_ERROR_UNSUPPORTED_CHANNELS, 0},
      {"header cut after 8 bytes", Bytes(golden.begin(), golden.begin() + 8), ZOLVAN_ERROR_STREAM_CUT, 8},
      {"header alone", Bytes(golden.begin(), golden.begin() + ZOLVAN_HEADER_BYTES), ZOLVAN_OK, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zolvan_check_report report;
    EXPECT_EQ(zolvan_check_stream(c.stream.data(), c.stream.size(), &report), c.status);
    EXPECT_EQ(report.offset, c.offset);
    EXPECT_EQ(report.blocks, 0u);
    if (c.stream.empty()) continue;
    int error = 12345;
    zolvan_checker* checker = zolvan_checker_create(c.stream.data(), c.stream.size(), nullptr, &error);
    EXPECT_EQ(error, c.status);
    EXPECT_EQ(checker != nullptr, c.status == ZOLVAN_OK);
    zolvan_checker_destroy(checker);
  }
}

TEST(StreamCheck, CheckerCallsAfterTheEnd) {
  const Bytes stream = read_file(TESTDATA + "/music-stereo.zlv");
  zolvan_checker* checker = zolvan_checker_create(stream.data(), stream.size(), nullptr, nullptr);
  ASSERT_NE(checker, nullptr);
  EXPECT_EQ(zolvan_checker_feed(checker, nullptr, 0, nullptr), ZOLVAN_OK);
  EXPECT_EQ(zolvan_checker_feed(checker, nullptr, 1, nullptr), ZOLVAN_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(zolvan_checker_feed(checker, stream.data() + ZOLVAN_HEADER_BYTES, 5, nullptr), ZOLVAN_OK);
  EXPECT_EQ(zolvan_checker_finish(checker, nullptr), ZOLVAN_ERROR_STREAM_CUT);
  EXPECT_EQ(zolvan_checker_finish(checker, nullptr), ZOLVAN_ERROR_STREAM_CUT);
  EXPECT_EQ(zolvan_checker_feed(checker, stream.data(), 1, nullptr), ZOLVAN_ERROR_FINISHED);
  zolvan_checker_destroy(checker);
  EXPECT_EQ(zolvan_checker_finish(nullptr, nullptr), ZOLVAN_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(zolvan_check_stream(nullptr, 1, nullptr), ZOLVAN_ERROR_NULL_ARGUMENT);
}

}  // namespace
