// Tests of the zolvan program as a user runs it: console text, exit status,
// output naming and the stream's container structure.
#include "programs/encoder_program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/stream_format.h"
#include "programs/program_support.h"
#include "tests/test_support.h"

namespace {

const std::string ENCODER = ZOLVAN_ENCODER_PATH;
const std::string BANNER = "Zolvan (SV1) encoder by Merrow\n";
const std::string DASHES = "------------------------------------------\n";

// Builds the four lines the program prints after the dashes for an input of known length, in the
// same order and spacing, so that tests compare whole outputs.
std::string description(uint32_t rate, uint32_t samples, uint32_t channels, uint32_t bits) {
  return "Sample Rate : " + std::to_string(rate) + "\nSamples     : " + std::to_string(samples) +
         "\nChannels    : " + std::to_string(channels) + "\nBit Width   : " + std::to_string(bits) + "\n";
}

// Raw data bytes for `samples` samples of the given format: a ramp, so that
// every format carries non-trivial content.
Bytes ramp_data(uint16_t bits, bool is_float, size_t samples) {
  // Each sample derives from a value v that cycles through -30000..29999. For example, i = 0 gives
  // -30000 and i = 1 gives 977 - 30000 = -29023, so adjacent samples differ.
  Bytes data;
  for (size_t i = 0; i < samples; ++i) {
    const int32_t v = static_cast<int32_t>((i * 977) % 60000) - 30000;
    if (is_float) {
      // Float samples are v / 32768, which stays within about -0.916..0.915.
      const float f = static_cast<float>(v) / 32768.0f;
      uint32_t u;
      static_assert(sizeof u == sizeof f);
      // Copies the float's bits into a word so that put_le32 writes them little-endian, and the
      // static_assert guarantees the 4-byte copy fits.
      std::memcpy(&u, &f, 4);
      put_le32(&data, u);
    } else if (bits == 8) {
      // Unsigned 8-bit: v >> 8 lies in -118..116, and +128 moves that into 10..244.
      data.push_back(static_cast<uint8_t>((v >> 8) + 128));
    } else if (bits == 16) {
      put_le16(&data, static_cast<uint16_t>(v));
    } else if (bits == 24) {
      // Stores v scaled by 256 as 24 bits, low byte first: v = -30000 gives the bytes 00 D0 8A.
      const uint32_t u = static_cast<uint32_t>(v) << 8;
      data.push_back(static_cast<uint8_t>(u));
      data.push_back(static_cast<uint8_t>(u >> 8));
      data.push_back(static_cast<uint8_t>(u >> 16));
    } else {
      // 32-bit integers carry v in their top 16 bits.
      put_le32(&data, static_cast<uint32_t>(v) << 16);
    }
  }
  return data;
}

// Splits a stream into its records; fails the test when the records do not
// end exactly at the end of the file.
std::vector<Bytes> stream_records(const Bytes& stream) {
  std::vector<Bytes> records;
  // Records follow the header, each a 2-byte little-endian length and that many payload bytes. A
  // 5-byte record after the header adds 7 bytes.
  size_t pos = STREAM_HEADER_BYTES;
  while (pos < stream.size()) {
    EXPECT_LE(pos + 2, stream.size()) << "record length cut short";
    // Stops after a failed check so that a malformed stream is never read past its end.
    if (pos + 2 > stream.size()) break;
    const size_t length = load_le16(&stream[pos]);
    EXPECT_LE(pos + 2 + length, stream.size()) << "record payload cut short";
    if (pos + 2 + length > stream.size()) break;
    records.emplace_back(stream.begin() + pos + 2, stream.begin() + pos + 2 + length);
    pos += 2 + length;
  }
  return records;
}

// Each test gets a fresh temporary directory. encode runs the built program with argv[0] set to
// its own path, followed by the given file arguments.
class EncoderProgram : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  ProgramResult encode(const std::vector<std::string>& files) {
    std::vector<std::string> args = {ENCODER};
    args.insert(args.end(), files.begin(), files.end());
    return run_program(ENCODER, args);
  }
  std::string dir_;
};

// The shown name depends on argv[0]: a '/' path is cut to its last part, and a backslash path is
// shown whole. The expected output is the banner and the two usage lines only.
TEST_F(EncoderProgram, UsageWithoutArguments) {
  struct Case {
    std::string argv0;
    std::string shown;
  };
  const Case cases[] = {
      {ENCODER, "zolvan"},
      {"zolvan", "zolvan"},
      {"C:\\tools\\zolvan.exe", "C:\\tools\\zolvan.exe"},  // only '/' separates
  };
  for (const Case& c : cases) {
    const ProgramResult r = run_program(ENCODER, {c.argv0});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, BANNER + "\nUsage : " + c.shown + " <file> [outfile]\n        Processes file.\n");
  }
}

// Every input fails when it is opened. The expected text is the banner, the library's status line,
// the dashes, then the open error, and no stream file may appear. nine.wav has one channel more
// than the eight the program accepts, and extensible.wav is refused because --extensible is not
// given.
TEST_F(EncoderProgram, InputFailures) {
  write_file(path("garbage.wav"), Bytes(100, 'x'));
  write_file(path("zero.wav"), riff_image({{"fmt ", fmt_body(1, 0, 44100, 16)}, {"data", Bytes(8)}}));
  write_file(path("nine.wav"), wave_image(9, 44100, 16, Bytes(9 * 2 * 10)));
  write_file(path("zero-rate.wav"), wave16_image(1, 0, std::vector<int16_t>(5000, 1)));
  write_file(path("extensible.wav"), riff_image({{"fmt ", fmt_body(0xFFFE, 2, 44100, 16)}, {"data", Bytes(8)}}));
  struct Case {
    std::string file;
    std::string library_message;
  };
  const Case cases[] = {
      {"missing.wav", "Error opening file handle\n"},
      {"garbage.wav", "Error parsing input file\n"},
      {"zero.wav", "Error parsing input file\n"},
      {"nine.wav", "Error parsing input file\n"},
      {"zero-rate.wav", "Error parsing input file\n"},  // no duration: never a stream of 0 Hz
      {"extensible.wav", "Error parsing input file\n"},
  };
  for (const Case& c : cases) {
    const ProgramResult r = encode({path(c.file)});
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_EQ(r.output, BANNER + c.library_message + DASHES + "Error : Not able to open input file " +
                            path(c.file) + ".\n")
        << c.file;
    EXPECT_FALSE(file_exists(path(c.file) + ".zlv")) << c.file;
  }
}

// The input opens and is described, but fopen fails on the missing folder. The output therefore
// ends at the description, with no "Encoding..." line.
TEST_F(EncoderProgram, OutputCannotBeCreated) {
  write_file(path("in.wav"), wave16_image(1, 8000, std::vector<int16_t>(100, 5)));
  const ProgramResult r = encode({path("in.wav"), path("no/such/dir/out.zlv")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, BANNER + DASHES + description(8000, 100, 1, 16));
}

// A symlink and a "./" path name the same file as in.wav, so the same-file check must refuse both
// before the output is opened. The input's bytes are compared to show that nothing truncated it.
TEST_F(EncoderProgram, RefusesToOverwriteItsInput) {
  const Bytes original = wave16_image(2, 8000, std::vector<int16_t>(4000, 7));
  write_file(path("in.wav"), original);
  ASSERT_EQ(symlink(path("in.wav").c_str(), path("link.zlv").c_str()), 0);
  for (const std::string& out : {path("in.wav"), path("link.zlv"), dir_ + "/./in.wav"}) {
    const ProgramResult r = encode({path("in.wav"), out});
    EXPECT_EQ(r.status, 1) << out;
    EXPECT_EQ(r.output, BANNER + DASHES + description(8000, 4000, 2, 16) + "Error : Output file " + out +
                            " is the input file.\n");
    EXPECT_EQ(read_file(path("in.wav")), original) << out;
  }
}

TEST_F(EncoderProgram, WriteFailureIsReported) {
  // Writing to /dev/full fails, which exercises the write-error path. The device must also outlast
  // the removal of partial output.
  if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  write_file(path("in.wav"), wave16_image(1, 8000, std::vector<int16_t>(3000, 1)));
  const ProgramResult r = encode({path("in.wav"), "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, BANNER + DASHES + description(8000, 3000, 1, 16) +
                          "Encoding...\nError writing to output file.\n");
  EXPECT_TRUE(file_exists("/dev/full"));
}

// Every accepted format, 1 to 8 channels, lengths around block boundaries:
// the header fields and the number of records per block.
TEST_F(EncoderProgram, HeaderAndRecordCountForEveryFormatAndLength) {
  struct Format {
    uint16_t bits;
    bool is_float;
  };
  // Every accepted sample format is tested, including 32-bit float.
  const Format formats[] = {{8, false}, {16, false}, {24, false}, {32, false}, {32, true}};
  struct Length {
    size_t samples_per_channel;
    size_t extra_samples;  // a trailing incomplete frame
    int blocks;
  };
  // One block is coded per read that delivers samples, giving ceil(frames / 1024) blocks. Zero
  // frames give none, and exactly 1024 frames give one, because the next read returns 0 and ends
  // the loop.
  const Length lengths[] = {
      {0, 0, 0}, {1, 0, 1}, {1023, 0, 1}, {1024, 0, 1}, {1025, 0, 2}, {2048, 0, 2}, {2049, 0, 3},
      {1024, 1, 2},  // a last read of one sample still codes a block (frames = 0) with 2+ channels
  };
  for (const Format& f : formats) {
    for (int channels = 1; channels <= 8; ++channels) {
      for (const Length& len : lengths) {
        // With one channel, an extra sample is a whole frame, so the case would repeat {1025, 0,
        // 2}.
        if (len.extra_samples && channels == 1) continue;  // one sample is a whole mono frame
        const size_t total = len.samples_per_channel * channels + len.extra_samples;
        const std::string name = path("in.wav");
        write_file(name, wave_image(static_cast<uint16_t>(channels), 32000, f.bits,
                                    ramp_data(f.bits, f.is_float, total), f.is_float));
        const ProgramResult r = encode({name});
        const std::string where = "bits " + std::to_string(f.bits) + (f.is_float ? " float" : "") +
                                  ", channels " + std::to_string(channels) + ", samples " + std::to_string(total);
        ASSERT_EQ(r.status, 0) << where << "\n" << r.output;
        EXPECT_EQ(r.output, BANNER + DASHES + description(32000, static_cast<uint32_t>(total), channels, f.bits) +
                                "Encoding...\n")
            << where;
        const Bytes stream = read_file(name + ".zlv");
        ASSERT_GE(stream.size(), static_cast<size_t>(STREAM_HEADER_BYTES)) << where;
        // The first 4 header bytes are compared as one unit, the same unit the program writes
        // before the other fields.
        EXPECT_EQ(std::string(stream.begin(), stream.begin() + 4), std::string("ZV1\0", 4)) << where;
        StreamHeader header;
        stream_header_fields_unpack(&stream[4], &header);
        EXPECT_EQ(header.channels, channels) << where;
        EXPECT_EQ(header.sample_rate, 32000u) << where;
        // The declared count is in samples over all channels and includes a trailing incomplete
        // frame. Stereo with 1024 frames plus 1 sample gives 2049.
        EXPECT_EQ(header.sample_count, total) << where;
        // Each block gives (channels + 1) / 2 records. With 5 channels and 2049 frames, that is 3
        // blocks of 3 records, so 9 in all.
        EXPECT_EQ(stream_records(stream).size(), static_cast<size_t>(len.blocks * ((channels + 1) / 2))) << where;
      }
    }
  }
}

TEST_F(EncoderProgram, ProgressDotsEveryFortyBlocks) {
  struct Case {
    int blocks;
    int dots;
  };
  // A dot is printed at blocks 40, 80 and so on: 39 blocks give none and 81 give two.
  const Case cases[] = {{39, 0}, {40, 1}, {81, 2}};
  for (const Case& c : cases) {
    // At 96000 Hz even 81 blocks (82944 samples) last under a second, so no statistics line
    // follows the dots.
    write_file(path("in.wav"), wave16_image(1, 96000, std::vector<int16_t>(c.blocks * 1024, 3)));
    const ProgramResult r = encode({path("in.wav"), path("out.zlv")});
    ASSERT_EQ(r.status, 0);
    const std::string head = BANNER + DASHES + description(96000, c.blocks * 1024, 1, 16) + "Encoding...\n";
    ASSERT_EQ(r.output.substr(0, head.size()), head);
    EXPECT_EQ(r.output.substr(head.size()), std::string(c.dots, '.')) << c.blocks << " blocks";
    EXPECT_EQ(stream_records(read_file(path("out.zlv"))).size(), static_cast<size_t>(c.blocks));
  }
}

TEST_F(EncoderProgram, StatisticsLineAfterOneSecond) {
  // 1.5 seconds of 24-bit stereo at 8000 Hz; extra arguments are ignored.
  const size_t total = 12000 * 2;
  write_file(path("in.wav"), wave_image(2, 8000, 24, ramp_data(24, false, total)));
  const ProgramResult r = encode({path("in.wav"), path("out.zlv"), "ignored", "also ignored"});
  ASSERT_EQ(r.status, 0);
  const Bytes stream = read_file(path("out.zlv"));
  // The stream size minus the header equals the program's record_bytes, which is the byte count
  // statistics_line uses.
  const uint32_t output_bytes = static_cast<uint32_t>(stream.size() - STREAM_HEADER_BYTES);
  EXPECT_EQ(r.output, BANNER + DASHES + description(8000, total, 2, 24) + "Encoding...\n" +
                          statistics_line(total, 2, 8000, 24, output_bytes));
  EXPECT_NE(statistics_line(total, 2, 8000, 24, output_bytes), "");
  EXPECT_FALSE(file_exists(path("ignored")));
}

TEST_F(EncoderProgram, LongFileNames) {
  // The input name is 244 characters long and the output name 248.
  const std::string name = path(std::string(240, 'n') + ".wav");
  write_file(name, wave16_image(1, 8000, std::vector<int16_t>(10, 1)));
  EXPECT_EQ(encode({name}).status, 0);
  EXPECT_TRUE(file_exists(name + ".zlv"));
}

// No input reaches the clamp message (neighbouring band precisions differ
// by at most 7, so scalefactor differences stay within -7..7): the
// program's console calls are made here as a run makes them (after each
// block's dot, the block's clamped count, 0 for most), and the dots and
// messages must come out in that order with their exact text.
TEST(ConsoleEvents, DotsAndClampMessagesInOrder) {
  const std::string clamp = " SCFdiff exceedded! ";
  Console console;
  // A default Console writes its dots and messages to standard output, which is captured here.
  testing::internal::CaptureStdout();
  for (uint32_t block = 1; block <= 80; ++block) {
    show_progress(&console, block);
    // Block 40 prints its dot and then two clamp messages, block 41 one more, and block 80 the
    // second dot.
    show_clamped_differences(&console, block == 40 ? 2 : block == 41 ? 1 : 0);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "." + clamp + clamp + clamp + ".");
}

TEST(StatisticsLine, Arithmetic) {
  struct Case {
    uint32_t total, channels, rate, bits, output;
    std::string line;
  };
  const Case cases[] = {
      {882000, 2, 44100, 16, 176399, "\nInput size: 1764000 Output size: 176399 Ratio: 10.0 to 1 Datarate: 141 kbps\n"},
      {44099, 1, 44100, 16, 1000, ""},  // shorter than one second
      {88200, 1, 0, 16, 1000, ""},      // no sample rate
      {3 * 48000, 3, 48000, 24, 99, "\nInput size: 432000 Output size: 99 Ratio: 4320.0 to 1 Datarate: 0 kbps\n"},
      // 600 MiB of output over 10 s: the rate is not wrapped at 32 bits.
      {441000 * 2, 2, 44100, 16, 629145600u, "\nInput size: 1764000 Output size: 629145600 Ratio: 0.0 to 1 Datarate: 503316 kbps\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(statistics_line(c.total, c.channels, c.rate, c.bits, c.output), c.line);
}

}  // namespace
