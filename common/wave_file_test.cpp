// Tests of the audio file library: the chunk walk and the converters on
// memory images through the read hook, the writer on a memory sink with
// fault injection, and the file-level open/close on real files.
#include "common/wave_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

// ---- Memory hooks ----

// A byte source over a buffer; each read delivers at most max_read bytes.
struct MemorySource {
  // The whole image a parse sees; read hands it out from pos onward.
  Bytes bytes;
  size_t pos = 0;
  // Caps every read, as a pipe may deliver fewer bytes than asked; SIZE_MAX means no cap. A value
  // of 7 splits 16-bit samples and the 8-byte chunk headers across reads.
  size_t max_read = SIZE_MAX;
  // The largest count any read asked for. ParseHeader checks it to show that a long chunk is
  // skipped in bounded pieces rather than requested whole.
  size_t largest_request = 0;
};

// Delivers the smallest of the request, the bytes left and max_read. Example: a 44-byte image at
// pos 40 with max_read 7, asked for 10, gives 4 bytes; every later call gives 0, which the reader
// takes as the end of the input.
size_t source_read(void* context, uint8_t* dest, size_t count) {
  auto* s = static_cast<MemorySource*>(context);
  s->largest_request = std::max(s->largest_request, count);
  // Cannot underflow, because pos only ever grows by n, and n is at most the bytes left.
  const size_t n = std::min({count, s->bytes.size() - s->pos, s->max_read});
  if (n > 0) std::memcpy(dest, s->bytes.data() + s->pos, n);
  s->pos += n;
  return n;
}

// A growable byte sink; write call number fail_write (1-based) stores only
// fail_keeps bytes, and every seek fails when fail_seek is set.
struct MemorySink {
  Bytes bytes;
  size_t pos = 0;
  // Counts every write call, including the one made to fail, so the tests can aim fail_write at an
  // exact call by number.
  int writes = 0;
  int seeks = 0;
  // 1-based, matched after the increment; 0 never matches, so by default nothing fails.
  int fail_write = 0;
  size_t fail_keeps = 0;
  bool fail_seek = false;
};

// Writes at pos rather than appending, so a seek back to a size field followed by a write
// overwrites the header in place, as a seekable file would.
size_t sink_write(void* context, const uint8_t* src, size_t count) {
  auto* s = static_cast<MemorySink*>(context);
  ++s->writes;
  // The short write: only fail_keeps bytes are stored and counted, and the writer sees a count
  // below what it asked.
  const size_t n = s->writes == s->fail_write ? std::min(count, s->fail_keeps) : count;
  // Grows only when a write runs past the current end; rewriting the four bytes at offset 4 or 40
  // leaves the size alone.
  if (s->pos + n > s->bytes.size()) s->bytes.resize(s->pos + n);
  if (n > 0) std::memcpy(s->bytes.data() + s->pos, src, n);
  s->pos += n;
  return n;
}

// Counts every call, failed or not, so a test can prove that a finalize needing no rewrite never
// seeks. An offset beyond the bytes written is refused.
int sink_seek(void* context, uint32_t offset) {
  auto* s = static_cast<MemorySink*>(context);
  ++s->seeks;
  if (s->fail_seek || offset > s->bytes.size()) return 0;
  s->pos = offset;
  return 1;
}

// Matches the thirteen put calls of canonical_header, from "RIFF" to the data size. A test adds it
// to a write number to aim a failure at the first sample write.
constexpr int HEADER_WRITES = 13;  // one write per header field

// Assembles a little-endian value. The top byte is widened to uint32_t first, so shifting a byte
// of 0x80 or more by 24 stays in unsigned arithmetic.
uint32_t le32_at(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint32_t le16_at(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8; }

// The raw IEEE bits of f in the little-endian order a float WAVE file stores them. memcpy reads
// the bits without breaking aliasing rules.
Bytes float_bytes(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  Bytes b;
  put_le32(&b, bits);
  return b;
}

// The cast keeps the two's-complement bits, so -2 becomes FE FF and 300 becomes 2C 01.
Bytes le16_bytes(const std::vector<int16_t>& samples) {
  Bytes b;
  for (int16_t s : samples) put_le16(&b, static_cast<uint16_t>(s));
  return b;
}

// A reader parsed over a memory image (kept in place: the reader points at
// the source).
struct ParsedImage {
  MemorySource source;
  WaveReader reader;
  // The result of wave_parse_header: 1 when accepted, 0 when refused.
  int ok = 0;
  explicit ParsedImage(Bytes image) : source{std::move(image)} {
    ok = wave_parse_header(&reader, source_read, &source);
  }
  ParsedImage(const ParsedImage&) = delete;
  ParsedImage& operator=(const ParsedImage&) = delete;

  // Asks for count samples and shrinks the vector to the number delivered, so an empty result
  // means nothing was left to read.
  std::vector<int16_t> read(uint32_t count) {
    std::vector<int16_t> out(count);
    out.resize(wave_read_samples(&reader, out.data(), count));
    return out;
  }
};

// Computed once and kept in a function static, so every test in a run uses the same seed.
// ReadInPieces traces it, so a failure can be rerun with that seed.
uint32_t test_seed() {
  static const uint32_t seed = ::test_seed(20240611u);
  return seed;
}

// ---- Chunk walk ----

const std::vector<int16_t> SAMPLES = {1, -2, 300, -400};
// Two stereo frames in 8 bytes: 01 00, FE FF, 2C 01, 70 FE.
const Bytes DATA = le16_bytes(SAMPLES);

// extra adds bytes to the 16-byte fmt body: 2 gives the 18-byte chunk of the fmt18 case, and 1
// gives an odd chunk that needs a pad byte.
Chunk fmt16(size_t extra = 0) { return {"fmt ", fmt_body(1, 2, 44100, 16, extra)}; }
Chunk data16() { return {"data", DATA}; }
// A 44100 Hz image holding DATA, varying only the fmt fields a refusal case needs.
Bytes with_fmt(uint16_t tag, uint16_t channels, uint16_t bits) {
  return riff_image({{"fmt ", fmt_body(tag, channels, 44100, bits)}, data16()});
}

struct ParseCase {
  const char* name;
  Bytes image;
  // An accepted case is checked for 2 channels, 44100 Hz, 16 bits, four samples and the samples
  // themselves, so an accepted image has to keep exactly that layout.
  bool accepted;  // accepted images are 16-bit stereo at 44100 Hz holding SAMPLES
  WaveReason reason = WaveReason::None;  // of a refusal
};

std::vector<ParseCase> parse_cases() {
  // The RIFF size field of the canonical image counts everything after its first 8 bytes. One
  // less, in riff_cuts_data, leaves the data chunk one byte over the RIFF room.
  const int64_t canonical_riff = static_cast<int64_t>(wave_image(2, 44100, 16, DATA).size()) - 8;
  // The RIFF size is 0xFFFFFFFF, which riff_ffffffff shows is accepted, so the LIST header
  // claiming 1000 bytes over only 10 present is not a RIFF overrun. The input ends inside the
  // chunk: Truncated.
  Bytes list_past_end = riff_image({fmt16()}, 0xFFFFFFFF);
  put_id(&list_past_end, "LIST");
  put_le32(&list_past_end, 1000);
  list_past_end.resize(list_past_end.size() + 10, 0);
  Bytes not_riff = wave_image(2, 44100, 16, DATA);
  std::memcpy(not_riff.data(), "RIFX", 4);
  Bytes not_wave = wave_image(2, 44100, 16, DATA);
  std::memcpy(not_wave.data() + 8, "WAVX", 4);
  // One byte short of the 16 bytes a fmt chunk needs.
  Bytes fmt15 = fmt_body(1, 2, 44100, 16);
  fmt15.resize(15);

  // RIFF sizes under 12 cannot hold "WAVE" plus one 8-byte chunk header (RiffTooSmall). 12 holds
  // the fmt header but not its body, and 4+8+15 cuts the body by one byte (ChunkPastRiff). 4+8+17
  // covers the 17-byte fmt body exactly but not its pad byte, so the room runs out before any data
  // chunk: NoData.
  return {
      {"canonical", wave_image(2, 44100, 16, DATA), true},
      {"fmt18", riff_image({fmt16(2), data16()}), true},
      {"fmt40", riff_image({fmt16(24), data16()}), true},
      {"fmt17_skips_one_and_pad", riff_image({fmt16(1), data16()}), true},
      {"odd_list_before_fmt", riff_image({{"LIST", Bytes(5, 0x55)}, fmt16(), data16()}), true},
      {"odd_list_between", riff_image({fmt16(), {"LIST", Bytes(7, 0xAA)}, data16()}), true},
      {"long_junk_before_fmt", riff_image({{"JUNK", Bytes(700, 0x11)}, fmt16(), data16()}), true},
      {"chunk_after_data", riff_image({fmt16(), data16(), {"LIST", Bytes(3, 1)}}), true},
      {"riff_ffffffff", riff_image({fmt16(), data16()}, 0xFFFFFFFF), true},
      {"riff_0", riff_image({fmt16(), data16()}, 0), false, WaveReason::RiffTooSmall},
      {"riff_3", riff_image({fmt16(), data16()}, 3), false, WaveReason::RiffTooSmall},
      {"riff_11", riff_image({fmt16(), data16()}, 11), false, WaveReason::RiffTooSmall},
      {"riff_12_no_room_for_fmt", riff_image({fmt16(), data16()}, 12), false, WaveReason::ChunkPastRiff},
      {"riff_cuts_fmt", riff_image({fmt16(), data16()}, 4 + 8 + 15), false, WaveReason::ChunkPastRiff},
      {"riff_cuts_data", riff_image({fmt16(), data16()}, canonical_riff - 1), false, WaveReason::ChunkPastRiff},
      {"fmt_pad_past_riff", riff_image({fmt16(1), data16()}, 4 + 8 + 17), false, WaveReason::NoData},
      {"not_riff", not_riff, false, WaveReason::NotRiff},
      {"not_wave", not_wave, false, WaveReason::NotWave},
      {"second_fmt", riff_image({fmt16(), fmt16(), data16()}), false, WaveReason::SecondFmt},
      {"fmt15", riff_image({{"fmt ", fmt15}, data16()}), false, WaveReason::FmtTooShort},
      {"data_before_fmt", riff_image({data16(), fmt16()}), false, WaveReason::DataBeforeFmt},
      {"no_data_room_runs_out", riff_image({fmt16(), {"LIST", Bytes(4, 0)}}), false, WaveReason::NoData},
      {"no_data_file_ends", riff_image({fmt16(), {"LIST", Bytes(4, 0)}}, 0xFFFFFFFF), false, WaveReason::NoData},
      {"chunk_past_end_of_file", list_past_end, false, WaveReason::Truncated},
      {"extensible_16", with_fmt(0xFFFE, 2, 16), false, WaveReason::ExtensionTooShort},
      {"float_64", with_fmt(3, 2, 64), false, WaveReason::BitsPerSample},
      {"float_16", with_fmt(3, 2, 16), false, WaveReason::BitsPerSample},
      {"pcm_12", with_fmt(1, 2, 12), false, WaveReason::BitsPerSample},
      {"pcm_20", with_fmt(1, 2, 20), false, WaveReason::BitsPerSample},
      {"pcm_40", with_fmt(1, 2, 40), false, WaveReason::BitsPerSample},
      {"pcm_7", with_fmt(1, 2, 7), false, WaveReason::BitsPerSample},
      {"pcm_0", with_fmt(1, 2, 0), false, WaveReason::BitsPerSample},
      {"adpcm_16", with_fmt(2, 2, 16), false, WaveReason::FormatTag},
      {"zero_channels", with_fmt(1, 0, 16), false, WaveReason::ZeroChannels},
      {"zero_rate", riff_image({{"fmt ", fmt_body(1, 2, 0, 16)}, data16()}), false, WaveReason::ZeroSampleRate},
  };
}

class ParseHeader : public testing::TestWithParam<ParseCase> {};

// Each image is parsed twice: once by the three-argument parse, and once from a fresh source with
// default options and a WaveRefusal.
TEST_P(ParseHeader, AcceptsOrRefuses) {
  const ParseCase& c = GetParam();
  ParsedImage p(c.image);
  ASSERT_EQ(p.ok, c.accepted ? 1 : 0);
  // Default options read exactly as the plain parse, and every refusal
  // says why.
  MemorySource again{c.image};
  WaveReader reader;
  WaveRefusal why;
  // Default options must reach the same verdict as the plain parse on every case.
  ASSERT_EQ(wave_parse_header(&reader, source_read, &again, WaveReadOptions{}, &why), p.ok);
  EXPECT_EQ(why.reason, c.reason) << why.text;
  // The refusal text is empty exactly when the image was accepted.
  EXPECT_EQ(std::string(why.text).empty(), c.accepted) << why.text;
  if (!c.accepted) {
    // A refused header leaves nothing to read.
    EXPECT_TRUE(p.read(4).empty());
    return;
  }
  EXPECT_EQ(wave_reader_channels(&p.reader), 2u);
  EXPECT_EQ(wave_reader_sample_rate(&p.reader), 44100u);
  EXPECT_EQ(wave_reader_bits_per_sample(&p.reader), 16u);
  EXPECT_EQ(wave_reader_total_samples(&p.reader), SAMPLES.size());
  // Only long_junk_before_fmt has a chunk longer than this bound, 700 bytes; passing shows that a
  // skip reads a long chunk in several smaller requests.
  EXPECT_LE(p.source.largest_request, 256u);  // chunks are skipped in bounded pieces
  // The source was left at the first data byte.
  EXPECT_EQ(p.read(100), SAMPLES);
}

INSTANTIATE_TEST_SUITE_P(Wave, ParseHeader, testing::ValuesIn(parse_cases()),
                         [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// Every prefix of the header is refused: a cut exactly at a chunk boundary reads as a missing data
// chunk, and any other cut as an input ending inside the header.
TEST(ParseTruncated, EveryCutHeaderFails) {
  const Bytes image = riff_image({{"LIST", Bytes(3, 7)}, fmt16(2), data16()});
  // Includes the data chunk's own 8-byte header; only the four samples are left out.
  const size_t header_bytes = image.size() - DATA.size();
  for (size_t cut = 0; cut < header_bytes; ++cut) {
    SCOPED_TRACE(cut);
    // The prefix of the first cut bytes; cut 0 is an empty input.
    MemorySource source{Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut))};
    WaveReader reader;
    WaveRefusal why;
    EXPECT_EQ(wave_parse_header(&reader, source_read, &source, WaveReadOptions{}, &why), 0);
    // Cut at a chunk boundary the data chunk is missing; anywhere else the
    // input ends inside the header.
    EXPECT_TRUE(why.reason == WaveReason::Truncated || why.reason == WaveReason::NoData) << why.text;
  }
  // The whole header without the samples parses and then delivers nothing.
  ParsedImage p(Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(header_bytes)));
  EXPECT_EQ(p.ok, 1);
  EXPECT_TRUE(p.read(4).empty());
}

// The texts a program shows for the commonest refusals.
TEST(Refusal, TextSaysWhichFieldAndWhatWouldDo) {
  struct Case {
    Bytes image;
    const char* text;
  };
  // The fifth case's RIFF size is 40: "WAVE" 4, fmt chunk 8+16, LIST chunk 8+4. In the last case
  // the 20-byte RIFF size leaves 20-4-8 = 8 bytes for the LIST body, and the byte that cannot be
  // printed appears as '?'.
  const Case CASES[] = {
      {with_fmt(1, 2, 12), "bits per sample 12: 8, 16, 24 or 32 (32 for float)"},
      {with_fmt(1, 0, 16), "0 channels"},
      {riff_image({{"fmt ", fmt_body(1, 2, 0, 16)}, data16()}), "sample rate 0 Hz"},
      {with_fmt(2, 2, 16), "format tag 0x0002 is not PCM (1) or float (3)"},
      {riff_image({fmt16(), {"LIST", Bytes(4, 0)}}), "no data chunk within the RIFF size (40 bytes)"},
      {riff_image({fmt16(), {"LIST", Bytes(4, 0)}}, 0xFFFFFFFF), "no data chunk (the input ends after the last chunk)"},
      {Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0}, "not a RIFF file"},
      {riff_image({{"L\x01ST", Bytes(40, 0)}}, 20),
       "\"L?ST\" chunk of 40 bytes is larger than the 8 bytes the RIFF size leaves"},
  };
  for (const Case& c : CASES) {
    MemorySource source{c.image};
    WaveReader reader;
    WaveRefusal why;
    EXPECT_EQ(wave_parse_header(&reader, source_read, &source, WaveReadOptions{}, &why), 0);
    EXPECT_STREQ(why.text, c.text);
  }
}

// ---- WAVE_FORMAT_EXTENSIBLE ----

// A WAVE_FORMAT_EXTENSIBLE fmt body: the plain fields with tag 0xFFFE, then
// cbSize, valid bits, a channel mask and the sub-format GUID whose first
// field is guid_tag (1 integer PCM, 3 IEEE float); resized to size bytes.
struct ExtensibleFields {
  // The defaults make a valid 16-bit stereo integer PCM file, so each case changes only the field
  // it tests.
  uint16_t channels = 2;
  uint16_t bits = 16;
  uint16_t valid_bits = 16;
  uint32_t guid_tag = 1;
  // The extension length declared in the chunk, written apart from size, so cb_size_0 can declare
  // too short an extension inside a full 40-byte chunk.
  uint16_t cb_size = 22;
  // The final byte count of the fmt body, whatever the fields wrote: 16 drops the whole extension,
  // 39 cuts it by one, and 42 adds two zero bytes the reader must skip.
  size_t size = 40;
  // The last byte of the sub-format GUID. guid_tail_differs changes it to show that the reader
  // compares the whole GUID, not just its first field.
  uint8_t guid_last = 0x71;
};

Bytes extensible_fmt(const ExtensibleFields& f) {
  Bytes b = fmt_body(0xFFFE, f.channels, 44100, f.bits);
  put_le16(&b, f.cb_size);
  put_le16(&b, f.valid_bits);
  // An arbitrary mask; the cases do not depend on it.
  put_le32(&b, 0x3F);  // channel mask: not used
  put_le32(&b, f.guid_tag);
  // The GUID bytes after its first field, written as they stand, followed by guid_last.
  const Bytes tail = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, f.guid_last};
  b.insert(b.end(), tail.begin(), tail.end());
  // Truncates or zero-pads to the requested size once every field is written.
  b.resize(f.size, 0);
  return b;
}

struct ExtensibleCase {
  const char* name;
  ExtensibleFields fields;
  bool option;
  WaveReason reason;  // None: accepted, and read as the same data in a plain file
};

// The without-option cases show the order of the checks. Nine channels and a short extension are
// refused for what they are even without the option; ExtensibleNotEnabled comes only for a file
// that would otherwise be usable. pcm32_valid0 shows that valid bits of 0 are accepted.
std::vector<ExtensibleCase> extensible_cases() {
  using R = WaveReason;
  // Every case leaves sample_format's ordinary 16-bit stereo default unless it overrides a field.
  return {
      {"pcm16_stereo", {}, true, R::None},
      {"pcm8_mono", {.channels = 1, .bits = 8, .valid_bits = 8}, true, R::None},
      {"pcm24_valid20", {.channels = 6, .bits = 24, .valid_bits = 20}, true, R::None},
      {"pcm32_valid0", {.bits = 32, .valid_bits = 0}, true, R::None},
      {"float32_8ch", {.channels = 8, .bits = 32, .valid_bits = 32, .guid_tag = 3}, true, R::None},
      {"fmt42_extra_skipped", {.cb_size = 24, .size = 42}, true, R::None},
      {"pcm16_without_option", {}, false, R::ExtensibleNotEnabled},
      {"float32_without_option", {.bits = 32, .valid_bits = 32, .guid_tag = 3}, false, R::ExtensibleNotEnabled},
      {"valid_bits_above_container", {.bits = 24, .valid_bits = 25}, true, R::ValidBits},
      {"guid_adpcm", {.guid_tag = 2}, true, R::SubFormat},
      {"guid_tail_differs", {.guid_last = 0x72}, true, R::SubFormat},
      {"nine_channels", {.channels = 9}, true, R::TooManyChannels},
      {"nine_channels_without_option", {.channels = 9}, false, R::TooManyChannels},
      {"fmt16", {.size = 16}, true, R::ExtensionTooShort},
      {"fmt16_without_option", {.size = 16}, false, R::ExtensionTooShort},
      {"fmt39", {.size = 39}, true, R::ExtensionTooShort},
      {"cb_size_0", {.cb_size = 0}, true, R::ExtensionTooShort},
      {"float_16_bits", {.guid_tag = 3}, true, R::BitsPerSample},
      {"pcm_12_bits", {.bits = 12, .valid_bits = 12}, true, R::BitsPerSample},
      {"zero_channels", {.channels = 0}, true, R::ZeroChannels},
  };
}

class Extensible : public testing::TestWithParam<ExtensibleCase> {};

TEST_P(Extensible, ReadsAsThePlainFileOrSaysWhy) {
  const ExtensibleCase& c = GetParam();
  const ExtensibleFields& f = c.fields;
  // Five frames of varied bytes in the container's size.
  Bytes data(size_t{5} * f.channels * std::max(f.bits / 8, 1));
  // Wrapping byte values, so neighbouring samples differ and a channel or byte swap would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 151 + 7);
  const Bytes image = riff_image({{"fmt ", extensible_fmt(f)}, {"data", data}});

  MemorySource source{image};
  WaveReader reader;
  WaveRefusal why;
  WaveReadOptions options;
  options.extensible = c.option;
  const int ok = wave_parse_header(&reader, source_read, &source, options, &why);
  EXPECT_EQ(why.reason, c.reason) << why.text;
  if (c.reason != WaveReason::None) {
    EXPECT_EQ(ok, 0);
    EXPECT_NE(why.text[0], '\0');
    if (c.reason == WaveReason::ExtensibleNotEnabled) {
      EXPECT_STREQ(why.text, "format tag 0xFFFE (WAVE_FORMAT_EXTENSIBLE) is not plain PCM or float");
    }
    return;
  }
  ASSERT_EQ(ok, 1);
  // The same data under a plain fmt chunk, read as float when the GUID says IEEE float: accepted
  // extensible files must read sample for sample as this one does.
  ParsedImage plain(wave_image(f.channels, 44100, f.bits, data, f.guid_tag == 3));
  ASSERT_EQ(plain.ok, 1);
  EXPECT_EQ(reader.extensible, 1);
  EXPECT_EQ(wave_reader_channels(&reader), f.channels);
  EXPECT_EQ(wave_reader_bits_per_sample(&reader), f.bits);
  EXPECT_EQ(wave_reader_total_samples(&reader), wave_reader_total_samples(&plain.reader));
  std::vector<int16_t> out(100);
  out.resize(wave_read_samples(&reader, out.data(), 100));
  EXPECT_EQ(out, plain.read(100));
  // Exactly five frames, so nothing past the data chunk is read as samples.
  EXPECT_EQ(out.size(), size_t{5} * f.channels);
}

INSTANTIATE_TEST_SUITE_P(Wave, Extensible, testing::ValuesIn(extensible_cases()),
                         [](const testing::TestParamInfo<ExtensibleCase>& info) {
                           return std::string(info.param.name);
                         });

// The encoder's channel limit for plain files, asked through the options.
TEST(ReadOptions, MaxChannelsRefusesMore) {
  // A plain fmt chunk at the boundary: 8 channels pass and 9 are refused once max_channels is 8.
  for (uint16_t channels : {8, 9}) {
    MemorySource source{wave_image(channels, 44100, 16, Bytes(size_t{4} * channels, 0))};
    WaveReader reader;
    WaveRefusal why;
    WaveReadOptions options;
    options.max_channels = 8;
    EXPECT_EQ(wave_parse_header(&reader, source_read, &source, options, &why), channels <= 8 ? 1 : 0);
    EXPECT_EQ(why.reason, channels <= 8 ? WaveReason::None : WaveReason::TooManyChannels);
    if (channels > 8) {
      EXPECT_STREQ(why.text, "9 channels: 1 to 8");
    }
  }
}

// ---- Sizes written as unknown ----

// 16-bit stereo, RIFF size and data size as given, then the data bytes
// (and a LIST chunk before the data when list_size is set).
Bytes sized_image(uint32_t riff_size, uint32_t data_size, size_t data_bytes, int64_t list_size = -1) {
  Bytes b;
  put_id(&b, "RIFF");
  put_le32(&b, riff_size);
  put_id(&b, "WAVE");
  put_id(&b, "fmt ");
  put_le32(&b, 16);
  const Bytes fmt = fmt_body(1, 2, 44100, 16);
  b.insert(b.end(), fmt.begin(), fmt.end());
  if (list_size >= 0) {
    put_id(&b, "LIST");
    put_le32(&b, static_cast<uint32_t>(list_size));
    // The LIST body is always 6 zero bytes, whatever list_size declares.
    b.resize(b.size() + 6, 0);
  }
  put_id(&b, "data");
  put_le32(&b, data_size);
  // Varying bytes, so a sample from the wrong offset would not compare equal.
  for (size_t i = 0; i < data_bytes; ++i) b.push_back(static_cast<uint8_t>(i * 37 + 1));
  return b;
}

struct SizeCase {
  const char* name;
  Bytes image;
  bool option;
  WaveReason reason;
  uint32_t samples;   // delivered when accepted
  bool length_known;  // when accepted
};

std::vector<SizeCase> size_cases() {
  using R = WaveReason;
  constexpr uint32_t U = 0xFFFFFFFF;
  // 36 bytes of RIFF room before any sample, so data_past_riff's size of 40 leaves 4 data bytes
  // while its data chunk declares 20.
  const uint32_t header_riff = 4 + 24 + 8;  // WAVE, fmt chunk, data chunk header
  // sox_wrapped: 36 + 0xFFFFFFFC = 0x100000020, kept in 32 bits as 0x20. Without the option those
  // 32 bytes leave only 4 after "WAVE" and the fmt chunk, too few for a data chunk header, so
  // NoData. The partial-sample case drops its 41st byte.
  return {
      // ffmpeg writing to a pipe.
      {"ffmpeg_unknown", sized_image(U, U, 40), true, R::None, 20, false},
      {"ffmpeg_unknown_without_option", sized_image(U, U, 40), false, R::UnknownSize, 0, true},
      {"ffmpeg_unknown_partial_sample", sized_image(U, U, 41), true, R::None, 20, false},
      {"ffmpeg_unknown_empty", sized_image(U, U, 0), true, R::None, 0, false},
      // sox writing to a pipe: the sizes fit, so they are read as today
      // without the option.
      {"sox_unknown", sized_image(0x7FFFF024, 0x7FFFF000, 40), true, R::None, 20, false},
      {"sox_unknown_without_option", sized_image(0x7FFFF024, 0x7FFFF000, 40), false, R::None, 20, true},
      // sox piping what it reads from a pipe: data 0xFFFFFFFC, and the RIFF
      // size 36 + that, wrapped to 32.
      {"sox_wrapped", sized_image(0x20, 0xFFFFFFFC, 40), true, R::None, 20, false},
      {"sox_wrapped_without_option", sized_image(0x20, 0xFFFFFFFC, 40), false, R::NoData, 0, true},
      // A data size larger than the RIFF size leaves: more data follows than
      // either declares.
      {"data_past_riff", sized_image(header_riff + 4, 20, 40), true, R::None, 20, false},
      {"data_past_riff_without_option", sized_image(header_riff + 4, 20, 40), false, R::ChunkPastRiff, 0, true},
      // A data size larger than what follows ends at the end of the input.
      {"data_larger_than_input", sized_image(U, 1000, 40), true, R::None, 20, true},
      {"data_larger_than_input_without_option", sized_image(U, 1000, 40), false, R::None, 20, true},
      // A size that fits is kept: the chunk after the data is not read as samples.
      {"data_size_kept", sized_image(U, 8, 40), true, R::None, 4, true},
      // Only the data chunk may run to the end of the input.
      {"list_unknown", sized_image(U, U, 40, U), true, R::UnknownSize, 0, true},
  };
}

class UnknownSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(UnknownSizes, ReadToTheEndOfTheInput) {
  const SizeCase& c = GetParam();
  MemorySource source{c.image};
  // Seven-byte reads split samples across calls, so the reader must join bytes from more than one
  // read.
  source.max_read = 7;  // as a pipe may deliver
  WaveReader reader;
  WaveRefusal why;
  WaveReadOptions options;
  options.sizes_may_be_unknown = c.option;
  const int ok = wave_parse_header(&reader, source_read, &source, options, &why);
  EXPECT_EQ(why.reason, c.reason) << why.text;
  ASSERT_EQ(ok, c.reason == WaveReason::None ? 1 : 0);
  if (!ok) return;
  // Only the cases the option treats as unknown end with length_known 0. A plain data size larger
  // than the input keeps 1 and simply stops early.
  EXPECT_EQ(reader.length_known, c.length_known ? 1 : 0);
  std::vector<int16_t> out;
  std::vector<int16_t> piece(3);
  // Three samples per call, so requests and seven-byte reads fall out of step.
  for (uint32_t n; (n = wave_read_samples(&reader, piece.data(), 3)) > 0;) {
    out.insert(out.end(), piece.begin(), piece.begin() + n);
  }
  EXPECT_EQ(out.size(), c.samples);
  EXPECT_EQ(wave_reader_samples_read(&reader), c.samples);
  // Once the input has ended, later calls keep returning 0.
  EXPECT_EQ(wave_read_samples(&reader, piece.data(), 3), 0u);
  // The samples are the bytes after the data chunk's header (at 44 in the
  // images without a LIST chunk).
  for (size_t i = 0; i < out.size(); ++i) {
    // Refused cases return earlier, so only images without a LIST chunk reach this check, and
    // their data always starts at 44.
    const size_t at = 44 + 2 * i;
    ASSERT_EQ(out[i], static_cast<int16_t>(c.image[at] | c.image[at + 1] << 8)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Wave, UnknownSizes, testing::ValuesIn(size_cases()),
                         [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// ---- Reading converters ----

struct UnpackCase {
  const char* name;
  uint16_t tag;
  uint16_t bits;
  Bytes sample;  // one sample in file order
  int16_t to_16;
  float to_float;
};

const float NAN_F = std::numeric_limits<float>::quiet_NaN();
const float INF_F = std::numeric_limits<float>::infinity();

// The 16-bit column keeps the top 16 bits with a floor shift: 24-bit FF FE FF is -257, and -257 >>
// 8 = -2. Unsigned 8-bit is offset by 0x80: FF gives 127*256 = 32512. Float times 32768 truncates
// toward zero and clamps: -0.7 gives -22937.6, so -22937; -0.00001 gives 0; 1.0 clamps to 32767;
// NaN gives 0. The float column scales the integer by 2^-(bits-1).
std::vector<UnpackCase> unpack_cases() {
  return {
      {"u8_80", 1, 8, {0x80}, 0, 0.0f},
      {"u8_00", 1, 8, {0x00}, -32768, -1.0f},
      {"u8_ff", 1, 8, {0xFF}, 32512, 127.0f / 128.0f},
      {"u8_81", 1, 8, {0x81}, 256, 1.0f / 128.0f},
      {"s16_minus2", 1, 16, {0xFE, 0xFF}, -2, -2.0f / 32768.0f},
      {"s16_max", 1, 16, {0xFF, 0x7F}, 32767, 32767.0f / 32768.0f},
      {"s16_min", 1, 16, {0x00, 0x80}, -32768, -1.0f},
      {"s24_minus1", 1, 24, {0xFF, 0xFF, 0xFF}, -1, std::ldexp(-1.0f, -23)},
      {"s24_8000", 1, 24, {0x00, 0x80, 0x00}, 128, std::ldexp(1.0f, -8)},
      {"s24_min", 1, 24, {0x00, 0x00, 0x80}, -32768, -1.0f},
      {"s24_max", 1, 24, {0xFF, 0xFF, 0x7F}, 32767, std::ldexp(8388607.0f, -23)},
      {"s24_minus257", 1, 24, {0xFF, 0xFE, 0xFF}, -2, std::ldexp(-257.0f, -23)},
      {"s32_minus1", 1, 32, {0xFF, 0xFF, 0xFF, 0xFF}, -1, std::ldexp(-1.0f, -31)},
      {"s32_65536", 1, 32, {0x00, 0x00, 0x01, 0x00}, 1, std::ldexp(1.0f, -15)},
      {"s32_min", 1, 32, {0x00, 0x00, 0x00, 0x80}, -32768, -1.0f},
      // (2^31 - 1) * 2^-31 rounds once to 1.0f.
      {"s32_max", 1, 32, {0xFF, 0xFF, 0xFF, 0x7F}, 32767, 1.0f},
      {"f32_one", 3, 32, float_bytes(1.0f), 32767, 1.0f},
      {"f32_minus_one", 3, 32, float_bytes(-1.0f), -32768, -1.0f},
      {"f32_0_99999", 3, 32, float_bytes(0.99999f), 32767, 0.99999f},
      {"f32_minus_tiny", 3, 32, float_bytes(-0.00001f), 0, -0.00001f},
      {"f32_minus_0_7", 3, 32, float_bytes(-0.7f), -22937, -0.7f},
      {"f32_half", 3, 32, float_bytes(0.5f), 16384, 0.5f},
      {"f32_1e9", 3, 32, float_bytes(1.0e9f), 32767, 1.0e9f},
      {"f32_minus_1e9", 3, 32, float_bytes(-1.0e9f), -32768, -1.0e9f},
      {"f32_max", 3, 32, float_bytes(std::numeric_limits<float>::max()), 32767,
       std::numeric_limits<float>::max()},
      {"f32_inf", 3, 32, float_bytes(INF_F), 32767, INF_F},
      {"f32_minus_inf", 3, 32, float_bytes(-INF_F), -32768, -INF_F},
      {"f32_nan", 3, 32, float_bytes(NAN_F), 0, NAN_F},
  };
}

class Unpack : public testing::TestWithParam<UnpackCase> {};

TEST_P(Unpack, BothColumns) {
  const UnpackCase& c = GetParam();
  // Mono, one sample, so the delivered value is exactly this sample's conversion.
  ParsedImage p(riff_image({{"fmt ", fmt_body(c.tag, 1, 8000, c.bits)}, {"data", c.sample}}));
  ASSERT_EQ(p.ok, 1);
  ASSERT_EQ(wave_reader_total_samples(&p.reader), 1u);
  EXPECT_EQ(p.read(1), std::vector<int16_t>{c.to_16});

  // Starts at a value no case expects, so a converter that wrote nothing would fail.
  float f = 12345.0f;
  // Calls the float converter straight from the reader, since wave_read_samples only delivers
  // 16-bit values.
  p.reader.unpack_to_float(c.sample.data(), &f, 1);
  if (std::isnan(c.to_float)) {
    EXPECT_TRUE(std::isnan(f));
  } else {
    // An exact float comparison: every expected value is the exact result of the scaling,
    // including the rounding noted for s32_max.
    EXPECT_EQ(f, c.to_float);
  }
}

INSTANTIATE_TEST_SUITE_P(Wave, Unpack, testing::ValuesIn(unpack_cases()),
                         [](const testing::TestParamInfo<UnpackCase>& info) { return std::string(info.param.name); });

// ---- wave_read_samples ----

TEST(ReadSamples, TrailingPartialSampleIsNotCounted) {
  struct Case {
    uint16_t bits;
    size_t data_bytes;
    uint32_t total;
  };
  // The total is the data bytes divided by the sample size, dropping the rest: 7/2 = 3, 10/3 = 3,
  // 7/4 = 1.
  const Case CASES[] = {{8, 5, 5}, {16, 7, 3}, {24, 10, 3}, {32, 7, 1}};
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.bits);
    ParsedImage p(wave_image(1, 8000, c.bits, Bytes(c.data_bytes, 0x40)));
    ASSERT_EQ(p.ok, 1);
    EXPECT_EQ(wave_reader_total_samples(&p.reader), c.total);
    EXPECT_EQ(p.read(100).size(), c.total);
    EXPECT_TRUE(p.read(100).empty());
  }
}

TEST(ReadSamples, DataLargerThanFileStopsAtEndOfFile) {
  // Five whole samples, then half of a sixth, then zeros up to the declared 100 bytes.
  Bytes data = le16_bytes({10, -20, 30, -40, 50});
  data.push_back(0x77);  // half a sample
  data.resize(100, 0);
  Bytes image = wave_image(1, 8000, 16, data);
  // Keeps only the first 11 data bytes, so the declared 50 samples meet the end of the input after
  // 5 and a half.
  image.resize(image.size() - 100 + 11);  // the file ends after 11 data bytes
  ParsedImage p(image);
  ASSERT_EQ(p.ok, 1);
  EXPECT_EQ(wave_reader_total_samples(&p.reader), 50u);
  EXPECT_EQ(p.read(100), (std::vector<int16_t>{10, -20, 30, -40, 50}));
  EXPECT_TRUE(p.read(100).empty());
}

TEST(ReadSamples, RemainderThenZero) {
  std::vector<int16_t> samples(10);
  // The size_t arithmetic wraps, and the cast gives -4000 up to 5000.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(1000 * i - 4000);
  ParsedImage p(wave16_image(2, 8000, samples));
  ASSERT_EQ(p.ok, 1);
  EXPECT_EQ(p.read(7), std::vector<int16_t>(samples.begin(), samples.begin() + 7));
  // A huge request cannot wrap the position: it gets exactly the remainder.
  int16_t rest[16] = {};
  // A position plus UINT32_MAX would pass 32 bits, yet the call returns exactly the 3 samples
  // left.
  ASSERT_EQ(wave_read_samples(&p.reader, rest, UINT32_MAX), 3u);
  EXPECT_EQ(std::vector<int16_t>(rest, rest + 3), std::vector<int16_t>(samples.begin() + 7, samples.end()));
  EXPECT_TRUE(p.read(7).empty());
}

TEST(ReadSamples, ShortReadEndsTheCall) {
  std::vector<int16_t> samples(300);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 101);
  ParsedImage p(wave16_image(1, 8000, samples));
  ASSERT_EQ(p.ok, 1);
  // 101-byte reads: the first gives 50 whole samples plus one byte of the 51st, and the call
  // returns after that one short read instead of reading again.
  p.source.max_read = 101;  // 50 whole samples and a stray byte per read
  EXPECT_EQ(p.read(300), std::vector<int16_t>(samples.begin(), samples.begin() + 50));
  p.source.max_read = SIZE_MAX;
  // The stray byte is lost, so the next call sees the stream one byte late;
  // it still gets at most the declared remainder.
  EXPECT_EQ(p.read(1000).size(), 250u - 1);
}

struct FormatCase {
  const char* name;
  uint16_t tag;
  uint16_t bits;
};

const FormatCase FORMATS[] = {
    {"u8", 1, 8}, {"s16", 1, 16}, {"s24", 1, 24}, {"s32", 1, 32}, {"f32", 3, 32},
};

class ReadInPieces : public testing::TestWithParam<FormatCase> {};

// Odd-sized requests cross every staging boundary (512/256/170/128 samples
// per load) and must give exactly the per-sample conversion of the data.
TEST_P(ReadInPieces, MatchesPerSampleConversion) {
  const FormatCase& f = GetParam();
  const uint32_t seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // 1531 is not a multiple of any per-load sample count, so the final load is partial for every
  // format.
  constexpr uint32_t COUNT = 1531;
  const uint32_t bytes_per_sample = f.bits / 8u;
  Bytes data(COUNT * bytes_per_sample);
  for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
  const Bytes image = riff_image({{"fmt ", fmt_body(f.tag, 1, 8000, f.bits)}, {"data", data}});

  ParsedImage whole(image);
  ASSERT_EQ(whole.ok, 1);
  std::vector<int16_t> expected(COUNT);
  for (uint32_t i = 0; i < COUNT; ++i) {
    // The expected values come one sample at a time through the reader's own converter, so only
    // batching and staging are tested here.
    whole.reader.unpack_to_16(data.data() + i * bytes_per_sample, &expected[i], 1);
  }
  // Asks for 5 more than exist, to check that the count stops at the data.
  EXPECT_EQ(whole.read(COUNT + 5), expected);

  ParsedImage pieces(image);
  ASSERT_EQ(pieces.ok, 1);
  const uint32_t SIZES[] = {1, 7, 333, 1000};
  std::vector<int16_t> got;
  // The i bound stops the loop even if reads stall; the ASSERT then reports the empty piece.
  for (size_t i = 0; got.size() < COUNT && i < COUNT; ++i) {
    const std::vector<int16_t> part = pieces.read(SIZES[i % 4]);
    ASSERT_FALSE(part.empty());
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(pieces.read(1).empty());
}

INSTANTIATE_TEST_SUITE_P(Wave, ReadInPieces, testing::ValuesIn(FORMATS),
                         [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// ---- Writer ----

Bytes canonical_header(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint32_t data_bytes) {
  Bytes b;
  put_id(&b, "RIFF");
  put_le32(&b, 36 + data_bytes + (data_bytes & 1));
  put_id(&b, "WAVE");
  put_id(&b, "fmt ");
  put_le32(&b, 16);
  put_le16(&b, tag);
  put_le16(&b, channels);
  put_le32(&b, rate);
  // The byte rate and block align use whole bytes per sample: 16-bit stereo at 48000 Hz gives
  // 192000 and 4.
  put_le32(&b, rate * channels * (bits / 8u));
  put_le16(&b, channels * (bits / 8u));
  put_le16(&b, bits);
  put_id(&b, "data");
  put_le32(&b, data_bytes);
  return b;
}

// With 0 declared and 0 written, the header is already right: finalize writes nothing more and
// never seeks.
TEST(WriteHeader, NoSamplesGivesExactly44Bytes) {
  MemorySink sink;
  WaveWriter writer;
  ASSERT_EQ(wave_write_header(&writer, sink_write, sink_seek, &sink, 2, 16, 0, 44100, 0), 1);
  ASSERT_EQ(wave_finalize(&writer), 1);
  EXPECT_EQ(sink.bytes, canonical_header(1, 2, 44100, 16, 0));
  EXPECT_EQ(le32_at(sink.bytes, 4), 36u);
  EXPECT_EQ(sink.seeks, 0);
}

// 2048 samples of 16 bits are 4096 data bytes, so RIFF 36 + 4096 = 4132. Declared 0 differs from
// 2048, so finalize seeks back and rewrites both sizes.
TEST(WriteHeader, OneStereoBlockRewritesSizes) {
  MemorySink sink;
  WaveWriter writer;
  ASSERT_EQ(wave_write_header(&writer, sink_write, sink_seek, &sink, 2, 16, 0, 48000, 0), 1);
  std::vector<int16_t> block(2048);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i * 37 - 30000);
  EXPECT_EQ(wave_write_samples(&writer, block.data(), 2048), 2048u);
  ASSERT_EQ(wave_finalize(&writer), 1);

  Bytes expected = canonical_header(1, 2, 48000, 16, 4096);
  const Bytes data = le16_bytes(block);
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(sink.bytes, expected);
  EXPECT_EQ(le32_at(sink.bytes, 4), 4132u);
  EXPECT_EQ(le32_at(sink.bytes, 28), 4u * 48000);
  EXPECT_EQ(le16_at(sink.bytes, 32), 4u);
  EXPECT_EQ(le32_at(sink.bytes, 40), 4096u);
}

// With 6 mono 16-bit samples declared, the header already holds RIFF 36 + 12 = 48 and data 12, and
// writing exactly 6 makes finalize skip the seek.
TEST(WriteHeader, DeclaredCountWrittenSkipsRewrite) {
  MemorySink sink;
  WaveWriter writer;
  ASSERT_EQ(wave_write_header(&writer, sink_write, sink_seek, &sink, 1, 16, 0, 8000, 6), 1);
  EXPECT_EQ(le32_at(sink.bytes, 4), 48u);
  EXPECT_EQ(le32_at(sink.bytes, 40), 12u);
  const std::vector<int16_t> samples = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(wave_write_samples(&writer, samples.data(), 6), 6u);
  sink.fail_seek = true;  // a seek would now fail the finalize
  EXPECT_EQ(wave_finalize(&writer), 1);
  EXPECT_EQ(sink.seeks, 0);
  // 44 header bytes plus 12 data bytes, with no pad since 12 is even.
  EXPECT_EQ(sink.bytes.size(), 56u);
}

TEST(WriteHeader, OddDataGetsPadByteOutsideDataSize) {
  struct Case {
    uint32_t bits;
    uint32_t count;
  };
  // Odd data sizes come from 8 bits with an odd count and from 24 bits with an odd count: 24 bits
  // × 3 gives 9 bytes plus 1 pad.
  const Case CASES[] = {{8, 3}, {8, 4}, {24, 1}, {24, 2}, {24, 3}, {16, 5}};
  for (const Case& c : CASES) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.count << " samples");
    MemorySink sink;
    WaveWriter writer;
    ASSERT_EQ(wave_write_header(&writer, sink_write, sink_seek, &sink, 1, c.bits, 0, 8000, 0), 1);
    const std::vector<int16_t> samples(c.count, 0x1234);
    EXPECT_EQ(wave_write_samples(&writer, samples.data(), c.count), c.count);
    ASSERT_EQ(wave_finalize(&writer), 1);
    const uint32_t d = c.count * (c.bits / 8);
    const uint32_t pad = d & 1;
    ASSERT_EQ(sink.bytes.size(), 44u + d + pad);
    EXPECT_EQ(le32_at(sink.bytes, 4), 36u + d + pad);
    EXPECT_EQ(le32_at(sink.bytes, 40), d);
    if (pad) {
      // The pad byte is zero, appended after the samples.
      EXPECT_EQ(sink.bytes.back(), 0);
    }
  }
}

TEST(WriteHeader, FormatChoice) {
  struct Case {
    uint32_t bits;
    uint32_t float_format;
    int accepted;
  };
  // Any non-zero float_format selects float, as 7 shows, but only at 32 bits; 12, 40, 4 and 0 bits
  // are refused in either format.
  const Case CASES[] = {
      {8, 0, 1},  {16, 0, 1}, {24, 0, 1}, {32, 0, 1}, {32, 1, 1},  {32, 7, 1}, {12, 0, 0},
      {16, 1, 0}, {8, 1, 0},  {24, 1, 0}, {64, 1, 0}, {40, 0, 0},  {4, 0, 0},  {0, 0, 0},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, float " << c.float_format);
    MemorySink sink;
    WaveWriter writer;
    ASSERT_EQ(wave_write_header(&writer, sink_write, sink_seek, &sink, 3, c.bits, c.float_format, 11025, 0),
              c.accepted);
    if (!c.accepted) continue;
    // Three channels give a block align of 3 × bits/8, which canonical_header computes the same
    // way.
    EXPECT_EQ(sink.bytes, canonical_header(c.float_format ? 3 : 1, 3, 11025, static_cast<uint16_t>(c.bits), 0));
  }
}

TEST(WriteHeader, EveryShortHeaderWriteFails) {
  // Each of the 13 header writes is made to fail in turn, keeping 0 bytes or 1 byte.
  for (int n = 1; n <= HEADER_WRITES; ++n) {
    SCOPED_TRACE(n);
    for (size_t keeps : {size_t{0}, size_t{1}}) {
      MemorySink sink;
      sink.fail_write = n;
      sink.fail_keeps = keeps;
      WaveWriter writer;
      EXPECT_EQ(wave_write_header(&writer, sink_write, sink_seek, &sink, 2, 16, 0, 44100, 0), 0);
      // The header stops at its first short write: no later field is attempted.
      EXPECT_EQ(sink.writes, n);  // nothing written after the failing field
    }
  }
}

TEST(WriteSamples, ShortWriteReturnsWholeSamplesWritten) {
  struct Case {
    uint32_t bits;
    uint32_t count;
    int fail_write;  // 1 = the first sample write
    size_t keeps;
    uint32_t written;
  };
  // 16-bit samples go out in one write (their bytes are the file's on this
  // host); 24-bit ones through the staging buffer, 170 samples per load.
  const Case CASES[] = {{16, 10, 1, 5, 2},  {16, 10, 1, 0, 0},    {16, 600, 1, 1001, 500},
                        {24, 10, 1, 7, 2},  {24, 600, 2, 0, 170}, {24, 600, 3, 175, 340 + 58}};
  // 16-bit stores 5 of 20 bytes, 2 whole samples, and 1001 bytes hold 500. 24-bit takes 170
  // samples per load: 10 samples go in one 30-byte write, of which 7 bytes hold 2. With write 2
  // failing only the first load, 170, counts; with write 3 keeping 175 bytes, 340 + 175/3 = 398.
  for (const Case& c : CASES) {
    // The single-write expectations hold only where int16_t memory is already little-endian.
    if (c.bits == 16 && std::endian::native != std::endian::little) continue;
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.count << " samples, write " << c.fail_write);
    MemorySink sink;
    WaveWriter writer;
    ASSERT_EQ(wave_write_header(&writer, sink_write, sink_seek, &sink, 2, c.bits, 0, 44100, 0), 1);
    sink.fail_write = HEADER_WRITES + c.fail_write;
    sink.fail_keeps = c.keeps;
    const std::vector<int16_t> samples(c.count, -5);
    EXPECT_EQ(wave_write_samples(&writer, samples.data(), c.count), c.written);
    EXPECT_EQ(sink.writes, HEADER_WRITES + c.fail_write);  // stopped at the short write
    // Later calls try again.
    EXPECT_EQ(wave_write_samples(&writer, samples.data(), 4), 4u);
    // Only whole samples the sink accepted are counted, and the later 4 add to them.
    EXPECT_EQ(writer.samples_written, c.written + 4);
    ASSERT_EQ(wave_finalize(&writer), 1);
    // The rewritten data size follows samples_written, not the samples asked for.
    EXPECT_EQ(le32_at(sink.bytes, 40), c.bits / 8 * (c.written + 4));
  }
}

TEST(Finalize, FailsOnFailingSeekOrWrite) {
  struct Case {
    const char* name;
    uint32_t bits;
    uint32_t declared;
    uint32_t count;
    bool fail_seek;
    int fail_write;  // counted from the first write after the samples
    int result;
  };
  // Finalize writes the pad byte first, then seeks and rewrites the RIFF and data sizes. So for
  // 8-bit × 3, write 1 after the samples is the pad and write 3 is the data size; for 16-bit with
  // no pad, writes 1 and 2 are the two sizes. Any failure returns 0.
  const Case CASES[] = {
      {"seek fails", 16, 0, 4, true, 0, 0},
      {"riff size write fails", 16, 0, 4, false, 1, 0},
      {"data size write fails", 16, 0, 4, false, 2, 0},
      {"pad byte fails", 8, 3, 3, false, 1, 0},
      {"pad byte before rewrite fails", 8, 0, 3, false, 1, 0},
      {"size write after pad fails", 8, 0, 3, false, 3, 0},
      {"no rewrite needs no seek", 16, 4, 4, true, 0, 1},
      {"rewrite with pad", 24, 0, 1, false, 0, 1},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    MemorySink sink;
    WaveWriter writer;
    ASSERT_EQ(wave_write_header(&writer, sink_write, sink_seek, &sink, 1, c.bits, 0, 8000, c.declared), 1);
    const std::vector<int16_t> samples(c.count, 0x0102);
    ASSERT_EQ(wave_write_samples(&writer, samples.data(), c.count), c.count);
    sink.fail_seek = c.fail_seek;
    // Counted from the writes already made, so 1 is the first write finalize makes.
    if (c.fail_write) sink.fail_write = sink.writes + c.fail_write;
    EXPECT_EQ(wave_finalize(&writer), c.result);
    if (c.result) {
      const uint32_t d = c.count * (c.bits / 8);
      EXPECT_EQ(le32_at(sink.bytes, 4), 36 + d + (d & 1));
      EXPECT_EQ(le32_at(sink.bytes, 40), d);
    }
  }
}

// ---- Writing converters ----

struct PackCase {
  const char* name;
  uint32_t bits;
  uint32_t float_format;
  int16_t s;      // for the 16-bit column
  float x;        // for the float column
  Bytes from_16;
  Bytes from_float;
};

std::vector<PackCase> pack_cases() {
  // From 16 bits: 8-bit keeps the high byte plus 0x80 (-1 floors to 0x7F, 256 gives 0x81); 24 and
  // 32 bits shift left by 8 and 16. From float: scaled, truncated and clamped (0.5 gives 0xC0 at 8
  // bits, -0.7 gives 0xA667); NaN gives zero; infinities clamp. Float output is s/32768 from 16
  // bits, while a float input passes unclamped: -2.0 stays -2.0.
  return {
      {"u8_zero", 8, 0, 0, 0.0f, {0x80}, {0x80}},
      {"u8_min", 8, 0, -32768, -1.0f, {0x00}, {0x00}},
      {"u8_max", 8, 0, 32767, 1.0f, {0xFF}, {0xFF}},
      {"u8_minus1_floors", 8, 0, -1, -0.00001f, {0x7F}, {0x80}},
      {"u8_256_half", 8, 0, 256, 0.5f, {0x81}, {0xC0}},
      {"u8_big", 8, 0, 255, 2.0f, {0x80}, {0xFF}},
      {"u8_nan", 8, 0, -256, NAN_F, {0x7F}, {0x80}},
      {"s16_minus2", 16, 0, -2, -1.0e9f, {0xFE, 0xFF}, {0x00, 0x80}},
      {"s16_max", 16, 0, 32767, 1.0f, {0xFF, 0x7F}, {0xFF, 0x7F}},
      {"s16_min", 16, 0, -32768, -1.0f, {0x00, 0x80}, {0x00, 0x80}},
      {"s16_half", 16, 0, 16384, 0.5f, {0x00, 0x40}, {0x00, 0x40}},
      {"s16_trunc", 16, 0, -22937, -0.7f, {0x67, 0xA6}, {0x67, 0xA6}},
      {"s16_inf", 16, 0, 1, INF_F, {0x01, 0x00}, {0xFF, 0x7F}},
      {"s16_nan", 16, 0, 0, NAN_F, {0x00, 0x00}, {0x00, 0x00}},
      {"s24_minus2", 24, 0, -2, std::ldexp(-1.0f, -23), {0x00, 0xFE, 0xFF}, {0xFF, 0xFF, 0xFF}},
      {"s24_1234", 24, 0, 0x1234, 0.5f, {0x00, 0x34, 0x12}, {0x00, 0x00, 0x40}},
      {"s24_max", 24, 0, 32767, 1.0f, {0x00, 0xFF, 0x7F}, {0xFF, 0xFF, 0x7F}},
      {"s24_min", 24, 0, -32768, -1.0f, {0x00, 0x00, 0x80}, {0x00, 0x00, 0x80}},
      {"s24_huge", 24, 0, 0, 1.0e9f, {0x00, 0x00, 0x00}, {0xFF, 0xFF, 0x7F}},
      {"s24_minus_inf", 24, 0, 0, -INF_F, {0x00, 0x00, 0x00}, {0x00, 0x00, 0x80}},
      {"s32_minus2", 32, 0, -2, 0.5f, {0x00, 0x00, 0xFE, 0xFF}, {0x00, 0x00, 0x00, 0x40}},
      {"s32_max", 32, 0, 32767, 1.0f, {0x00, 0x00, 0xFF, 0x7F}, {0xFF, 0xFF, 0xFF, 0x7F}},
      {"s32_min", 32, 0, -32768, -1.0f, {0x00, 0x00, 0x00, 0x80}, {0x00, 0x00, 0x00, 0x80}},
      {"s32_huge", 32, 0, 1, 1.0e30f, {0x00, 0x00, 0x01, 0x00}, {0xFF, 0xFF, 0xFF, 0x7F}},
      {"s32_minus_huge", 32, 0, -1, -1.0e30f, {0x00, 0x00, 0xFF, 0xFF}, {0x00, 0x00, 0x00, 0x80}},
      {"s32_nan", 32, 0, 0, NAN_F, {0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}},
      {"f32_half", 32, 1, 16384, 0.5f, float_bytes(0.5f), float_bytes(0.5f)},
      {"f32_min", 32, 1, -32768, -2.0f, float_bytes(-1.0f), float_bytes(-2.0f)},
      {"f32_one_lsb", 32, 1, 1, 0.25f, float_bytes(std::ldexp(1.0f, -15)), float_bytes(0.25f)},
  };
}

class Pack : public testing::TestWithParam<PackCase> {};

TEST_P(Pack, BothColumns) {
  const PackCase& c = GetParam();
  MemorySink sink;
  WaveWriter writer;
  ASSERT_EQ(wave_write_header(&writer, sink_write, sink_seek, &sink, 1, c.bits, c.float_format, 8000, 0), 1);
  // One byte beyond the sample, preset to 0xEE, catches a packer writing more than one sample's
  // bytes.
  Bytes out(c.from_16.size() + 1, 0xEE);  // one guard byte
  writer.pack_from_16(&c.s, out.data(), 1);
  EXPECT_EQ(Bytes(out.begin(), out.end() - 1), c.from_16);
  EXPECT_EQ(out.back(), 0xEE);
  std::fill(out.begin(), out.end(), 0xEE);
  writer.pack_from_float(&c.x, out.data(), 1);
  EXPECT_EQ(Bytes(out.begin(), out.end() - 1), c.from_float);
  EXPECT_EQ(out.back(), 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Wave, Pack, testing::ValuesIn(pack_cases()),
                         [](const testing::TestParamInfo<PackCase>& info) { return std::string(info.param.name); });

class WrittenImage : public testing::TestWithParam<FormatCase> {};

// What the writer produces, the reader takes back: 16-bit samples survive
// every format except 8 bits, which keeps the high byte.
TEST_P(WrittenImage, ParsesBack) {
  const FormatCase& f = GetParam();
  const std::vector<int16_t> samples = {-32768, -257, -2, -1, 0, 1, 255, 256, 32767};
  MemorySink sink;
  WaveWriter writer;
  // Float is chosen for the f32 row, the only one with tag 3.
  ASSERT_EQ(wave_write_header(&writer, sink_write, sink_seek, &sink, 3, f.bits, f.tag == 3, 22050, 0), 1);
  ASSERT_EQ(wave_write_samples(&writer, samples.data(), 9), 9u);
  ASSERT_EQ(wave_finalize(&writer), 1);

  ParsedImage p(sink.bytes);
  ASSERT_EQ(p.ok, 1);
  // The writer's choice of format tag is visible after the read.
  EXPECT_EQ(p.reader.format_tag, f.tag);
  EXPECT_EQ(wave_reader_channels(&p.reader), 3u);
  EXPECT_EQ(wave_reader_sample_rate(&p.reader), 22050u);
  EXPECT_EQ(wave_reader_bits_per_sample(&p.reader), f.bits);
  EXPECT_EQ(wave_reader_total_samples(&p.reader), 9u);
  std::vector<int16_t> expected = samples;
  if (f.bits == 8) {
    for (int16_t& s : expected) s = static_cast<int16_t>((s >> 8) * 256);
  }
  EXPECT_EQ(p.read(20), expected);
}

INSTANTIATE_TEST_SUITE_P(Wave, WrittenImage, testing::ValuesIn(FORMATS),
                         [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// ---- Files ----

class WaveFiles : public testing::Test {
 protected:
  // A fresh directory per test, removed afterwards with everything written in it.
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// Failures come back as statuses whose text is the programs' console line;
// the library itself prints nothing.
TEST_F(WaveFiles, OpenFailuresGiveTheirStatus) {
  write_file(path("garbage.wav"), Bytes(100, 0x5A));
  write_file(path("empty.wav"), Bytes());
  struct Case {
    std::string path;
    bool for_writing;
    WaveStatus status;
    std::string text;
  };
  // The directory itself opens but cannot be read, and gives CannotOpen, not NotWave. An empty
  // file opens and then fails the parse. Each status maps to a fixed console text.
  const Case CASES[] = {
      {path("missing.wav"), false, WaveStatus::CannotOpen, "Error opening file handle"},
      {dir_ + "/no/such/dir.wav", false, WaveStatus::CannotOpen, "Error opening file handle"},
      {path("garbage.wav"), false, WaveStatus::NotWave, "Error parsing input file"},
      {path("empty.wav"), false, WaveStatus::NotWave, "Error parsing input file"},
      {dir_, false, WaveStatus::CannotOpen, "Error opening file handle"},  // opens, but cannot be read
      {dir_ + "/no/such/out.wav", true, WaveStatus::CannotCreate, "Error creating output file handle."},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.path);
    WaveStatus status = WaveStatus::Ok;
    // Captures standard output to prove that no failure prints anything.
    testing::internal::CaptureStdout();
    WaveFile* file = c.for_writing ? wave_open_write(c.path.c_str(), 2, 44100, &status)
                                   : wave_open_read(c.path.c_str(), &status);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(wave_status_text(status), c.text);
  }
}

TEST_F(WaveFiles, WrittenFileReadsBack) {
  const std::string out = path("out.wav");
  constexpr uint32_t CHANNELS = 3;
  // 2102 samples: 700 whole frames of 3 and two samples left over; frames then reads 700.
  constexpr uint32_t COUNT = 3 * 700 + 2;  // not whole frames
  std::vector<int16_t> samples(COUNT);
  for (uint32_t i = 0; i < COUNT; ++i) samples[i] = static_cast<int16_t>(i * 977u);

  testing::internal::CaptureStdout();
  WaveStatus status = WaveStatus::NotWave;
  WaveFile* writer = wave_open_write(out.c_str(), CHANNELS, 22050, &status);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(status, WaveStatus::Ok);
  EXPECT_EQ(writer->is_writer, 1);
  // Two calls of 1000 and 1102 samples: sizes written across calls must add up.
  EXPECT_EQ(wave_write_samples(&writer->writer, samples.data(), 1000), 1000u);
  EXPECT_EQ(wave_write_samples(&writer->writer, samples.data() + 1000, COUNT - 1000), COUNT - 1000);
  EXPECT_EQ(wave_close(writer), WaveStatus::Ok);

  const Bytes bytes = read_file(out);
  // 4204 data bytes is even, so no pad byte follows.
  ASSERT_EQ(bytes.size(), 44u + 2 * COUNT);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 44), canonical_header(1, CHANNELS, 22050, 16, 2 * COUNT));

  status = WaveStatus::NotWave;
  WaveFile* reader = wave_open_read(out.c_str(), &status);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(status, WaveStatus::Ok);
  EXPECT_EQ(reader->is_writer, 0);
  EXPECT_EQ(reader->channels, CHANNELS);
  EXPECT_EQ(reader->sample_rate, 22050u);
  EXPECT_EQ(reader->bits_per_sample, 16u);
  EXPECT_EQ(reader->total_samples, COUNT);
  EXPECT_EQ(reader->frames, 700u);
  std::vector<int16_t> back(COUNT + 10);
  EXPECT_EQ(wave_read_samples(&reader->reader, back.data(), COUNT + 10), COUNT);
  back.resize(COUNT);
  EXPECT_EQ(back, samples);
  EXPECT_EQ(wave_close(reader), WaveStatus::Ok);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// On a full device the buffered bytes cannot be stored.
TEST_F(WaveFiles, CloseOnFullDeviceFails) {
  // Writing to /dev/full fails once bytes reach the device, so the open succeeds but close reports
  // the loss.
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (uint32_t count : {0u, 100u}) {
    SCOPED_TRACE(count);
    testing::internal::CaptureStdout();
    WaveStatus status = WaveStatus::NotWave;
    WaveFile* file = wave_open_write("/dev/full", 2, 44100, &status);
    ASSERT_NE(file, nullptr);
    const std::vector<int16_t> samples(count, 7);
    // The return value is ignored; only the close status matters here.
    wave_write_samples(&file->writer, samples.data(), count);
    // Either the size rewrite or, with nothing to rewrite, the final flush
    // fails; both give the one status.
    EXPECT_EQ(wave_close(file), WaveStatus::FinalizeFailed);
    EXPECT_EQ(wave_status_text(WaveStatus::FinalizeFailed), std::string("Error finalizing output file"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}


// ---- Streams, pipes, and the files sox and ffmpeg write ----

bool have_tool(const char* name) {
  // The shell's command -v exits 0 only when the tool is found; output is discarded.
  const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Reads everything a reader delivers, in blocks as the encoder asks.
std::vector<int16_t> read_all(WaveReader* reader) {
  std::vector<int16_t> out;
  // 2048-sample blocks, read until a call returns 0.
  std::vector<int16_t> block(2 * 1024);
  for (uint32_t n; (n = wave_read_samples(reader, block.data(), static_cast<uint32_t>(block.size()))) > 0;) {
    out.insert(out.end(), block.begin(), block.begin() + n);
  }
  return out;
}

// Full-scale material that no conversion can round: a wrapped ramp per
// channel, touching -32768 and 32767.
std::vector<int16_t> test_samples(uint32_t channels, uint32_t frames) {
  std::vector<int16_t> s(size_t{channels} * frames);
  // Wraps modulo 65536, starting at 32768, which reads as -32768. An odd step of 2741 visits the
  // whole range, so both extremes occur and a conversion that rounds would change a value.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(static_cast<uint16_t>(i * 2741u + 32768u));
  return s;
}

// The file that sox or ffmpeg makes from a plain 16-bit source; every one of
// them is WAVE_FORMAT_EXTENSIBLE (sox writes float as a plain tag 3 file,
// read as before).
struct ToolCase {
  const char* name;
  const char* tool;
  uint32_t channels;
  const char* args;  // sox: output format options; ffmpeg: the codec
};

// Six-channel cases test more channels than stereo.
const ToolCase TOOL_CASES[] = {
    {"sox_24bit", "sox", 2, "-b 24"},
    {"sox_32bit", "sox", 2, "-b 32"},
    {"sox_24bit_6ch", "sox", 6, "-b 24"},
    {"sox_16bit_6ch", "sox", 6, "-b 16"},
    {"ffmpeg_24bit", "ffmpeg", 2, "pcm_s24le"},
    {"ffmpeg_float", "ffmpeg", 2, "pcm_f32le"},
    {"ffmpeg_16bit_6ch", "ffmpeg", 6, "pcm_s16le"},
    {"ffmpeg_24bit_6ch", "ffmpeg", 6, "pcm_s24le"},
};

class ToolFiles : public testing::TestWithParam<ToolCase> {
 protected:
  void SetUp() override {
    // A missing tool skips the test and leaves dir_ empty, so TearDown has nothing to remove.
    if (!have_tool(GetParam().tool)) GTEST_SKIP() << GetParam().tool << " is not installed";
    dir_ = make_temp_dir();
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

// The same samples as the plain source, from the file and, for ffmpeg,
// from its output through a pipe (sizes written as unknown); refused
// without the option, with the reason a program turns into a hint.
TEST_P(ToolFiles, ReadAsThePlainSource) {
  const ToolCase& c = GetParam();
  constexpr uint32_t FRAMES = 3000;
  const std::vector<int16_t> source = test_samples(c.channels, FRAMES);
  const std::string plain = dir_ + "/plain.wav";
  const std::string converted = dir_ + "/converted.wav";
  write_file(plain, wave16_image(static_cast<uint16_t>(c.channels), 44100, source));
  const bool sox = std::string(c.tool) == "sox";
  const std::string convert =
      sox ? "sox " + plain + " " + c.args + " " + converted
          : "ffmpeg -v error -y -i " + plain + " -c:a " + c.args + " " + converted;
  // Plain paths go straight into a shell command; the temp directory's name has no spaces to
  // quote.
  ASSERT_EQ(std::system(convert.c_str()), 0) << convert;
  // Offset 20 holds the format tag of the fmt chunk in the canonical layout, 12 + 8.
  ASSERT_EQ(le16_at(read_file(converted), 20), 0xFFFEu) << "not WAVE_FORMAT_EXTENSIBLE";

  WaveReadOptions options;
  WaveStatus status = WaveStatus::Ok;
  WaveRefusal why;
  // With default options the same file is refused as ExtensibleNotEnabled, the reason a program
  // turns into a hint.
  EXPECT_EQ(wave_open_read(converted.c_str(), options, &status, &why), nullptr);
  EXPECT_EQ(status, WaveStatus::NotWave);
  EXPECT_EQ(why.reason, WaveReason::ExtensibleNotEnabled) << why.text;

  options.extensible = true;
  WaveFile* file = wave_open_read(converted.c_str(), options, &status, &why);
  ASSERT_NE(file, nullptr) << why.text;
  EXPECT_EQ(file->channels, c.channels);
  EXPECT_EQ(file->frames, FRAMES);
  // EXPECT_TRUE with == keeps a failure from printing thousands of samples.
  EXPECT_TRUE(read_all(&file->reader) == source);
  EXPECT_EQ(wave_close(file), WaveStatus::Ok);
  if (sox) return;

  // "-f wav -" sends the WAVE to standard output, a pipe, where ffmpeg writes both sizes as
  // unknown.
  const std::string pipe_command = "ffmpeg -v error -i " + plain + " -c:a " + c.args + " -f wav -";
  options.sizes_may_be_unknown = true;
  FILE* pipe = popen(pipe_command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  file = wave_open_read_stream(pipe, options, &status, &why);
  ASSERT_NE(file, nullptr) << why.text;
  // The size written as unknown is read as "until the end of the input".
  EXPECT_EQ(file->length_known, 0);
  EXPECT_TRUE(read_all(&file->reader) == source);
  // The real count, although the header declared no usable length.
  EXPECT_EQ(wave_reader_samples_read(&file->reader), source.size());
  EXPECT_EQ(wave_close(file), WaveStatus::Ok);
  // pclose succeeds only on a stream that is still open, and returns ffmpeg's exit status, 0 when
  // it wrote everything.
  EXPECT_EQ(pclose(pipe), 0);  // the stream was left open for its owner

  // Without the option the unknown size is refused, as before.
  options.sizes_may_be_unknown = false;
  // ffmpeg's error output goes to /dev/null here; only the refusal is checked, not pclose's
  // status.
  pipe = popen((pipe_command + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(wave_open_read_stream(pipe, options, &status, &why), nullptr);
  EXPECT_EQ(why.reason, WaveReason::UnknownSize) << why.text;
  pclose(pipe);
}

INSTANTIATE_TEST_SUITE_P(Wave, ToolFiles, testing::ValuesIn(TOOL_CASES),
                         [](const testing::TestParamInfo<ToolCase>& info) { return std::string(info.param.name); });

// Standard output: a regular file at its start gets the exact header of
// wave_open_write; a pipe or a file in append mode gets the streaming
// header, never rewritten.
TEST_F(WaveFiles, WriteStreamHeaderFollowsTheOutput) {
  const std::vector<int16_t> samples = test_samples(2, 700);
  const Bytes prefix = {'x', 'y', 'z'};
  struct Case {
    const char* name;
    const char* mode;
    bool append_to_prefix;
    bool unknown;
  };
  // An append-mode stream is a regular file, yet it gets the streaming header, as the header's
  // rule requires a writable stream at offset 0 without append.
  const Case CASES[] = {
      {"regular", "wb", false, false},
      {"append", "ab", true, true},
  };
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const std::string out = path(c.name);
    if (c.append_to_prefix) write_file(out, prefix);
    FILE* stream = std::fopen(out.c_str(), c.mode);
    ASSERT_NE(stream, nullptr);
    WaveStatus status = WaveStatus::NotWave;
    WaveFile* file = wave_open_write_stream(stream, 2, 44100, &status);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(status, WaveStatus::Ok);
    EXPECT_EQ(file->writer.length_unknown, c.unknown ? 1 : 0);
    EXPECT_EQ(wave_write_samples(&file->writer, samples.data(), 1400), 1400u);
    EXPECT_EQ(wave_close(file), WaveStatus::Ok);
    // fclose returns 0 only on a stream still open: wave_close flushed it and left it to its
    // owner.
    EXPECT_EQ(std::fclose(stream), 0);  // still open: wave_close only flushed it

    Bytes expected = c.append_to_prefix ? prefix : Bytes();
    const uint32_t size = c.unknown ? WAVE_UNKNOWN_SIZE : 2 * 1400;
    Bytes header = canonical_header(1, 2, 44100, 16, size);
    if (c.unknown) {
      // canonical_header computes 36 + 0xFFFFFFFF + 1, which wraps to 36, so the RIFF field is set
      // to 0xFFFFFFFF by hand.
      for (int i = 0; i < 4; ++i) header[4 + i] = 0xFF;
    }
    expected.insert(expected.end(), header.begin(), header.end());
    const Bytes data = le16_bytes(samples);
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(read_file(out), expected);
  }
}

// The streaming header as sox and ffmpeg read it from a pipe: every
// sample, to the end.
TEST_F(WaveFiles, WriteStreamThroughPipesIntoSoxAndFfmpeg) {
  const std::vector<int16_t> samples = test_samples(3, 5000);
  const std::string raw = path("out.raw");
  // Each tool reads the WAVE from its standard input and writes raw 16-bit samples to one file,
  // rewritten by each command.
  const std::string commands[] = {
      "sox -q -t wav - -t raw " + raw,
      "ffmpeg -v error -y -f wav -i - -f s16le " + raw,
  };
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const std::string tool = command.substr(0, command.find(' '));
    // A missing tool skips the rest of the test, including any command after it.
    if (!have_tool(tool.c_str())) GTEST_SKIP() << tool << " is not installed";
    // The tool's messages go to a log file; only its size is shown when pclose fails.
    FILE* pipe = popen((command + " 2>" + path("log")).c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    WaveStatus status = WaveStatus::NotWave;
    WaveFile* file = wave_open_write_stream(pipe, 3, 32000, &status);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->writer.length_unknown, 1);
    EXPECT_EQ(wave_write_samples(&file->writer, samples.data(), 15000), 15000u);
    EXPECT_EQ(wave_close(file), WaveStatus::Ok);
    EXPECT_EQ(pclose(pipe), 0) << read_file(path("log")).size() << " bytes of messages";
    // The raw output must equal every written sample byte for byte, to the last frame.
    EXPECT_TRUE(read_file(raw) == le16_bytes(samples));
  }
}

// The streaming header's writer never seeks, and pads odd data as usual.
TEST(WriteHeader, UnknownLengthNeverSeeks) {
  MemorySink sink;
  WaveWriter writer;
  // 8-bit mono with 3 samples, so the data is odd and needs a pad byte.
  ASSERT_EQ(wave_write_header_unknown_length(&writer, sink_write, &sink, 1, 8, 0, 8000), 1);
  const std::vector<int16_t> samples = {0, 256, -256};
  EXPECT_EQ(wave_write_samples(&writer, samples.data(), 3), 3u);
  EXPECT_EQ(wave_finalize(&writer), 1);
  EXPECT_EQ(sink.seeks, 0);
  ASSERT_EQ(sink.bytes.size(), 44u + 3 + 1);
  EXPECT_EQ(le32_at(sink.bytes, 4), WAVE_UNKNOWN_SIZE);
  EXPECT_EQ(le32_at(sink.bytes, 40), WAVE_UNKNOWN_SIZE);
  // 0 → 0x80, 256 → 0x81, -256 → 0x7F, then the zero pad byte.
  EXPECT_EQ(Bytes(sink.bytes.begin() + 44, sink.bytes.end()), (Bytes{0x80, 0x81, 0x7F, 0x00}));
}

// Data past 4 GiB: the sizes cannot be stored, so both fields say
// "unknown" (readers then take the data to the end of the file); up to the
// last RIFF size that fits they are exact. The running count passes 2^32.
TEST(WriteHeader, SizesPastFourGiBBecomeUnknown) {
  // Keeps the header bytes (and whatever a seek rewrites), counts the rest.
  struct HeaderSink {
    // Only the first 44 bytes are kept; pos keeps counting past them in 64 bits, so gigabytes of
    // samples cost no memory.
    uint8_t header[44] = {};
    uint64_t pos = 0;
    static size_t write(void* context, const uint8_t* src, size_t count) {
      auto* s = static_cast<HeaderSink*>(context);
      for (size_t i = 0; i < count && s->pos + i < sizeof s->header; ++i) s->header[s->pos + i] = src[i];
      s->pos += count;
      return count;
    }
    // Always succeeds, so every case reaches the rewrite.
    static int seek(void* context, uint32_t offset) {
      static_cast<HeaderSink*>(context)->pos = offset;
      return 1;
    }
  };
  struct Case {
    uint64_t samples;  // 16-bit samples written
    uint32_t riff_field, data_field;
  };
  // 0x7FFFFFED samples are 0xFFFFFFDA bytes, and 36 more make 0xFFFFFFFE, even and fitting. One
  // sample more gives 0xFFFFFFDC + 36 = 0x100000000, which no longer fits, so both fields become
  // unknown.
  const Case CASES[] = {
      {0x7FFFFFEDull, 0xFFFFFFFE, 0xFFFFFFDA},  // the largest RIFF size that fits
      {0x7FFFFFEEull, WAVE_UNKNOWN_SIZE, WAVE_UNKNOWN_SIZE},
      {(1ull << 32) + 6, WAVE_UNKNOWN_SIZE, WAVE_UNKNOWN_SIZE},  // past a 32-bit sample count
  };
  // One buffer of 2^24 zero samples reused for every write; counts larger than that take several
  // calls.
  const std::vector<int16_t> zeros(1 << 24, 0);
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.samples);
    HeaderSink sink;
    WaveWriter writer;
    ASSERT_EQ(wave_write_header(&writer, HeaderSink::write, HeaderSink::seek, &sink, 2, 16, 0, 44100, 0), 1);
    for (uint64_t left = c.samples; left > 0;) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(left, zeros.size()));
      // Each call asks for at most the buffer size, so count stays within uint32_t while the total
      // passes 2^32.
      ASSERT_EQ(wave_write_samples(&writer, zeros.data(), n), n);
      left -= n;
    }
    // A 64-bit running count: (1 << 32) + 6 does not wrap.
    EXPECT_EQ(writer.samples_written, c.samples);
    ASSERT_EQ(wave_finalize(&writer), 1);
    const Bytes header(sink.header, sink.header + 44);
    EXPECT_EQ(le32_at(header, 4), c.riff_field);
    EXPECT_EQ(le32_at(header, 40), c.data_field);
  }
}

// RF64 in place of the canonical header: the same fmt fields, the 64-bit
// sizes in ds64, the data 36 bytes on and unchanged; sox reads it back.
TEST_F(WaveFiles, RewriteAsRf64) {
  const std::string out = path("rf64.wav");
  const std::vector<int16_t> samples = test_samples(3, 700);
  WaveStatus status = WaveStatus::NotWave;
  WaveFile* file = wave_open_write(out.c_str(), 3, 32000, &status);
  ASSERT_NE(file, nullptr);
  // 3 channels × 700 frames = 2100 samples, 4200 data bytes, matching the size passed to the
  // rewrite.
  ASSERT_EQ(wave_write_samples(&file->writer, samples.data(), 2100), 2100u);
  ASSERT_EQ(wave_close(file), WaveStatus::Ok);
  const Bytes canonical = read_file(out);

  // open without O_TRUNC, and fdopen does not truncate even in "w" mode, so the canonical file is
  // intact for the rewrite.
  FILE* stream = fdopen(open(out.c_str(), O_WRONLY), "wb");  // write-only, as outputs are opened
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(wave_rewrite_as_rf64(stream, 4200), 1);
  EXPECT_EQ(std::fclose(stream), 0);
  const Bytes rf64 = read_file(out);
  // The header grows from 44 to 80 bytes, and everything else moves on by those 36.
  ASSERT_EQ(rf64.size(), canonical.size() + 36);
  // Joins two little-endian 32-bit halves, low word first.
  auto le64_at = [&](size_t at) { return le32_at(rf64, at) | uint64_t{le32_at(rf64, at + 4)} << 32; };
  EXPECT_EQ(std::string(rf64.begin(), rf64.begin() + 4), "RF64");
  EXPECT_EQ(le32_at(rf64, 4), WAVE_UNKNOWN_SIZE);
  EXPECT_EQ(std::string(rf64.begin() + 8, rf64.begin() + 16), "WAVEds64");
  EXPECT_EQ(le32_at(rf64, 16), 28u);
  // RIFF size 72 + 4200: 80 header bytes plus 4200 data bytes, less the 8 bytes of "RF64" and the
  // size field.
  EXPECT_EQ(le64_at(20), 72u + 4200u);  // RIFF size
  EXPECT_EQ(le64_at(28), 4200u);        // data size
  EXPECT_EQ(le64_at(36), 700u);         // frames
  // The 32-bit field after the three 64-bit sizes ends the 28-byte ds64 body: 24 + 4.
  EXPECT_EQ(le32_at(rf64, 44), 0u);
  // The 24-byte fmt chunk is copied unchanged from offset 12 of the canonical file.
  EXPECT_TRUE(std::equal(rf64.begin() + 48, rf64.begin() + 72, canonical.begin() + 12));  // fmt chunk
  EXPECT_EQ(std::string(rf64.begin() + 72, rf64.begin() + 76), "data");
  EXPECT_EQ(le32_at(rf64, 76), WAVE_UNKNOWN_SIZE);
  EXPECT_TRUE(std::equal(rf64.begin() + 80, rf64.end(), canonical.begin() + 44));
  if (have_tool("soxi")) {
    // soxi -s prints the length in samples per channel, so a file of 700 frames reads 700.
    FILE* soxi = popen(("soxi -s " + out).c_str(), "r");
    ASSERT_NE(soxi, nullptr);
    char line[32] = {};
    ASSERT_NE(std::fgets(line, sizeof line, soxi), nullptr);
    pclose(soxi);
    EXPECT_EQ(std::string(line), "700\n");
  }
}

// A file that cannot be opened names the system's reason.
TEST_F(WaveFiles, CannotOpenSaysWhy) {
  WaveStatus status = WaveStatus::Ok;
  WaveRefusal why;
  EXPECT_EQ(wave_open_read(path("missing.wav").c_str(), WaveReadOptions{}, &status, &why), nullptr);
  EXPECT_EQ(status, WaveStatus::CannotOpen);
  EXPECT_EQ(why.reason, WaveReason::CannotOpen);
  // The text joins a fixed prefix and the system's message for the error, here a missing file.
  EXPECT_EQ(std::string(why.text), std::string("cannot open: ") + std::strerror(ENOENT));
}

}  // namespace
