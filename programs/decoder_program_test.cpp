// Tests of the zolvandec program as a user runs it: header checks, console
// text, exit status, output naming, the block loop's end-of-file logic and
// the decoded samples of hand-built streams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/code_tables.h"
#include "common/stream_format.h"
#include "encoder/bit_writer.h"
#include "tests/test_support.h"

namespace {

const std::string DECODER = ZOLVAN_DECODER_PATH;
const std::string BANNER = "Zolvan (SV1) decoder by Merrow\n";
const std::string DASHES = "--------------------------------------\n";

std::string description(uint32_t rate, uint32_t samples, uint32_t channels) {
  return "Sample Rate : " + std::to_string(rate) + "\nSamples     : " + std::to_string(samples) +
         "\nChannels    : " + std::to_string(channels) + "\n";
}

Bytes stream_header(uint8_t channels, uint32_t rate, uint32_t samples, uint8_t version = 0) {
  Bytes b = {'Z', 'V', '1', version, channels};
  put_le32(&b, rate);
  put_le32(&b, samples);
  return b;
}

// Side information of one channel: first scalefactor, 24 differences of 0,
// first codebook number, then the codebook differences given (24 values).
void write_channel_side(BitWriter* w, int first_scalefactor, int first_codebook,
                        const std::vector<int>& codebook_diffs) {
  write_bits(w, 8, first_scalefactor + SCALEFACTOR_OFFSET);
  for (int b = 1; b < BAND_COUNT; ++b) write_code(w, SCF_DIFF_CODE, SCF_DIFF_OFFSET);
  write_bits(w, 4, first_codebook);
  for (int b = 1; b < BAND_COUNT; ++b) {
    const int d = codebook_diffs.empty() ? 0 : codebook_diffs[b - 1];
    write_code(w, CODEBOOK_DIFF_CODE, d + CODEBOOK_DIFF_OFFSET);
  }
}

// The smallest payload: no filters, no mid/side, every band silent.
Bytes silent_payload() {
  uint8_t buf[64] = {};
  BitWriter w = bitwriter_create(buf, sizeof buf);
  write_bit(&w, 0);
  write_bit(&w, 0);
  write_bits(&w, BAND_COUNT, 0);
  write_channel_side(&w, 0, 0, {});
  write_channel_side(&w, 0, 0, {});
  bitwriter_flush(&w);
  return Bytes(buf, buf + w.byte_count);
}

// Channel A carries a single coefficient at bin 0: magnitude 1 in band 0
// (codebook 1, the triple (1, 0, 0) and the pair (0, 0)) with the given
// first scalefactor; everything else is silent.
Bytes bin0_payload(int scalefactor) {
  uint8_t buf[64] = {};
  BitWriter w = bitwriter_create(buf, sizeof buf);
  write_bit(&w, 0);
  write_bit(&w, 0);
  write_bits(&w, BAND_COUNT, 0);
  std::vector<int> diffs(BAND_COUNT - 1, 0);
  diffs[0] = -1;
  write_channel_side(&w, scalefactor, 1, diffs);
  write_code(&w, CODEBOOK1_TRIPLES, 22);
  write_code(&w, CODEBOOK1_PAIRS, 4);
  write_channel_side(&w, 0, 0, {});
  bitwriter_flush(&w);
  return Bytes(buf, buf + w.byte_count);
}

void append_record(Bytes* stream, const Bytes& payload) {
  put_le16(stream, static_cast<uint32_t>(payload.size()));
  stream->insert(stream->end(), payload.begin(), payload.end());
}

// A stream of `blocks` blocks of silent records for `channels` channels.
Bytes silent_stream(int channels, int blocks, uint32_t declared_samples = 12345) {
  Bytes s = stream_header(static_cast<uint8_t>(channels), 44100, declared_samples);
  for (int b = 0; b < blocks; ++b)
    for (int p = 0; p < channels; p += 2) append_record(&s, silent_payload());
  return s;
}

struct DecodedWave {
  uint32_t channels = 0;
  uint32_t rate = 0;
  uint32_t bits = 0;
  std::vector<int16_t> samples;
};

DecodedWave parse_wave(const Bytes& file) {
  DecodedWave w;
  EXPECT_GE(file.size(), 44u);
  if (file.size() < 44) return w;
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
  EXPECT_EQ(load_le32(&file[4]), file.size() - 8);
  w.channels = load_le16(&file[22]);
  w.rate = load_le32(&file[24]);
  w.bits = load_le16(&file[34]);
  const uint32_t data = load_le32(&file[40]);
  EXPECT_EQ(data, file.size() - 44);
  for (size_t i = 44; i + 1 < file.size(); i += 2) w.samples.push_back(static_cast<int16_t>(load_le16(&file[i])));
  return w;
}

class DecoderProgram : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  ProgramResult decode(const std::vector<std::string>& files) {
    std::vector<std::string> args = {DECODER};
    args.insert(args.end(), files.begin(), files.end());
    return run_program(DECODER, args);
  }
  std::string dir_;
};

TEST_F(DecoderProgram, UsageWithoutArguments) {
  const ProgramResult r = run_program(DECODER, {"/usr/local/bin/zolvandec"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, BANNER + "\nUsage : zolvandec <file> [outfile]\n        Processes file.\n");
}

TEST_F(DecoderProgram, HeaderFailures) {
  const std::string refused = "Error : Not able to open input file ";
  struct Case {
    std::string name;
    Bytes bytes;
    std::string expected_tail;  // after the banner; the input path is substituted for %s
  };
  const Case cases[] = {
      {"empty.zlv", {}, refused + "%s.\n"},
      {"short.zlv", {'Z', 'V', '1'}, refused + "%s.\n"},
      {"magic.zlv", {'Z', 'V', '2', 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, refused + "%s.\n"},
      {"version.zlv", stream_header(2, 44100, 0, 1), "Error : Wrong streamversion.\n"},
      {"zero.zlv", stream_header(0, 44100, 0), DASHES + description(44100, 0, 0) + refused + "%s.\n"},
      {"nine.zlv", stream_header(9, 44100, 0), DASHES + description(44100, 0, 9) + refused + "%s.\n"},
  };
  for (const Case& c : cases) {
    write_file(path(c.name), c.bytes);
    const ProgramResult r = decode({path(c.name)});
    std::string tail = c.expected_tail;
    const size_t at = tail.find("%s");
    if (at != std::string::npos) tail.replace(at, 2, path(c.name));
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.output, BANNER + tail) << c.name;
    EXPECT_FALSE(file_exists(path(c.name) + ".wav")) << c.name;
  }
  const ProgramResult missing = decode({path("missing.zlv")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.output, BANNER + refused + path("missing.zlv") + ".\n");
}

TEST_F(DecoderProgram, HeaderOnlyStreamGivesEmptyWave) {
  write_file(path("song.zlv"), stream_header(2, 48000, 777));
  const ProgramResult r = decode({path("song.zlv")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, BANNER + DASHES + description(48000, 777, 2) + "Decoding...\n");
  const Bytes wav = read_file(path("song.zlv.wav"));
  ASSERT_EQ(wav.size(), 44u);
  const DecodedWave w = parse_wave(wav);
  EXPECT_EQ(w.channels, 2u);
  EXPECT_EQ(w.rate, 48000u);
  EXPECT_EQ(w.bits, 16u);
}

// N complete blocks give N x 1024 samples per channel whatever the header
// declares; odd channel counts write only the real channels.
TEST_F(DecoderProgram, BlockCountAndChannels) {
  for (int channels = 1; channels <= MAX_CHANNELS; ++channels) {
    for (int blocks : {1, 3}) {
      write_file(path("s.zlv"), silent_stream(channels, blocks));
      const ProgramResult r = decode({path("s.zlv"), path("out.wav"), "ignored"});
      ASSERT_EQ(r.status, 0) << r.output;
      const DecodedWave w = parse_wave(read_file(path("out.wav")));
      EXPECT_EQ(w.channels, static_cast<uint32_t>(channels));
      ASSERT_EQ(w.samples.size(), static_cast<size_t>(blocks) * BLOCK_LENGTH * channels)
          << channels << " channels, " << blocks << " blocks";
      for (int16_t s : w.samples) ASSERT_EQ(s, 0);
    }
  }
  EXPECT_FALSE(file_exists(path("ignored")));
}

TEST_F(DecoderProgram, TruncatedLastBlockIsNotWritten) {
  const Bytes full = silent_stream(3, 2);  // two records per block
  struct Case {
    size_t cut;  // bytes removed from the end
    int blocks;
  };
  const size_t record = 2 + silent_payload().size();
  const Case cases[] = {
      {1, 1},                // last payload one byte short
      {record - 1, 1},       // second record of block 2 has only one length byte
      {record, 1},           // block 2 lacks its second record entirely
      {2 * record, 1},       // block 2 missing: exactly one block remains
      {2 * record + 1, 0},   // block 1's last payload short
  };
  for (const Case& c : cases) {
    write_file(path("cut.zlv"), Bytes(full.begin(), full.end() - static_cast<long>(c.cut)));
    const ProgramResult r = decode({path("cut.zlv"), path("cut.wav")});
    EXPECT_EQ(r.status, 0) << c.cut;
    EXPECT_EQ(parse_wave(read_file(path("cut.wav"))).samples.size(),
              static_cast<size_t>(c.blocks) * BLOCK_LENGTH * 3)
        << "cut " << c.cut;
  }
}

TEST_F(DecoderProgram, ProgressDots) {
  struct Case {
    int blocks;
    int dots;
  };
  // The iteration that meets the end of the file counts too.
  const Case cases[] = {{38, 0}, {39, 1}, {40, 1}, {79, 2}};
  for (const Case& c : cases) {
    write_file(path("d.zlv"), silent_stream(1, c.blocks));
    const ProgramResult r = decode({path("d.zlv")});
    ASSERT_EQ(r.status, 0);
    const std::string head = BANNER + DASHES + description(44100, 12345, 1) + "Decoding...\n";
    ASSERT_EQ(r.output.substr(0, head.size()), head);
    EXPECT_EQ(r.output.substr(head.size()), std::string(c.dots, '.')) << c.blocks;
  }
}

// A single coefficient at bin 0 of channel A in the first block: the output
// is the windowed first half of its inverse transform, computed here
// directly in double precision; the next block carries the second half.
TEST_F(DecoderProgram, SingleCoefficientDecodesToWindowedCosine) {
  const int scalefactor = 80;  // gain 2^20
  Bytes s = stream_header(2, 44100, 0);
  append_record(&s, bin0_payload(scalefactor));
  append_record(&s, silent_payload());
  write_file(path("one.zlv"), s);
  const ProgramResult r = decode({path("one.zlv")});
  ASSERT_EQ(r.status, 0);
  const DecodedWave w = parse_wave(read_file(path("one.zlv.wav")));
  ASSERT_EQ(w.samples.size(), 2u * 2 * BLOCK_LENGTH);
  const double pi = 3.14159265358979323846;
  const double x = std::ldexp(1.0, scalefactor / 4);
  // Kaiser-Bessel-derived window, computed independently.
  auto i0 = [](double v) {
    double sum = 1, term = 1;
    for (int k = 1; k < 200; ++k) {
      term *= (v / (2 * k)) * (v / (2 * k));
      sum += term;
    }
    return sum;
  };
  std::vector<double> cumulative(1025);
  double total = 0;
  for (int n = 0; n <= 1024; ++n) {
    const double t = n / 512.0 - 1;
    total += i0(5 * pi * std::sqrt(std::max(0.0, 1 - t * t)));
    cumulative[n] = total;
  }
  auto window = [&](int n) { return std::sqrt(cumulative[n < 1024 ? n : 2047 - n] / total); };
  int worst = 0;
  for (int n = 0; n < 2 * BLOCK_LENGTH; ++n) {
    const double y = -x * std::cos(pi / 1024 * (n + 512.5) * 0.5) / 512;
    const double expected = std::max(-32767.0, std::min(32767.0, std::round(window(n) * y)));
    const int got_a = w.samples[static_cast<size_t>(n) * 2];
    worst = std::max(worst, std::abs(got_a - static_cast<int>(expected)));
    ASSERT_EQ(w.samples[static_cast<size_t>(n) * 2 + 1], 0) << "channel B, sample " << n;
  }
  EXPECT_LE(worst, 1);
}

TEST_F(DecoderProgram, RefusesToOverwriteItsInput) {
  const Bytes stream = silent_stream(2, 2);
  write_file(path("s.zlv"), stream);
  ASSERT_EQ(symlink(path("s.zlv").c_str(), path("link.wav").c_str()), 0);
  for (const std::string& out : {path("s.zlv"), path("link.wav")}) {
    const ProgramResult r = decode({path("s.zlv"), out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, BANNER + DASHES + description(44100, 12345, 2) + "Error : Output file " + out +
                            " is the input file.\n");
    EXPECT_EQ(read_file(path("s.zlv")), stream);
  }
}

TEST_F(DecoderProgram, OutputFailures) {
  write_file(path("s.zlv"), silent_stream(2, 3));
  const ProgramResult r = decode({path("s.zlv"), path("no/such/dir/out.wav")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, BANNER + DASHES + description(44100, 12345, 2) + "Error creating output file handle.\n");

  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Writes into a full device fail. Blocks are buffered, so a short output
  // fails when it is flushed at the end, a longer one already while the
  // blocks are written (and decoding goes on); either way it is reported and
  // the status is 1.
  const ProgramResult short_output = decode({path("s.zlv"), "/dev/full"});
  EXPECT_EQ(short_output.status, 1);
  EXPECT_NE(short_output.output.find("Error finalizing output file\n"), std::string::npos) << short_output.output;

  write_file(path("long.zlv"), silent_stream(2, 100));  // 400 KiB of samples
  const ProgramResult long_output = decode({path("long.zlv"), "/dev/full"});
  EXPECT_EQ(long_output.status, 1);
  EXPECT_NE(long_output.output.find("Error writing to output file.\n"), std::string::npos) << long_output.output;
  EXPECT_TRUE(file_exists("/dev/full"));
}

// Random, mutated and truncated streams: the program always ends, with
// status 0 once the header is valid, and writes whole blocks only.
TEST_F(DecoderProgram, MutatedAndTruncatedStreams) {
  uint32_t state = test_seed(20261212u);
  auto next = [&state]() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  Bytes base = stream_header(3, 44100, 0);
  for (int block = 0; block < 3; ++block) {
    append_record(&base, bin0_payload(40 + block));
    append_record(&base, silent_payload());
  }
  for (int round = 0; round < 200; ++round) {
    Bytes s = base;
    const int mode = round % 4;
    if (mode == 0) {  // random bytes after the header
      s.resize(STREAM_HEADER_BYTES + next() % 400);
      for (size_t i = STREAM_HEADER_BYTES; i < s.size(); ++i) s[i] = static_cast<uint8_t>(next());
    } else if (mode == 1) {  // flipped bits anywhere after the magic and version
      for (int k = 0; k < 8; ++k) s[5 + next() % (s.size() - 5)] ^= static_cast<uint8_t>(1u << (next() % 8));
      s[4] = static_cast<uint8_t>(1 + next() % 8);  // keep a decodable channel count
    } else if (mode == 2) {  // truncated anywhere
      s.resize(next() % (s.size() + 1));
    } else {  // an absurd record length
      s[STREAM_HEADER_BYTES] = 0xFF;
      s[STREAM_HEADER_BYTES + 1] = 0xFF;
    }
    write_file(path("m.zlv"), s);
    const ProgramResult r = decode({path("m.zlv"), path("m.wav")});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << "round " << round;
    if (s.size() >= STREAM_HEADER_BYTES && r.status == 0) {
      const DecodedWave w = parse_wave(read_file(path("m.wav")));
      ASSERT_GT(w.channels, 0u);
      EXPECT_EQ(w.samples.size() % (static_cast<size_t>(BLOCK_LENGTH) * w.channels), 0u) << "round " << round;
    }
  }
}

}  // namespace
