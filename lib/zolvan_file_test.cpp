// Tests of libzolvan's reading layer: a whole reading gives what zolvandec
// --gapless writes (and zolvandec's output after its delay for streams
// coded without --gapless), from every kind of source and in reads of any
// size; every seek, at block edges and at random, gives what the whole
// reading gives from there, also on streams whose noise bands carry the
// noise generator across blocks; a forward-only source reads and refuses
// to seek; failing reads and damaged streams give statuses, never wrong
// samples or crashes; handles in threads give the same samples.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/stream_format.h"
#include "decoder/stream_decoder.h"
#include "tests/test_support.h"
#include "tools/compare.h"
#include "tools/demo_signal.h"
#include "zolvan.h"

namespace {

const std::string TESTDATA = ZOLVAN_TESTDATA_DIR;
const std::string ENCODER = ZOLVAN_ENCODER_PATH;
const std::string DECODER = ZOLVAN_DECODER_PATH;
constexpr int64_t BLOCK = ZOLVAN_BLOCK_FRAMES;
constexpr uint32_t RATE = 44100;

using Samples = std::vector<int16_t>;

struct FileCloser {
  void operator()(zolvan_file* file) const { zolvan_file_close(file); }
};
using File = std::unique_ptr<zolvan_file, FileCloser>;

// ---- Streams and what the decoder program makes of them ----

// A temporary folder, removed with the object.
struct TempDir {
  std::string path = make_temp_dir();
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// zolvandec's samples for a stream, with or without --gapless; empty with
// a failed run (which the caller's comparison then shows).
Samples program_decode(const Bytes& stream, bool gapless) {
  TempDir dir;
  write_file(dir / "s.zlv", stream);
  std::vector<std::string> args = {DECODER, "-q"};
  if (gapless) args.push_back("--gapless");
  args.insert(args.end(), {dir / "s.zlv", dir / "s.wav"});
  const CommandResult run = run_command(args);
  WaveSamples wave;
  if (run.status != 0 || !read_wave16_file(dir / "s.wav", &wave)) {
    ADD_FAILURE() << "zolvandec failed: " << run.err;
    return {};
  }
  return wave.samples;
}

// The stream zolvan writes for `frames` frames of demo material.
Bytes program_encode(int channels, int64_t frames, const std::vector<std::string>& options) {
  TempDir dir;
  Samples input = make_demo_signal(channels, RATE, static_cast<double>(frames + RATE) / RATE);
  input.resize(static_cast<size_t>(frames) * static_cast<size_t>(channels));
  write_file(dir / "in.wav", wave16_image(static_cast<uint16_t>(channels), RATE, input));
  std::vector<std::string> args = {ENCODER, "-q"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {dir / "in.wav", dir / "s.zlv"});
  const CommandResult run = run_command(args);
  EXPECT_EQ(run.status, 0) << run.err;
  return read_file(dir / "s.zlv");
}

// Whether decoding the stream draws from the noise generator (its state
// differs from the seed after the last complete block).
bool draws_noise(const Bytes& stream) {
  const int channels = stream[4];
  StreamDecoder* walker = stream_decoder_create(channels);
  size_t pos = ZOLVAN_HEADER_BYTES;
  bool whole = true;
  while (whole) {
    for (int p = 0; p < channels && whole; p += 2) {
      whole = stream.size() - pos >= 2 && stream.size() - pos - 2 >= load_le16(&stream[pos]);
      if (whole) stream_decoder_skip_record(walker, &stream[pos + 2], load_le16(&stream[pos]));
      if (whole) pos += 2 + load_le16(&stream[pos]);
    }
  }
  const bool drawn = stream_decoder_noise_state(walker) != NOISE_SEED;
  stream_decoder_destroy(walker);
  return drawn;
}

struct TestStream {
  std::string name;
  Bytes bytes;
  bool gapless = false;  // coded with zolvan --gapless
  int channels = 0;
  Samples expected;  // zolvandec --gapless
  int64_t frames() const { return static_cast<int64_t>(expected.size()) / channels; }
  int64_t length() const {  // what zolvan_file_length gives
    const uint32_t count = load_le32(&bytes[9]);
    return count == ZOLVAN_UNKNOWN_LENGTH ? frames() : count / static_cast<uint32_t>(channels);
  }
};

TestStream make_stream(const std::string& name, Bytes bytes, bool gapless) {
  TestStream s;
  s.name = name;
  s.gapless = gapless;
  s.channels = bytes[4];
  s.expected = program_decode(bytes, true);
  s.bytes = std::move(bytes);
  return s;
}

// The streams of the tests, made once per process: the golden streams
// (coded without --gapless), gapless ones, tuned ones with noise bands,
// one of unknown length and one cut short inside a block.
const std::vector<TestStream>& streams() {
  static const std::vector<TestStream> all = [] {
    std::vector<TestStream> s;
    for (const char* golden : {"music-stereo", "speech-mono", "mix-3ch-24bit"}) {
      s.push_back(make_stream(golden, read_file(TESTDATA + "/" + golden + ".zlv"), false));
    }
    s.push_back(make_stream("gapless stereo", program_encode(2, 3 * RATE + 7, {"--gapless"}), true));
    s.push_back(make_stream("gapless mono, 1 frame", program_encode(1, 1, {"--gapless"}), true));
    s.push_back(make_stream("tuned stereo", program_encode(2, 2 * RATE + 100, {"--gapless", "--tuned"}), true));
    s.push_back(make_stream("tuned 5 channels", program_encode(5, RATE / 2 + 3, {"--gapless", "--tuned"}), true));
    Bytes unknown = s[3].bytes;
    store_le32(&unknown[9], ZOLVAN_UNKNOWN_LENGTH);
    s.push_back(make_stream("gapless stereo, unknown length", unknown, true));
    Bytes cut = s[5].bytes;
    cut.resize(cut.size() * 2 / 3);
    s.push_back(make_stream("tuned stereo, cut short", cut, false));
    return s;
  }();
  return all;
}

const TestStream& stream_named(const std::string& name) {
  for (const TestStream& s : streams()) {
    if (s.name == name) return s;
  }
  ADD_FAILURE() << "no stream " << name;
  return streams().front();
}

// ---- Sources ----

File open_memory(const Bytes& bytes) {
  int error = -1;
  File file(zolvan_file_open_memory(bytes.data(), bytes.size(), &error));
  EXPECT_EQ(error, ZOLVAN_OK) << zolvan_strerror(error);
  return file;
}

// A source over memory for the callbacks: the stream after `lead` bytes of
// something else, at most `piece` bytes per read (as a pipe gives them),
// and the read number fail_at failing (once), when not 0.
struct MemorySource {
  Bytes bytes;
  int64_t position = 0;
  size_t piece = SIZE_MAX;
  int reads = 0;
  int fail_at = 0;
  MemorySource(const Bytes& stream, size_t lead, size_t max_piece) : bytes(lead, 0xA5), piece(max_piece) {
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    position = static_cast<int64_t>(lead);
  }
};

int64_t source_read(void* context, uint8_t* buffer, size_t size) {
  auto* s = static_cast<MemorySource*>(context);
  if (++s->reads == s->fail_at) return -1;
  if (s->position >= static_cast<int64_t>(s->bytes.size())) return 0;
  const size_t n = std::min({size, s->piece, s->bytes.size() - static_cast<size_t>(s->position)});
  std::memcpy(buffer, s->bytes.data() + s->position, n);
  s->position += static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

int source_seek(void* context, int64_t offset) {
  auto* s = static_cast<MemorySource*>(context);
  if (offset < 0) return -1;
  s->position = offset;
  return 0;
}

int64_t source_tell(void* context) { return static_cast<MemorySource*>(context)->position; }

constexpr zolvan_io_callbacks SEEKABLE = {source_read, source_seek, source_tell};
constexpr zolvan_io_callbacks FORWARD_ONLY = {source_read, nullptr, nullptr};

File open_callbacks(MemorySource* source, const zolvan_io_callbacks& callbacks) {
  int error = -1;
  File file(zolvan_file_open_callbacks(source, &callbacks, &error));
  EXPECT_EQ(error, ZOLVAN_OK) << zolvan_strerror(error);
  return file;
}

// ---- Reading ----

// Reads to the end in reads of `frames` frames; every read but the last
// must be full.
Samples read_all(zolvan_file* file, size_t frames) {
  zolvan_stream_info info;
  EXPECT_EQ(zolvan_file_info(file, &info), ZOLVAN_OK);
  const size_t channels = static_cast<size_t>(info.channels);
  Samples all, piece(frames * channels);
  for (;;) {
    const int64_t got = zolvan_file_read(file, piece.data(), frames);
    if (got <= 0) {
      EXPECT_EQ(got, 0) << zolvan_strerror(static_cast<int>(got));
      EXPECT_EQ(zolvan_file_read(file, piece.data(), frames), 0) << "a read after the end";
      return all;
    }
    EXPECT_LE(static_cast<size_t>(got), frames);
    all.insert(all.end(), piece.begin(), piece.begin() + got * static_cast<int64_t>(channels));
    if (static_cast<size_t>(got) < frames) {
      EXPECT_EQ(zolvan_file_read(file, piece.data(), frames), 0) << "a short read before the end";
      return all;
    }
  }
}

// expected's frames [from, from + frames), cut at its end.
Samples frames_of(const Samples& expected, int channels, int64_t from, int64_t frames) {
  const int64_t total = static_cast<int64_t>(expected.size()) / channels;
  from = std::min(from, total);
  const int64_t to = std::min(total, from + frames);
  return Samples(expected.begin() + from * channels, expected.begin() + to * channels);
}

// Seeks to `frame` and checks the position and the next `frames` frames
// against the whole reading; "" when all is right.
std::string check_seek(zolvan_file* file, const TestStream& s, int64_t frame, int64_t frames) {
  const std::string where = "seek to " + std::to_string(frame);
  const int status = zolvan_file_seek(file, frame);
  if (status != ZOLVAN_OK) return where + ": " + zolvan_strerror(status);
  const int64_t at = std::min(frame, s.frames());
  if (zolvan_file_tell(file) != at) return where + ": tell " + std::to_string(zolvan_file_tell(file));
  Samples got(static_cast<size_t>(frames * s.channels));
  const int64_t n = zolvan_file_read(file, got.data(), static_cast<size_t>(frames));
  if (n < 0) return where + ": read " + zolvan_strerror(static_cast<int>(n));
  got.resize(static_cast<size_t>(n * s.channels));
  if (got != frames_of(s.expected, s.channels, at, frames)) {
    return where + ": " + std::to_string(n) + " frames read differ from the whole reading";
  }
  if (zolvan_file_tell(file) != at + n) return where + ": tell after the read " + std::to_string(zolvan_file_tell(file));
  return "";
}

// ---- Whole readings ----

// Every stream read whole equals zolvandec --gapless; one coded without
// --gapless also equals zolvandec's output after its first 1024 frames.
// The float samples are the int16 ones / 32768; the length is the
// header's, or the whole reading's when the header's is unknown.
TEST(ZolvanFile, WholeReadingEqualsTheDecoderProgram) {
  for (const TestStream& s : streams()) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(s.expected.empty());
    File file = open_memory(s.bytes);
    ASSERT_NE(file, nullptr);
    zolvan_stream_info info;
    ASSERT_EQ(zolvan_file_info(file.get(), &info), ZOLVAN_OK);
    EXPECT_EQ(info.channels, s.channels);
    EXPECT_EQ(info.sample_rate, load_le32(&s.bytes[5]));
    EXPECT_EQ(info.sample_count, load_le32(&s.bytes[9]));
    EXPECT_EQ(zolvan_file_seekable(file.get()), 1);
    EXPECT_EQ(zolvan_file_length(file.get()), s.length());
    EXPECT_EQ(read_all(file.get(), 100000), s.expected);
    EXPECT_EQ(zolvan_file_tell(file.get()), s.frames());
    if (s.gapless) {
      EXPECT_EQ(s.frames(), s.length());
    } else {
      const Samples plain = program_decode(s.bytes, false);
      ASSERT_GE(plain.size(), static_cast<size_t>(BLOCK * s.channels));
      EXPECT_EQ(s.expected, Samples(plain.begin() + BLOCK * s.channels, plain.end()));
    }

    File floats = open_memory(s.bytes);
    std::vector<float> f(s.expected.size() + 1);
    ASSERT_EQ(zolvan_file_read_float(floats.get(), f.data(), f.size()), s.frames());
    for (size_t i = 0; i < s.expected.size(); ++i) {
      ASSERT_EQ(f[i], s.expected[i] / 32768.0f) << "sample " << i;
    }
  }
}

// The samples come the same in reads of any size, int16 and float mixed.
TEST(ZolvanFile, ReadsOfAnySize) {
  for (const char* name : {"gapless stereo", "mix-3ch-24bit", "tuned stereo, cut short"}) {
    const TestStream& s = stream_named(name);
    for (size_t frames : {size_t{1}, size_t{7}, size_t{1023}, size_t{1024}, size_t{1025}, s.expected.size()}) {
      SCOPED_TRACE(std::string(name) + ", reads of " + std::to_string(frames));
      File file = open_memory(s.bytes);
      EXPECT_EQ(read_all(file.get(), frames), s.expected);
    }
    SCOPED_TRACE(std::string(name) + ", int16 and float in turn");
    File file = open_memory(s.bytes);
    Samples mixed;
    std::vector<float> f(700 * static_cast<size_t>(s.channels));
    Samples i(f.size());
    for (bool as_float = false;; as_float = !as_float) {
      const int64_t got = as_float ? zolvan_file_read_float(file.get(), f.data(), 700)
                                   : zolvan_file_read(file.get(), i.data(), 700);
      ASSERT_GE(got, 0);
      if (got == 0) break;
      for (int64_t k = 0; k < got * s.channels; ++k) {
        mixed.push_back(as_float ? static_cast<int16_t>(f[static_cast<size_t>(k)] * 32768.0f) : i[static_cast<size_t>(k)]);
      }
    }
    EXPECT_EQ(mixed, s.expected);
  }
}

// A path, memory, and callbacks (a stream that begins 100 bytes into its
// source, given in pieces of at most 1000 bytes) give the same samples and
// seek alike; forward-only callbacks and a named pipe read the same but
// refuse to seek, and know an unknown length only once read to the end.
TEST(ZolvanFile, EverySourceGivesTheSameSamples) {
  TempDir dir;
  for (const char* name : {"tuned stereo", "gapless stereo, unknown length"}) {
    SCOPED_TRACE(name);
    const TestStream& s = stream_named(name);
    const bool unknown = load_le32(&s.bytes[9]) == ZOLVAN_UNKNOWN_LENGTH;
    write_file(dir / "s.zlv", s.bytes);
    int error = -1;
    File path(zolvan_file_open_path((dir / "s.zlv").c_str(), &error));
    ASSERT_NE(path, nullptr) << zolvan_strerror(error);
    MemorySource memory(s.bytes, 100, 1000);
    File callbacks = open_callbacks(&memory, SEEKABLE);
    for (zolvan_file* file : {path.get(), callbacks.get()}) {
      EXPECT_EQ(zolvan_file_seekable(file), 1);
      EXPECT_EQ(zolvan_file_length(file), s.frames());
      EXPECT_EQ(check_seek(file, s, 2 * BLOCK + 5, 3000), "");
      EXPECT_EQ(check_seek(file, s, 0, 1), "");
      EXPECT_EQ(zolvan_file_seek(file, 0), ZOLVAN_OK);
      EXPECT_EQ(read_all(file, 4000), s.expected);
    }

    MemorySource forward_memory(s.bytes, 100, 1000);
    File forward = open_callbacks(&forward_memory, FORWARD_ONLY);
    // The writer ends on a broken pipe, should the reading stop early.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::thread writer([&] {
      const int fd = ::open((dir / "pipe").c_str(), O_WRONLY);
      if (fd < 0) return;
      for (size_t done = 0; done < s.bytes.size();) {
        const ssize_t n = ::write(fd, s.bytes.data() + done, s.bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    File pipe(zolvan_file_open_path((dir / "pipe").c_str(), &error));
    EXPECT_NE(pipe, nullptr) << zolvan_strerror(error);
    for (zolvan_file* file : {forward.get(), pipe.get()}) {
      if (file == nullptr) continue;
      EXPECT_EQ(zolvan_file_seekable(file), 0);
      EXPECT_EQ(zolvan_file_seek(file, 0), ZOLVAN_ERROR_NOT_SEEKABLE);
      EXPECT_EQ(zolvan_file_length(file), unknown ? int64_t{ZOLVAN_ERROR_NOT_SEEKABLE} : s.frames());
      Samples first(2000 * static_cast<size_t>(s.channels));
      EXPECT_EQ(zolvan_file_read(file, first.data(), 2000), 2000);
      EXPECT_EQ(zolvan_file_seek(file, 10), ZOLVAN_ERROR_NOT_SEEKABLE);
      EXPECT_EQ(zolvan_file_tell(file), 2000);
      Samples all = read_all(file, 3000);
      all.insert(all.begin(), first.begin(), first.end());
      EXPECT_EQ(all, s.expected);
      EXPECT_EQ(zolvan_file_length(file), s.frames());
    }
    pipe.reset();
    writer.join();
    std::filesystem::remove(dir / "pipe");
  }
}

// ---- Seeking ----

// Every frame at and around the block edges at the start and the end, the
// last frame, the length and past it: from a fresh handle (the walk builds
// the index) and from one that has sought before; each gives the whole
// reading from there.
TEST(ZolvanFile, SeeksAtBlockEdges) {
  for (const TestStream& s : streams()) {
    SCOPED_TRACE(s.name);
    const int64_t n = s.frames();
    const int64_t last_edge = std::max<int64_t>(0, (n - 1) / BLOCK * BLOCK);
    std::vector<int64_t> frames = {0, 1, BLOCK - 1, BLOCK, BLOCK + 1, 2 * BLOCK - 1, 2 * BLOCK, 2 * BLOCK + 1};
    for (int64_t d : {-BLOCK - 1, -BLOCK, -BLOCK + 1, int64_t{-1}, int64_t{0}, int64_t{1}}) {
      frames.push_back(std::max<int64_t>(0, last_edge + d));
    }
    for (int64_t f : {n - 1, n, n + 1, n + BLOCK, s.length() + 1, int64_t{INT64_MAX}}) frames.push_back(std::max<int64_t>(0, f));
    File reused = open_memory(s.bytes);
    for (int64_t f : frames) {
      File fresh = open_memory(s.bytes);
      EXPECT_EQ(check_seek(fresh.get(), s, f, 3 * BLOCK), "");
      EXPECT_EQ(check_seek(reused.get(), s, f, BLOCK + 3), "");
    }
    EXPECT_EQ(zolvan_file_seek(reused.get(), -1), ZOLVAN_ERROR_BAD_ARGUMENT);
  }
}

// 200 seeks to random frames (a quarter of them next to a block edge), each
// followed by a read of random size, on the streams with noise bands, three
// channels and an unknown length.
TEST(ZolvanFile, RandomSeeks) {
  std::mt19937 random(test_seed(2101));
  for (const char* name : {"tuned stereo", "tuned 5 channels", "mix-3ch-24bit", "gapless stereo, unknown length"}) {
    SCOPED_TRACE(name);
    const TestStream& s = stream_named(name);
    ASSERT_TRUE(draws_noise(s.bytes) || s.name.find("tuned") == std::string::npos)
        << "a tuned stream without noise bands tests less than it should";
    File file = open_memory(s.bytes);
    for (int i = 0; i < 200; ++i) {
      int64_t frame = std::uniform_int_distribution<int64_t>(0, s.frames() + BLOCK)(random);
      if (i % 4 == 0) frame = std::max<int64_t>(0, frame / BLOCK * BLOCK + (i / 4 % 3) - 1);
      const int64_t frames = std::uniform_int_distribution<int64_t>(1, 3000)(random);
      ASSERT_EQ(check_seek(file.get(), s, frame, frames), "") << "seek " << i;
    }
  }
}

// ---- Failures ----

// A read error of the source at any point: the call gives ZOLVAN_ERROR_IO
// (or the frames read before it) and, repeated, goes on as if nothing had
// happened; a seek that fails leaves the position as it was.
TEST(ZolvanFile, FailedReadsCanBeRepeated) {
  const TestStream& s = stream_named("tuned stereo");
  for (int fail_at : {1, 2, 3, 4, 7, 20, 50}) {
    SCOPED_TRACE("read " + std::to_string(fail_at) + " fails");
    MemorySource source(s.bytes, 0, 512);
    source.fail_at = fail_at;
    int error = -1;
    File file(zolvan_file_open_callbacks(&source, &SEEKABLE, &error));
    if (file == nullptr) {
      EXPECT_EQ(error, ZOLVAN_ERROR_IO);
      source.position = 0;
      file = open_callbacks(&source, SEEKABLE);
      ASSERT_NE(file, nullptr);
    }
    Samples all, piece(1500 * 2);
    int failures = 0;
    for (;;) {
      const int64_t got = zolvan_file_read(file.get(), piece.data(), 1500);
      if (got == ZOLVAN_ERROR_IO && ++failures == 1) continue;
      ASSERT_GE(got, 0) << zolvan_strerror(static_cast<int>(got));
      if (got == 0) break;
      all.insert(all.end(), piece.begin(), piece.begin() + got * 2);
    }
    EXPECT_GT(source.reads, fail_at) << "the failure never came";
    EXPECT_EQ(all, s.expected);

    // A seek whose walk or pre-roll meets the failure.
    MemorySource again(s.bytes, 0, 512);
    File seeking = open_callbacks(&again, SEEKABLE);
    ASSERT_EQ(check_seek(seeking.get(), s, 1000, 10), "");
    again.reads = 0;
    again.fail_at = fail_at;
    const int status = zolvan_file_seek(seeking.get(), s.frames() - 5);
    if (status != ZOLVAN_OK) {
      EXPECT_EQ(status, ZOLVAN_ERROR_IO);
      EXPECT_EQ(zolvan_file_tell(seeking.get()), 1010);
      Samples next(20);
      EXPECT_EQ(zolvan_file_read(seeking.get(), next.data(), 10), 10);
      EXPECT_EQ(next, frames_of(s.expected, 2, 1010, 10));
    }
    EXPECT_EQ(check_seek(seeking.get(), s, s.frames() - 5, 10), "");
  }
}

// Damaged and odd streams: the header's verdict, or a whole reading equal
// to zolvandec --gapless and seeks that agree with it; never a crash.
TEST(ZolvanFile, DamagedStreams) {
  const Bytes music = read_file(TESTDATA + "/music-stereo.zlv");
  const Bytes mix = read_file(TESTDATA + "/mix-3ch-24bit.zlv");
  struct Case {
    std::string name;
    Bytes bytes;
    int status;  // of opening
  };
  auto with = [](Bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
  };
  std::vector<Case> cases = {
      {"empty", {}, ZOLVAN_ERROR_NOT_A_STREAM},
      {"3 bytes", Bytes(music.begin(), music.begin() + 3), ZOLVAN_ERROR_NOT_A_STREAM},
      {"version 1", with(music, 3, 1), ZOLVAN_ERROR_WRONG_VERSION},
      {"0 channels", with(music, 4, 0), ZOLVAN_ERROR_UNSUPPORTED_CHANNELS},
      {"9 channels", with(music, 4, 9), ZOLVAN_ERROR_UNSUPPORTED_CHANNELS},
      {"header cut after the channels", Bytes(music.begin(), music.begin() + 5), ZOLVAN_ERROR_NO_SAMPLE_RATE},
      {"0 Hz", with(with(with(with(music, 5, 0), 6, 0), 7, 0), 8, 0), ZOLVAN_ERROR_NO_SAMPLE_RATE},
      {"header only", Bytes(music.begin(), music.begin() + 13), ZOLVAN_OK},
      {"count 0", with(with(with(with(music, 9, 0), 10, 0), 11, 0), 12, 0), ZOLVAN_OK},
      {"count 1 of 2 channels", with(with(with(with(music, 9, 1), 10, 0), 11, 0), 12, 0), ZOLVAN_OK},
      {"3 channels read as 1", with(mix, 4, 1), ZOLVAN_OK},
      {"3 channels read as 8", with(mix, 4, 8), ZOLVAN_OK},
  };
  for (size_t cut : {size_t{14}, size_t{15}, size_t{16}, music.size() / 3, music.size() - 1}) {
    cases.push_back({"cut at " + std::to_string(cut), Bytes(music.begin(), music.begin() + cut), ZOLVAN_OK});
  }
  std::mt19937 random(test_seed(2102));
  for (int channels : {1, 2, 7}) {
    Bytes noise(music.begin(), music.begin() + 13);
    noise[4] = static_cast<uint8_t>(channels);
    for (int i = 0; i < 20000; ++i) noise.push_back(static_cast<uint8_t>(random()));
    // Small record lengths, so that the noise makes several blocks.
    for (size_t i = 13; i + 1 < noise.size(); i += 1 + random() % 300) noise[i + 1] = static_cast<uint8_t>(random() % 2);
    cases.push_back({"random bytes, " + std::to_string(channels) + " channels", noise, ZOLVAN_OK});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int error = -1;
    File file(zolvan_file_open_memory(c.bytes.data(), c.bytes.size(), &error));
    EXPECT_EQ(error, c.status) << zolvan_strerror(error);
    EXPECT_EQ(file != nullptr, c.status == ZOLVAN_OK);
    if (file == nullptr) continue;
    TestStream s = make_stream(c.name, c.bytes, false);
    s.bytes.resize(std::max<size_t>(s.bytes.size(), ZOLVAN_HEADER_BYTES), 0);  // for length()
    EXPECT_EQ(read_all(file.get(), 5000), s.expected);
    for (int i = 0; i < 30; ++i) {
      const int64_t frame = std::uniform_int_distribution<int64_t>(0, s.frames() + 2 * BLOCK)(random);
      ASSERT_EQ(check_seek(file.get(), s, frame, 2000), "");
    }
  }
}

// Null handles and pointers give ZOLVAN_ERROR_NULL_ARGUMENT, a missing file
// ZOLVAN_ERROR_IO; the new statuses have texts of their own.
TEST(ZolvanFile, MisuseGivesAStatus) {
  int error = -1;
  EXPECT_EQ(zolvan_file_open_path(nullptr, &error), nullptr);
  EXPECT_EQ(error, ZOLVAN_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(zolvan_file_open_path("/nonexistent/zolvan.zlv", &error), nullptr);
  EXPECT_EQ(error, ZOLVAN_ERROR_IO);
  EXPECT_EQ(zolvan_file_open_memory(nullptr, 5, &error), nullptr);
  EXPECT_EQ(error, ZOLVAN_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(zolvan_file_open_callbacks(nullptr, nullptr, &error), nullptr);
  EXPECT_EQ(error, ZOLVAN_ERROR_NULL_ARGUMENT);
  const zolvan_io_callbacks no_read = {nullptr, source_seek, source_tell};
  EXPECT_EQ(zolvan_file_open_callbacks(nullptr, &no_read, &error), nullptr);
  EXPECT_EQ(error, ZOLVAN_ERROR_NULL_ARGUMENT);
  zolvan_stream_info info;
  int16_t pcm[2];
  float f[2];
  EXPECT_EQ(zolvan_file_info(nullptr, &info), ZOLVAN_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(zolvan_file_seekable(nullptr), ZOLVAN_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(zolvan_file_length(nullptr), ZOLVAN_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(zolvan_file_read(nullptr, pcm, 1), ZOLVAN_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(zolvan_file_read_float(nullptr, f, 1), ZOLVAN_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(zolvan_file_seek(nullptr, 0), ZOLVAN_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(zolvan_file_tell(nullptr), ZOLVAN_ERROR_NULL_ARGUMENT);
  zolvan_file_close(nullptr);

  File file = open_memory(stream_named("speech-mono").bytes);
  EXPECT_EQ(zolvan_file_info(file.get(), nullptr), ZOLVAN_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(zolvan_file_read(file.get(), nullptr, 1), ZOLVAN_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(zolvan_file_read(file.get(), nullptr, 0), 0);
  EXPECT_EQ(zolvan_file_tell(file.get()), 0);

  const std::string unknown = zolvan_strerror(INT_MIN);
  std::vector<std::string> texts;
  for (int status : {ZOLVAN_ERROR_NOT_SEEKABLE, ZOLVAN_ERROR_IO}) texts.push_back(zolvan_strerror(status));
  for (int status = ZOLVAN_OK; status >= ZOLVAN_ERROR_TOO_LATE; --status) {
    EXPECT_EQ(std::count(texts.begin(), texts.end(), zolvan_strerror(status)), 0) << status;
  }
  EXPECT_NE(texts[0], texts[1]);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), unknown), 0);
}

// Four handles on one stream in four threads, each seeking and reading at
// random, give the whole reading's samples.
TEST(ZolvanFile, HandlesInThreads) {
  const TestStream& s = stream_named("tuned 5 channels");
  std::vector<std::string> failures(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, &failures, t] {
      std::mt19937 random(static_cast<uint32_t>(2103 + t));
      int error = -1;
      File file(zolvan_file_open_memory(s.bytes.data(), s.bytes.size(), &error));
      if (file == nullptr) {
        failures[static_cast<size_t>(t)] = zolvan_strerror(error);
        return;
      }
      for (int i = 0; i < 40 && failures[static_cast<size_t>(t)].empty(); ++i) {
        const int64_t frame = std::uniform_int_distribution<int64_t>(0, s.frames())(random);
        failures[static_cast<size_t>(t)] = check_seek(file.get(), s, frame, 2000);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

}  // namespace
