// Both programs in a hostile environment: reads and writes that fail
// (through the test builds of tests/fault_injection.cpp), a folder as
// input, a non-blocking input, closed descriptors, a file size limit,
// console and data pipes closed early, a FIFO output, the output being the
// input through standard output, and streams without a length. Each row
// checks the exit status, the message and what is left on disk; no output
// may hold console text, and none may be short when the run says success.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/test_support.h"
#include "tools/demo_signal.h"

namespace {

const std::string ENCODER = ZOLVAN_ENCODER_PATH;
const std::string DECODER = ZOLVAN_DECODER_PATH;
const std::string FAULT_ENCODER = ZOLVAN_FAULT_ENCODER_PATH;
const std::string FAULT_DECODER = ZOLVAN_FAULT_DECODER_PATH;

// Puts a non-blocking standard input under the program named after it.
const std::string NON_BLOCKING =
    "python3 -c 'import fcntl, os, sys; "
    "fcntl.fcntl(0, fcntl.F_SETFL, fcntl.fcntl(0, fcntl.F_GETFL) | os.O_NONBLOCK); "
    "os.execv(sys.argv[1], sys.argv[1:])'";
// in.wav through a pipe with its sizes written as unknown.
const std::string FFMPEG_WAVE = "ffmpeg -v error -i in.wav -f wav -";
// The input arrives in two parts, 0.3 s apart.
const std::string SLOW_WAVE = "{ head -c 1000 in.wav; sleep 0.3; tail -c +1001 in.wav; }";
const std::string SLOW_STREAM = "{ head -c 1000 ref.zlv; sleep 0.3; tail -c +1001 ref.zlv; }";

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

uint32_t le32_at(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

bool have_program(const char* name) { return run_shell(std::string("command -v ") + name).status == 0; }

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// What a row leaves in a file.
enum class Left {
  Absent,         // no such file
  Input,          // the same bytes as in.wav
  Stream,         // the same bytes as ref.zlv, the stream of in.wav
  Wave,           // the same bytes as ref.wav, the decoding of ref.zlv
  StreamingWave,  // ref.wav's samples behind the header of unknown sizes
  ShortWave,      // a WAVE file whose header counts its samples: fewer than ref.wav's, the same ones
  Kept,           // present; the run's status says it is incomplete
};

struct FileCheck {
  const char* name;
  Left left;
};

struct FaultCase {
  const char* name;
  std::string command;     // bash with pipefail, in the test's folder
  int status;
  std::string message;     // in standard output or standard error
  std::string once = "";   // a line that appears exactly once
  std::vector<FileCheck> files = {};
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

const std::string WRITE_ERROR = "Error writing to output file.\n";
const std::string READ_ERROR = "Error reading input file.\n";
const std::string NO_SPACE = "No space left on device";

const FaultCase CASES[] = {
    // Reads that fail, in the header and inside the data, and a folder.
    {"encoder_read_error_in_header", "ZOLVAN_FAIL_READ_AT=1 $FAULT_ZOLVAN in.wav out.zlv", 1,
     "zolvan: in.wav: cannot read: Input/output error", "Error opening file handle\n", {{"out.zlv", Left::Absent}}},
    {"encoder_read_error_in_data", "ZOLVAN_FAIL_READ_AT=40 $FAULT_ZOLVAN in.wav out.zlv", 1,
     "zolvan: reading in.wav failed: Input/output error", READ_ERROR, {{"out.zlv", Left::Absent}}},
    {"encoder_read_error_on_standard_input", "ZOLVAN_FAIL_READ_AT=300 $FAULT_ZOLVAN - - < in.wav > out.zlv", 1,
     "zolvan: reading standard input failed: Input/output error", READ_ERROR, {{"out.zlv", Left::Kept}}},
    {"encoder_folder", "mkdir d.wav && $ZOLVAN d.wav out.zlv", 1, "zolvan: d.wav: cannot read: Is a directory",
     "Error : Not able to open input file d.wav.\n", {{"out.zlv", Left::Absent}}},
    {"decoder_read_error_in_header", "ZOLVAN_FAIL_READ_AT=1 $FAULT_ZOLVANDEC ref.zlv out.wav", 1,
     "zolvandec: cannot read ref.zlv: Input/output error", "Error : Not able to open input file ref.zlv.\n",
     {{"out.wav", Left::Absent}}},
    {"decoder_read_error_in_records", "ZOLVAN_FAIL_READ_AT=3 $FAULT_ZOLVANDEC ref.zlv out.wav", 1,
     "zolvandec: reading ref.zlv failed: Input/output error", READ_ERROR, {{"out.wav", Left::ShortWave}}},
    // The same faults in a run of several files: the file fails, its
    // output is handled as in a run of it alone.
    {"encoder_batch_read_error", "ZOLVAN_FAIL_READ_AT=40 $FAULT_ZOLVAN -m in.wav", 1,
     "zolvan: reading in.wav failed: Input/output error", "reading in.wav failed", {{"in.wav.zlv", Left::Absent}}},
    {"decoder_batch_read_error_in_header", "ZOLVAN_FAIL_READ_AT=1 $FAULT_ZOLVANDEC -m ref.zlv", 1,
     "zolvandec: cannot read ref.zlv: Input/output error", "cannot read ref.zlv", {{"ref.zlv.wav", Left::Absent}}},
    {"decoder_batch_read_error_in_records", "ZOLVAN_FAIL_READ_AT=3 $FAULT_ZOLVANDEC -m ref.zlv", 1,
     "zolvandec: reading ref.zlv failed: Input/output error", "reading ref.zlv failed",
     {{"ref.zlv.wav", Left::ShortWave}}},
    {"decoder_folder", "mkdir d.zlv && $ZOLVANDEC d.zlv out.wav", 1, "zolvandec: cannot read d.zlv: Is a directory",
     "Error : Not able to open input file d.zlv.\n", {{"out.wav", Left::Absent}}},
    // A non-blocking input that has no data for a while is no end.
    {"encoder_non_blocking_input", SLOW_WAVE + " | " + NON_BLOCKING + " $ZOLVAN -q - out.zlv", 0, "", "",
     {{"out.zlv", Left::Stream}}},
    {"decoder_non_blocking_input", SLOW_STREAM + " | " + NON_BLOCKING + " $ZOLVANDEC -q - out.wav", 0, "", "",
     {{"out.wav", Left::Wave}}},

    // Writes that fail: a full disk at the header and later, a size limit
    // (SIGXFSZ), a data pipe closed early (SIGPIPE).
    {"encoder_write_error_at_header", "ZOLVAN_FAIL_WRITE_AT=1 $FAULT_ZOLVAN in.wav out.zlv", 1,
     "zolvan: writing out.zlv failed: " + NO_SPACE, WRITE_ERROR, {{"out.zlv", Left::Absent}}},
    {"encoder_write_error_in_records", "ZOLVAN_FAIL_WRITE_AT=200 $FAULT_ZOLVAN in.wav out.zlv", 1,
     "zolvan: writing out.zlv failed: " + NO_SPACE, WRITE_ERROR, {{"out.zlv", Left::Absent}}},
    {"encoder_size_limit", "ulimit -f 8; $ZOLVAN in.wav out.zlv", 1, "zolvan: writing out.zlv failed: File too large",
     WRITE_ERROR, {{"out.zlv", Left::Absent}}},
    {"encoder_size_limit_through_link", "ln -s real.zlv out.zlv; ulimit -f 8; $ZOLVAN in.wav out.zlv", 1,
     "File too large", WRITE_ERROR, {{"real.zlv", Left::Absent}}},
    {"decoder_write_error_at_header", "ZOLVAN_FAIL_WRITE_AT=1 $FAULT_ZOLVANDEC ref.zlv out.wav", 1,
     "zolvandec: writing out.wav failed: " + NO_SPACE, WRITE_ERROR, {{"out.wav", Left::Kept}}},
    {"decoder_write_error_in_samples", "ZOLVAN_FAIL_WRITE_AT=100 $FAULT_ZOLVANDEC ref.zlv out.wav", 1,
     "zolvandec: writing out.wav failed: " + NO_SPACE, WRITE_ERROR, {{"out.wav", Left::Kept}}},
    {"decoder_size_limit", "ulimit -f 64; $ZOLVANDEC ref.zlv out.wav", 1,
     "zolvandec: writing out.wav failed: File too large", WRITE_ERROR, {{"out.wav", Left::Kept}}},
    {"decoder_data_pipe_closed", "$ZOLVANDEC -q ref.zlv - | head -c 100 > /dev/null", 1,
     "zolvandec: writing standard output failed: Broken pipe", WRITE_ERROR},
    // A console that goes away stops nothing.
    {"encoder_console_pipe_closed", "$ZOLVAN in.wav out.zlv | head -c 5 > /dev/null", 0, "", "",
     {{"out.zlv", Left::Stream}}},
    {"decoder_console_pipe_closed", "$ZOLVANDEC ref.zlv out.wav | head -c 5 > /dev/null", 0, "", "",
     {{"out.wav", Left::Wave}}},

    // Closed descriptors: no output takes their place.
    {"encoder_stdout_closed", "$ZOLVAN - out.zlv < in.wav >&-", 0, "", "", {{"out.zlv", Left::Stream}}},
    {"encoder_all_console_closed", "$ZOLVAN in.wav out.zlv >&- 2>&-", 0, "", "", {{"out.zlv", Left::Stream}}},
    {"decoder_stdout_closed", "$ZOLVANDEC - out.wav < ref.zlv >&-", 0, "", "", {{"out.wav", Left::Wave}}},
    {"encoder_stdin_closed", "$ZOLVAN - out.zlv <&-", 1, "zolvan: standard input: cannot read: it is closed",
     "Error : Not able to open input file -.\n", {{"out.zlv", Left::Absent}}},
    {"encoder_stdout_closed_as_output", "$ZOLVAN in.wav - >&-", 1,
     "zolvan: cannot create standard output: Bad file descriptor"},
    {"decoder_stdout_closed_as_output", "$ZOLVANDEC ref.zlv - >&-", 1,
     "zolvandec: cannot create standard output: Bad file descriptor"},

    // Outputs that cannot seek back get the streaming header.
    {"decoder_fifo_output", "mkfifo f.wav; cat f.wav > got.wav & $ZOLVANDEC -q ref.zlv f.wav; s=$?; wait; exit $s", 0,
     "", "", {{"got.wav", Left::StreamingWave}}},
    {"decoder_process_substitution", "$ZOLVANDEC -q ref.zlv >(cat > got.wav); s=$?; sleep 0.2; exit $s", 0, "", "",
     {{"got.wav", Left::StreamingWave}}},

    // Standard output open on the input file.
    {"encoder_stdout_is_input", "cp in.wav x.wav; $ZOLVAN -q x.wav x.wav 1<>x.wav; s=$?; mv x.wav out.wav; exit $s", 1,
     "is the input file", "", {{"out.wav", Left::Input}}},
    {"encoder_stdout_appends_to_input", "cp in.wav x.wav; $ZOLVAN x.wav /dev/stdout >> x.wav; s=$?; mv x.wav out.wav; exit $s",
     1, "is the input file", "", {{"out.wav", Left::Input}}},
    {"decoder_stdout_is_input", "cp ref.zlv x.zlv; $ZOLVANDEC -q x.zlv - 1<>x.zlv; s=$?; mv x.zlv out.zlv; exit $s", 1,
     "is the input file", "", {{"out.zlv", Left::Stream}}},

    // Streams without a length: from a pipe into a pipe.
    {"gapless_chain_of_unknown_length",
     FFMPEG_WAVE + " | $ZOLVAN -q --gapless - - | $ZOLVANDEC -q --gapless - out.wav", 0,
     "zolvan: note: the stream records no length (standard input declared none and standard output cannot be "
     "rewritten): zolvandec --gapless will give 344 samples per channel of silence after the source's 441000"},
    {"gapless_decoder_of_unknown_length", FFMPEG_WAVE + " | $ZOLVAN -q --gapless - - | $ZOLVANDEC -q --gapless - out.wav",
     0, "zolvandec: note: standard input records no length"},
    {"description_of_unknown_length", FFMPEG_WAVE + " | $ZOLVAN - out.zlv", 0, "Samples     : unknown\n", "",
     {{"out.zlv", Left::Stream}}},
    {"cut_stream_of_unknown_length",
     "{ head -c 9 ref.zlv; printf '\\377\\377\\377\\377'; tail -c +14 ref.zlv | head -c -10; } | $ZOLVANDEC -q - out.wav",
     0, "zolvandec: standard input is cut short: its last block is incomplete and was dropped"},

    // Help and version that cannot be written.
    {"encoder_help_on_full_device", "$ZOLVAN --help > /dev/full", 1,
     "zolvan: writing the help failed: " + NO_SPACE},
    {"decoder_version_on_full_device", "$ZOLVANDEC -V > /dev/full", 1,
     "zolvandec: writing the version failed: " + NO_SPACE},
    // A stream of 0 Hz: no WAVE file of 0 Hz is written.
    {"decoder_zero_rate", "{ head -c 5 ref.zlv; printf '\\0\\0\\0\\0'; tail -c +10 ref.zlv; } > z.zlv; $ZOLVANDEC z.zlv out.wav",
     1, "zolvandec: z.zlv declares a sample rate of 0 Hz", "", {{"out.wav", Left::Absent}}},
};

class Faults : public testing::TestWithParam<FaultCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(make_temp_dir());
    // 10 s of stereo demo material: 431 blocks, the last of 680 frames.
    ASSERT_TRUE(write_wave16_file(*dir_ + "/in.wav", 2, 44100, make_demo_signal(2, 44100, 10.0)));
    ASSERT_EQ(run_command({ENCODER, "-q", *dir_ + "/in.wav", *dir_ + "/ref.zlv"}).status, 0);
    ASSERT_EQ(run_command({DECODER, "-q", *dir_ + "/ref.zlv", *dir_ + "/ref.wav"}).status, 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return *dir_ + "/" + name; }
  static std::string* dir_;
};

std::string* Faults::dir_ = nullptr;

TEST_P(Faults, ExitStatusMessageAndFiles) {
  const FaultCase& c = GetParam();
  if (!have_program("ffmpeg") || !have_program("python3")) GTEST_SKIP() << "ffmpeg and python3 are needed";
  // Each row runs in a folder of its own with the three reference files.
  const std::string dir = make_temp_dir();
  for (const char* name : {"in.wav", "ref.zlv", "ref.wav"}) write_file(dir + "/" + name, read_file(path(name)));
  write_file(dir + "/row.sh", Bytes(c.command.begin(), c.command.end()));
  const CommandResult r = run_command({"/bin/bash", "-c",
                                       "cd '" + dir + "' && ZOLVAN='" + ENCODER + "' ZOLVANDEC='" + DECODER +
                                           "' FAULT_ZOLVAN='" + FAULT_ENCODER + "' FAULT_ZOLVANDEC='" + FAULT_DECODER +
                                           "' exec /bin/bash -o pipefail row.sh"});
  const std::string out = text_of(r.out);
  const std::string all = out + r.err;
  EXPECT_EQ(r.status, c.status) << all;
  EXPECT_NE(all.find(c.message), std::string::npos) << all;
  if (!c.once.empty()) {
    EXPECT_EQ(count_of(all, c.once), 1u) << all;
  }
  // One message per failure: no second fixed line after the first.
  if (c.status != 0) {
    EXPECT_EQ(count_of(all, "Error finalizing output file"), 0u) << all;
  }

  const Bytes input = read_file(path("in.wav"));
  const Bytes stream = read_file(path("ref.zlv"));
  const Bytes wave = read_file(path("ref.wav"));
  for (const FileCheck& f : c.files) {
    SCOPED_TRACE(f.name);
    const std::string name = dir + "/" + f.name;
    if (f.left == Left::Absent) {
      struct stat st;
      EXPECT_NE(lstat(name.c_str(), &st), 0) << "left on disk";
      continue;
    }
    ASSERT_TRUE(file_exists(name));
    const Bytes bytes = read_file(name);
    EXPECT_EQ(text_of(bytes).find("Zolvan (SV1)"), std::string::npos) << "console text in the file";
    switch (f.left) {
      case Left::Input: EXPECT_TRUE(bytes == input); break;
      case Left::Stream: EXPECT_TRUE(bytes == stream); break;
      case Left::Wave: EXPECT_TRUE(bytes == wave); break;
      case Left::StreamingWave:
        ASSERT_EQ(bytes.size(), wave.size());
        EXPECT_EQ(le32_at(bytes, 4), 0xFFFFFFFFu);
        EXPECT_EQ(le32_at(bytes, 40), 0xFFFFFFFFu);
        EXPECT_TRUE(std::equal(bytes.begin() + 44, bytes.end(), wave.begin() + 44));
        break;
      case Left::ShortWave:
        ASSERT_GE(bytes.size(), 44u);
        EXPECT_EQ(le32_at(bytes, 40), bytes.size() - 44);
        EXPECT_LT(bytes.size(), wave.size());
        EXPECT_TRUE(std::equal(bytes.begin() + 44, bytes.end(), wave.begin() + 44));
        break;
      case Left::Absent:
      case Left::Kept: break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, Faults, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
