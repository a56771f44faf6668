// Both programs among the tools people pipe them with: WAVE from sox and
// ffmpeg through standard input (with the sizes those write as unknown),
// streams and WAVE through standard output into sox and ffmpeg, the
// extensible files both tools write, and the bit rate option. Each case
// runs a /bin/sh pipeline or the program and compares with the same coding
// done on files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_support.h"
#include "tools/compare.h"
#include "tools/demo_signal.h"
#include "zolvan.h"

namespace {

const std::string ENCODER = ZOLVAN_ENCODER_PATH;
const std::string DECODER = ZOLVAN_DECODER_PATH;
constexpr size_t HEADER_BYTES = ZOLVAN_HEADER_BYTES;

Bytes records_of(const Bytes& stream) {
  return stream.size() < HEADER_BYTES ? Bytes() : Bytes(stream.begin() + HEADER_BYTES, stream.end());
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

uint32_t header_sample_count(const Bytes& stream) {
  zolvan_stream_info info = {};
  EXPECT_EQ(zolvan_read_header(stream.data(), stream.size(), &info), ZOLVAN_OK);
  return info.sample_count;
}

class Pipes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"sox", "ffmpeg"}) {
      ASSERT_EQ(run_shell(std::string("command -v ") + tool).status, 0)
          << tool << " is missing (bash scripts/install_deps.sh sox ffmpeg)";
    }
    dir_ = make_temp_dir();
    // 2.5 seconds of stereo demo material: 108 blocks, the last partial.
    frames_ = 110250;
    write_wave16_file(path("in.wav"), 2, 44100, make_demo_signal(2, 44100, 2.5));
    ASSERT_EQ(run_command({ENCODER, "-q", path("in.wav"), path("ref.zlv")}).status, 0);
    ASSERT_EQ(run_command({ENCODER, "-q", "--gapless", path("in.wav"), path("ref-gapless.zlv")}).status, 0);
    ASSERT_EQ(run_command({DECODER, "-q", path("ref.zlv"), path("ref.wav")}).status, 0);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // A shell command line run in the test's folder with the programs' paths
  // as $ZOLVAN and $ZOLVANDEC.
  CommandResult shell(const std::string& command) const {
    return run_shell("cd '" + dir_ + "' && ZOLVAN='" + ENCODER + "' && ZOLVANDEC='" + DECODER + "' && " + command);
  }
  std::string dir_;
  size_t frames_ = 0;
};

// WAVE into zolvan through standard input, from a file and from the two
// tools (into a pipe ffmpeg writes its sizes as 0xFFFFFFFF), into a file
// and into a pipe: the records are those of the
// file's coding. The header counts the samples read where the output is a
// file, keeps a known declared count on a pipe, and says "unknown"
// (0xFFFFFFFF) on a pipe when the input's length was unknown.
TEST_F(Pipes, EncoderReadsStandardInput) {
  const Bytes reference = read_file(path("ref.zlv"));
  const uint32_t samples = static_cast<uint32_t>(2 * frames_);
  struct Case {
    std::string command;
    uint32_t header_count;
  };
  const Case cases[] = {
      {"$ZOLVAN - s.zlv < in.wav", samples},
      {"$ZOLVAN - - < in.wav > s.zlv", samples},
      {"$ZOLVAN - < in.wav | cat > s.zlv", samples},
      {"sox in.wav -t wav - | $ZOLVAN - s.zlv", samples},
      {"sox in.wav -t wav - | $ZOLVAN - - > s.zlv", samples},
      {"sox in.wav -t wav - | $ZOLVAN - - | cat > s.zlv", samples},
      {"ffmpeg -loglevel error -i in.wav -f wav - | $ZOLVAN - s.zlv", samples},
      {"ffmpeg -loglevel error -i in.wav -f wav - | $ZOLVAN - | cat > s.zlv", 0xFFFFFFFF},
      {"ffmpeg -loglevel error -i in.wav -f wav - | cat > unknown.wav && $ZOLVAN - s.zlv < unknown.wav", samples},
  };
  for (const Case& c : cases) {
    std::remove(path("s.zlv").c_str());
    const CommandResult r = shell(c.command);
    ASSERT_EQ(r.status, 0) << c.command << "\n" << r.err;
    const Bytes stream = read_file(path("s.zlv"));
    EXPECT_EQ(records_of(stream), records_of(reference)) << c.command;
    EXPECT_EQ(header_sample_count(stream), c.header_count) << c.command;
    // The statistics line (on standard error when the stream goes to
    // standard output) counts the samples read.
    const std::string console = r.err + text_of(r.out);
    EXPECT_NE(console.find("\nInput size: " + std::to_string(2 * samples) + " "), std::string::npos)
        << c.command << "\n" << console;
  }
}

// The decoder's WAVE through a pipe (sizes unknown) reads in sox and ffmpeg
// as the same samples as the decoded file; a stream from standard input
// decodes as from its file.
TEST_F(Pipes, DecoderWritesStandardOutput) {
  WaveSamples reference;
  ASSERT_TRUE(read_wave16_file(path("ref.wav"), &reference));
  const std::string cases[] = {
      "$ZOLVANDEC ref.zlv - | sox -t wav - -t wavpcm out.wav",
      "$ZOLVANDEC -q ref.zlv - | ffmpeg -loglevel error -f wav -i - -c:a pcm_s16le out.wav",
      "$ZOLVANDEC - < ref.zlv | sox -t wav - -t wavpcm out.wav",
      "cat ref.zlv | $ZOLVANDEC - out.wav",
      "$ZOLVANDEC ref.zlv - > out.wav",
  };
  for (const std::string& command : cases) {
    std::remove(path("out.wav").c_str());
    const CommandResult r = shell(command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
    WaveSamples decoded;
    ASSERT_TRUE(read_wave16_file(path("out.wav"), &decoded)) << command;
    EXPECT_EQ(decoded.channels, 2u) << command;
    EXPECT_EQ(decoded.sample_rate, 44100u) << command;
    EXPECT_EQ(decoded.samples, reference.samples) << command;
  }
}

// --gapless through pipes: exact length wherever the stream's count is
// known (the encoder writes to a file, or reads a file).
TEST_F(Pipes, GaplessThroughPipes) {
  const std::string cases[] = {
      "sox in.wav -t wav - | $ZOLVAN --gapless - s.zlv && $ZOLVANDEC --gapless s.zlv - | sox -t wav - -t wavpcm out.wav",
      "$ZOLVAN --gapless - - < in.wav | $ZOLVANDEC --gapless - - | sox -t wav - -t wavpcm out.wav",
      "ffmpeg -loglevel error -i in.wav -f wav - | $ZOLVAN --gapless - s.zlv && "
      "$ZOLVANDEC --gapless - - < s.zlv | ffmpeg -loglevel error -y -f wav -i - -c:a pcm_s16le out.wav",
  };
  WaveSamples input;
  ASSERT_TRUE(read_wave16_file(path("in.wav"), &input));
  for (const std::string& command : cases) {
    std::remove(path("out.wav").c_str());
    const CommandResult r = shell(command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
    WaveSamples decoded;
    ASSERT_TRUE(read_wave16_file(path("out.wav"), &decoded)) << command;
    ASSERT_EQ(decoded.frames(), frames_) << command;
    EXPECT_GE(compare_aligned(input, decoded, 0).overall_snr_db, 30) << command;
  }
}

// WAVE_FORMAT_EXTENSIBLE as sox and ffmpeg write it (24 bits, float, 6
// channels) is coded with --extensible exactly as the same samples in a
// plain WAVE file, and refused without it; the sox command the refusal
// names makes a plain file zolvan accepts.
TEST_F(Pipes, ExtensibleFilesFromSoxAndFfmpeg) {
  struct Case {
    std::string make;  // writes ext.wav
  };
  const Case cases[] = {
      {"sox -n -r 48000 -c 2 -b 24 ext.wav synth 1.5 pluck C3 pluck E4"},
      {"sox -n -r 44100 -c 6 -b 16 ext.wav synth 1.5 sine 200 sine 300 sine 400 sine 500 sine 600 noise"},
      {"sox -n -r 44100 -c 2 -e floating-point -b 32 -t wav - synth 1.5 sine 440 gain -3 | "
       "ffmpeg -loglevel error -y -f wav -i - -c:a pcm_f32le ext.wav"},
      {"ffmpeg -loglevel error -y -i in.wav -c:a pcm_s24le ext.wav"},
      {"sox -n -r 44100 -c 6 -b 16 -t wavpcm - synth 1.5 sine 200 sine 300 sine 400 sine 500 sine 600 noise | "
       "ffmpeg -loglevel error -y -f wav -i - -c:a pcm_s16le ext.wav"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(shell("rm -f ext.wav plain.wav && " + c.make).status, 0) << c.make;
    ASSERT_EQ(read_file(path("ext.wav"))[20], 0xFE) << c.make << ": not extensible";
    const CommandResult refused = shell("$ZOLVAN ext.wav refused.zlv");
    EXPECT_EQ(refused.status, 1) << c.make;
    EXPECT_NE(refused.err.find("use --extensible"), std::string::npos) << c.make;
    ASSERT_EQ(shell("sox ext.wav -t wavpcm plain.wav").status, 0) << c.make;
    EXPECT_NE(read_file(path("plain.wav"))[20], 0xFE) << c.make;
    const CommandResult plain = shell("$ZOLVAN -q plain.wav plain.zlv");
    ASSERT_EQ(plain.status, 0) << c.make << "\n" << plain.err;
    const CommandResult extensible = shell("$ZOLVAN -q -f --extensible ext.wav ext.zlv");
    ASSERT_EQ(extensible.status, 0) << c.make << "\n" << extensible.err;
    EXPECT_EQ(read_file(path("ext.zlv")), read_file(path("plain.zlv"))) << c.make;
    // Through a pipe as well.
    const CommandResult piped = shell("cat ext.wav | $ZOLVAN -q --extensible - piped.zlv");
    ASSERT_EQ(piped.status, 0) << c.make << "\n" << piped.err;
    EXPECT_EQ(read_file(path("piped.zlv")), read_file(path("plain.zlv"))) << c.make;
  }
}

// -b: each value within the stream's range is taken and every one outside
// it (or not a number) is refused before anything is written; higher rates
// give larger streams, none above its target by more than 3 %.
TEST_F(Pipes, BitRateAcceptedAndRefused) {
  int min_kbps = 0;
  int max_kbps = 0;
  ASSERT_EQ(zolvan_bitrate_range(2, 44100, &min_kbps, &max_kbps), ZOLVAN_OK);
  struct Case {
    std::string value;
    std::string error;  // empty: accepted
  };
  const std::string range = " kbit/s is outside " + std::to_string(min_kbps) + " to " + std::to_string(max_kbps) +
                            " kbit/s for 2 channels at 44100 Hz\n";
  const Case cases[] = {
      {std::to_string(min_kbps), ""},
      {std::to_string(max_kbps), ""},
      {std::to_string(min_kbps - 1), "zolvan: bit rate " + std::to_string(min_kbps - 1) + range},
      {std::to_string(max_kbps + 1), "zolvan: bit rate " + std::to_string(max_kbps + 1) + range},
      {"0", "zolvan: bit rate 0" + range},
      {"12x", "zolvan: bit rate '12x' is not a whole number of kbit/s\n"},
      {"-5", "zolvan: bit rate '-5' is not a whole number of kbit/s\n"},
      {"", "zolvan: bit rate '' is not a whole number of kbit/s\n"},
      {"99999999999", "zolvan: bit rate '99999999999' is not a whole number of kbit/s\n"},
  };
  for (const Case& c : cases) {
    std::remove(path("b.zlv").c_str());
    const CommandResult r = run_command({ENCODER, "-q", "--bitrate=" + c.value, path("in.wav"), path("b.zlv")});
    EXPECT_EQ(r.status, c.error.empty() ? 0 : 1) << c.value;
    EXPECT_EQ(r.err, c.error) << c.value;
    EXPECT_EQ(file_exists(path("b.zlv")), c.error.empty()) << c.value;
  }
  size_t previous = 0;
  for (int kbps : {48, 96, 192}) {
    ASSERT_EQ(run_command({ENCODER, "-qf", "-b", std::to_string(kbps), path("in.wav"), path("b.zlv")}).status, 0);
    const size_t bytes = read_file(path("b.zlv")).size();
    const double achieved = bytes * 8.0 / (frames_ / 44100.0) / 1000;
    std::printf("-b %d: %.1f kbit/s\n", kbps, achieved);
    EXPECT_GT(bytes, previous) << kbps;
    EXPECT_LE(achieved, kbps * 1.03) << kbps;
    previous = bytes;
  }
}

// --quality: a number from 0 to 10 with --tuned and no bit rate is taken;
// anything else is refused before anything is written.
TEST_F(Pipes, QualityAcceptedAndRefused) {
  struct Case {
    std::vector<std::string> options;
    std::string error;  // empty: accepted
  };
  const std::string not_number = "' is not a number from 0 to 10\n";
  const std::string needs = "zolvan: --quality needs --tuned and no bit rate: it replaces the rate target\n";
  const Case cases[] = {
      {{"--tuned", "--quality", "0"}, ""},
      {{"--tuned", "--quality=10"}, ""},
      {{"--tuned", "--quality", "4.5"}, ""},
      {{"--tuned", "--quality", "10.5"}, "zolvan: quality '10.5" + not_number},
      {{"--tuned", "--quality", "-1"}, "zolvan: quality '-1" + not_number},
      {{"--tuned", "--quality", "1.2.3"}, "zolvan: quality '1.2.3" + not_number},
      {{"--tuned", "--quality", "."}, "zolvan: quality '." + not_number},
      {{"--quality", "5"}, needs},
      {{"--tuned", "-b", "96", "--quality", "5"}, needs},
  };
  for (const Case& c : cases) {
    std::remove(path("v.zlv").c_str());
    std::vector<std::string> command = {ENCODER, "-q"};
    command.insert(command.end(), c.options.begin(), c.options.end());
    command.push_back(path("in.wav"));
    command.push_back(path("v.zlv"));
    const CommandResult r = run_command(command);
    EXPECT_EQ(r.status, c.error.empty() ? 0 : 1) << c.options.back();
    EXPECT_EQ(r.err, c.error) << c.options.back();
    EXPECT_EQ(file_exists(path("v.zlv")), c.error.empty()) << c.options.back();
  }
}

}  // namespace
