// Tests of the stream decoder on memory: the golden streams at every
// kernel level, also several streams decoded side by side (interleaved and
// in threads), the header verdicts, and the block loop's end-of-source
// logic, block limit, events and sink failures.
#include "decoder/stream_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/cpu_features.h"
#include "common/stream_format.h"
#include "common/wave_file.h"
#include "tests/golden.h"
#include "tests/test_support.h"

namespace {

const std::string TESTDATA = ZOLVAN_TESTDATA_DIR;

// A buffer as a byte source that behaves like a file stream at its end.
struct Memory {
  Bytes bytes;
  size_t position = 0;
  bool ended = false;
};

size_t memory_read(void* context, uint8_t* dest, size_t count) {
  auto* m = static_cast<Memory*>(context);
  const size_t left = m->bytes.size() - m->position;
  if (count > left) m->ended = true;
  const size_t n = std::min(count, left);
  if (n > 0) std::memcpy(dest, m->bytes.data() + m->position, n);
  m->position += n;
  return n;
}

bool memory_ended(void* context) { return static_cast<Memory*>(context)->ended; }

StreamSource source_of(Memory* m) {
  StreamSource s;
  s.read = memory_read;
  s.ended = memory_ended;
  s.context = m;
  return s;
}

// Takes whole blocks until its room runs out, then fewer samples.
struct Collector {
  uint32_t room = UINT32_MAX;
  std::vector<int16_t> samples;
};

uint32_t collect(void* context, const int16_t* samples, uint32_t count) {
  auto* c = static_cast<Collector*>(context);
  const uint32_t n = std::min(count, c->room);
  c->room -= n;
  c->samples.insert(c->samples.end(), samples, samples + n);
  return n;
}

SampleSink sink_of(Collector* c) {
  SampleSink s;
  s.write = collect;
  s.context = c;
  return s;
}

Bytes header(uint8_t channels, uint8_t version = 0) {
  Bytes b = {'Z', 'V', '1', version, channels};
  put_le32(&b, 44100);
  put_le32(&b, 1000);
  return b;
}

// An empty payload: every field reads as zero bits, a silent pair.
void add_record(Bytes* stream, size_t payload_bytes = 0) {
  put_le16(stream, static_cast<uint32_t>(payload_bytes));
  stream->resize(stream->size() + payload_bytes, 0);
}

Bytes stream_of(uint8_t channels, int blocks) {
  Bytes s = header(channels);
  for (int b = 0; b < blocks; ++b)
    for (int p = 0; p < channels; p += 2) add_record(&s, 19);
  return s;
}

struct HeaderCase {
  std::string name;
  Bytes bytes;
  StreamHeaderStatus status;
  int channels;  // checked when the magic and version pass
};

TEST(StreamHeader, Verdicts) {
  const std::vector<HeaderCase> cases = {
      {"empty", {}, StreamHeaderStatus::NotAStream, -1},
      {"three bytes", {'Z', 'V', '1'}, StreamHeaderStatus::NotAStream, -1},
      {"wrong magic", {'Z', 'V', '2', 0, 2}, StreamHeaderStatus::NotAStream, -1},
      {"version 1", header(2, 1), StreamHeaderStatus::WrongVersion, -1},
      {"magic only: 0 channels", {'Z', 'V', '1', 0}, StreamHeaderStatus::UnsupportedChannels, 0},
      {"0 channels", header(0), StreamHeaderStatus::UnsupportedChannels, 0},
      {"9 channels", header(9), StreamHeaderStatus::UnsupportedChannels, 9},
      {"255 channels", header(255), StreamHeaderStatus::UnsupportedChannels, 255},
      {"1 channel", header(1), StreamHeaderStatus::Ok, 1},
      {"8 channels", header(8), StreamHeaderStatus::Ok, 8},
      {"cut after the channel byte", {'Z', 'V', '1', 0, 2, 0x44}, StreamHeaderStatus::Ok, 2},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    Memory m{c.bytes};
    StreamHeader h;
    EXPECT_EQ(stream_read_header(source_of(&m), &h), c.status);
    if (c.channels >= 0) {
      EXPECT_EQ(h.channels, c.channels);
    }
  }
}

struct LoopCase {
  std::string name;
  Bytes stream;
  uint32_t max_blocks;
  uint32_t blocks_written;
};

TEST(StreamDecodeBlocks, BlocksWrittenAndEndOfSource) {
  Bytes cut_payload = stream_of(2, 3);
  cut_payload.pop_back();
  Bytes cut_length = stream_of(3, 2);
  put_le16(&cut_length, 19);
  cut_length.pop_back();  // one byte of the next block's first length
  Bytes long_length = stream_of(1, 1);
  put_le16(&long_length, 0xFFFF);
  Bytes empty_records = header(8);
  for (int i = 0; i < 4 * 3; ++i) add_record(&empty_records, 0);
  const std::vector<LoopCase> cases = {
      {"header only", header(2), 0, 0},
      {"three stereo blocks", stream_of(2, 3), 0, 3},
      {"last payload cut by one byte", cut_payload, 0, 2},
      {"next length cut", cut_length, 0, 2},
      {"length past the end", long_length, 0, 1},
      {"empty records, 8 channels", empty_records, 0, 3},
      {"limit below the stream", stream_of(1, 5), 2, 2},
      {"limit above the stream", stream_of(1, 5), 9, 5},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    Memory m{c.stream};
    StreamHeader h;
    ASSERT_EQ(stream_read_header(source_of(&m), &h), StreamHeaderStatus::Ok);
    Collector out;
    StreamDecodeOptions options;
    options.max_blocks = c.max_blocks;
    const StreamDecodeResult r = stream_decode_blocks(source_of(&m), h.channels, sink_of(&out), options);
    EXPECT_EQ(r.blocks_written, c.blocks_written);
    EXPECT_FALSE(r.write_failed);
    EXPECT_EQ(out.samples.size(), size_t{c.blocks_written} * h.channels * BLOCK_LENGTH);
  }
}

// A WAVE file in memory, written through the library's writer as the
// program writes its output file.
struct WaveImage {
  Bytes bytes;
  size_t position = 0;
  WaveWriter writer;
};

size_t image_write(void* context, const uint8_t* src, size_t count) {
  auto* image = static_cast<WaveImage*>(context);
  if (image->bytes.size() < image->position + count) image->bytes.resize(image->position + count);
  std::memcpy(image->bytes.data() + image->position, src, count);
  image->position += count;
  return count;
}

int image_seek(void* context, uint32_t offset) {
  static_cast<WaveImage*>(context)->position = offset;
  return 1;
}

uint32_t image_samples_write(void* context, const int16_t* samples, uint32_t count) {
  return wave_write_samples(&static_cast<WaveImage*>(context)->writer, samples, count);
}

// The golden streams decoded in memory give the golden WAVE files byte for
// byte at every kernel level; one process decodes every stream, so nothing
// of one stream (overlap, noise generator) leaks into the next.
TEST(StreamDecodeBlocks, GoldenStreamsAtEveryLevel) {
  for (SimdLevel level : simd_levels_available()) {
    ScopedKernelLevel guard(level);
    for (const char* name : GOLDEN_VECTORS) {
      SCOPED_TRACE(std::string(name) + ", kernels " + simd_level_name(level));
      Memory m{read_file(TESTDATA + "/" + name + ".zlv")};
      const Bytes golden = read_file(TESTDATA + "/" + name + ".decoded.wav");
      ASSERT_FALSE(golden.empty());
      StreamHeader h;
      ASSERT_EQ(stream_read_header(source_of(&m), &h), StreamHeaderStatus::Ok);
      WaveImage out;
      ASSERT_EQ(wave_write_header(&out.writer, image_write, image_seek, &out, h.channels, 16, 0, h.sample_rate, 0), 1);
      SampleSink sink;
      sink.write = image_samples_write;
      sink.context = &out;
      const StreamDecodeResult r = stream_decode_blocks(source_of(&m), h.channels, sink, StreamDecodeOptions{});
      EXPECT_FALSE(r.write_failed);
      ASSERT_EQ(wave_finalize(&out.writer), 1);
      EXPECT_EQ(first_wave_difference(golden, out.bytes), "");
    }
  }
}

// One golden stream decoded record by record through a StreamDecoder of its
// own: the records cut out of the stream in stream order, and the samples
// of the blocks decoded so far.
class RecordByRecord {
 public:
  explicit RecordByRecord(const std::string& name) {
    const Bytes bytes = read_file(TESTDATA + "/" + name + ".zlv");
    Memory m{bytes};
    EXPECT_EQ(stream_read_header(source_of(&m), &header_), StreamHeaderStatus::Ok) << name;
    // Golden streams end with a whole block.
    size_t at = m.position;
    while (at + RECORD_LENGTH_BYTES <= bytes.size()) {
      const size_t length = load_le16(&bytes[at]);
      at += RECORD_LENGTH_BYTES;
      EXPECT_LE(at + length, bytes.size()) << name;
      records_.emplace_back(bytes.begin() + at, bytes.begin() + std::min(at + length, bytes.size()));
      at += length;
    }
    EXPECT_EQ(at, bytes.size()) << name;
    EXPECT_EQ(records_.size() % pairs(), 0u) << name;
    decoder_.reset(stream_decoder_create(header_.channels));
    EXPECT_NE(decoder_, nullptr);
    block_.resize(static_cast<size_t>(header_.channels) * BLOCK_LENGTH);
  }

  bool done() const { return next_ == records_.size(); }

  // Decodes the next record; the last record of a block adds the block to
  // the samples.
  void step() {
    const int p = 2 * static_cast<int>(next_ % pairs());
    const Bytes& record = records_[next_++];
    stream_decoder_decode_record(decoder_.get(), p, record.data(), record.size(), block_.data());
    if (next_ % pairs() == 0) samples_.insert(samples_.end(), block_.begin(), block_.end());
  }

  void run_to_end() {
    while (!done()) step();
  }

  Bytes wave() const { return wave16_image(header_.channels, header_.sample_rate, samples_); }

 private:
  size_t pairs() const { return static_cast<size_t>(header_.channels + 1) / 2; }

  StreamHeader header_{};
  std::vector<Bytes> records_;
  size_t next_ = 0;
  std::unique_ptr<StreamDecoder, void (*)(StreamDecoder*)> decoder_{nullptr, stream_decoder_destroy};
  std::vector<int16_t> block_;
  std::vector<int16_t> samples_;
};

// Decoders of different streams share nothing: the golden streams (mono,
// stereo, three channels) decoded side by side, interleaved record by
// record in one thread and each in its own thread at the same time, give
// exactly the samples of the golden decoded files at every kernel level.
// (Build this test with -fsanitize=thread to see races as well as wrong
// samples.)
TEST(StreamDecoder, StreamsSideBySideGiveTheGoldenSamples) {
  constexpr size_t STREAMS = std::size(GOLDEN_VECTORS);
  std::vector<Bytes> golden;
  for (const char* name : GOLDEN_VECTORS) golden.push_back(read_file(TESTDATA + "/" + name + ".decoded.wav"));
  for (SimdLevel level : simd_levels_available()) {
    ScopedKernelLevel guard(level);
    // The threads first, each creating its decoder, so that in a fresh
    // process they also build the read-only tables at the same time.
    std::vector<std::unique_ptr<RecordByRecord>> threaded(STREAMS);
    std::latch start(STREAMS);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < STREAMS; ++i) {
      threads.emplace_back([&start, &threaded, i] {
        start.arrive_and_wait();
        threaded[i] = std::make_unique<RecordByRecord>(GOLDEN_VECTORS[i]);
        threaded[i]->run_to_end();
      });
    }
    for (std::thread& t : threads) t.join();

    std::vector<std::unique_ptr<RecordByRecord>> interleaved;
    for (const char* name : GOLDEN_VECTORS) interleaved.push_back(std::make_unique<RecordByRecord>(name));
    for (bool any = true; any;) {
      any = false;
      for (auto& decoding : interleaved) {
        if (decoding->done()) continue;
        decoding->step();
        any = true;
      }
    }

    for (size_t i = 0; i < STREAMS; ++i) {
      SCOPED_TRACE(std::string(GOLDEN_VECTORS[i]) + ", kernels " + simd_level_name(level));
      EXPECT_EQ(first_wave_difference(golden[i], interleaved[i]->wave()), "") << "interleaved";
      EXPECT_EQ(first_wave_difference(golden[i], threaded[i]->wave()), "") << "in threads";
    }
  }
}

// The events in the order the loop met them.
struct EventLog {
  std::vector<std::string> lines;
};

void log_begun(void* context, uint32_t block) {
  static_cast<EventLog*>(context)->lines.push_back("begun " + std::to_string(block));
}

void log_write_failed(void* context, uint32_t block) {
  static_cast<EventLog*>(context)->lines.push_back("write failed " + std::to_string(block));
}

StreamDecodeOptions logging_options(EventLog* log) {
  StreamDecodeOptions options;
  options.events.block_begun = log_begun;
  options.events.write_failed = log_write_failed;
  options.events.context = log;
  return options;
}

// Every block begun is reported before its write, also the last iteration
// that meets the end of the source; a short write is reported for its
// block, decoding goes on, and the loop prints nothing itself.
TEST(StreamDecodeBlocks, ShortSinkWriteIsReportedAndDecodingGoesOn) {
  Memory m{stream_of(2, 3)};
  StreamHeader h;
  ASSERT_EQ(stream_read_header(source_of(&m), &h), StreamHeaderStatus::Ok);
  Collector out;
  out.room = 2 * BLOCK_LENGTH + 100;  // the second block is cut, the third refused
  EventLog log;
  testing::internal::CaptureStdout();
  const StreamDecodeResult r = stream_decode_blocks(source_of(&m), 2, sink_of(&out), logging_options(&log));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::vector<std::string> expected = {"begun 1", "begun 2", "write failed 2", "begun 3", "write failed 3",
                                             "begun 4"};
  EXPECT_EQ(log.lines, expected);
  EXPECT_TRUE(r.write_failed);
  EXPECT_EQ(r.blocks_written, 1u);
  EXPECT_EQ(m.position, m.bytes.size());  // every record was still read
}

}  // namespace
