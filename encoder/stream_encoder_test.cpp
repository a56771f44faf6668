// Tests of the stream encoder in memory: the golden streams at every
// kernel level, also with several streams coded at once (interleaved and in
// threads), the header, the records per block and the events of the block
// loop, and a sink that stops taking bytes.
#include "encoder/stream_encoder.h"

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

// Interleaved samples handed out front to back.
struct Samples {
  std::vector<int16_t> samples;
  size_t position = 0;
};

uint32_t samples_read(void* context, int16_t* dest, uint32_t count) {
  auto* s = static_cast<Samples*>(context);
  const auto n = static_cast<uint32_t>(std::min<size_t>(count, s->samples.size() - s->position));
  std::copy_n(s->samples.begin() + static_cast<ptrdiff_t>(s->position), n, dest);
  s->position += n;
  return n;
}

// A WAVE image read through the library's reader, as the program reads its
// input file.
struct WaveImage {
  const Bytes* bytes = nullptr;
  size_t position = 0;
  WaveReader reader;
};

size_t image_read(void* context, uint8_t* dest, size_t count) {
  auto* image = static_cast<WaveImage*>(context);
  const size_t n = std::min(count, image->bytes->size() - image->position);
  if (n > 0) std::memcpy(dest, image->bytes->data() + image->position, n);
  image->position += n;
  return n;
}

uint32_t image_samples_read(void* context, int16_t* dest, uint32_t count) {
  return wave_read_samples(&static_cast<WaveImage*>(context)->reader, dest, count);
}

// Takes bytes until its room runs out, then fewer.
struct ByteSink {
  size_t room = SIZE_MAX;
  Bytes bytes;
  int short_writes = 0;
};

size_t sink_write(void* context, const uint8_t* bytes, size_t count) {
  auto* sink = static_cast<ByteSink*>(context);
  const size_t n = std::min(count, sink->room);
  sink->room -= n;
  sink->bytes.insert(sink->bytes.end(), bytes, bytes + n);
  if (n < count) sink->short_writes += 1;
  return n;
}

StreamSink sink_of(ByteSink* sink) {
  StreamSink s;
  s.write = sink_write;
  s.context = sink;
  return s;
}

// The events in the order the loop met them.
struct EventLog {
  std::vector<std::string> lines;
};

void log_begun(void* context, uint32_t block) {
  static_cast<EventLog*>(context)->lines.push_back("begun " + std::to_string(block));
}

void log_clamped(void* context, uint32_t block, int first_channel, int count) {
  static_cast<EventLog*>(context)->lines.push_back("clamped " + std::to_string(block) + " " +
                                                   std::to_string(first_channel) + " " + std::to_string(count));
}

StreamEncodeOptions logging_options(EventLog* log) {
  StreamEncodeOptions options;
  options.events.block_begun = log_begun;
  options.events.scalefactors_clamped = log_clamped;
  options.events.context = log;
  return options;
}

StreamHeader header_for(int channels, uint32_t rate, uint32_t samples) {
  StreamHeader h;
  h.channels = static_cast<uint8_t>(channels);
  h.sample_rate = rate;
  h.sample_count = samples;
  return h;
}

// A ramp through the 16-bit range, different in every channel.
std::vector<int16_t> ramp(size_t count) {
  std::vector<int16_t> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(static_cast<int32_t>((i * 977) % 60000) - 30000);
  return out;
}

// The records after the header; an empty list when they do not end exactly
// at the end of the stream.
std::vector<Bytes> records_of(const Bytes& stream) {
  std::vector<Bytes> records;
  size_t position = STREAM_HEADER_BYTES;
  while (position + RECORD_LENGTH_BYTES <= stream.size()) {
    const size_t length = load_le16(&stream[position]);
    position += RECORD_LENGTH_BYTES;
    if (position + length > stream.size()) return {};
    records.emplace_back(stream.begin() + static_cast<ptrdiff_t>(position),
                         stream.begin() + static_cast<ptrdiff_t>(position + length));
    position += length;
  }
  if (position != stream.size()) return {};
  return records;
}

// The golden inputs coded in memory, through the WAVE reader as the program
// does, give the golden streams byte for byte at every kernel level; one
// process codes every stream, so nothing of one stream leaks into the next.
TEST(StreamEncode, GoldenStreamsAtEveryLevel) {
  for (SimdLevel level : simd_levels_available()) {
    ScopedKernelLevel guard(level);
    for (const char* name : GOLDEN_VECTORS) {
      SCOPED_TRACE(std::string(name) + ", kernels " + simd_level_name(level));
      const Bytes input = read_file(TESTDATA + "/" + name + ".wav");
      const Bytes golden = read_file(TESTDATA + "/" + name + ".zlv");
      ASSERT_FALSE(golden.empty());
      WaveImage image;
      image.bytes = &input;
      ASSERT_EQ(wave_parse_header(&image.reader, image_read, &image), 1);
      SampleSource source;
      source.read = image_samples_read;
      source.context = &image;
      ByteSink out;
      const StreamEncodeResult r =
          stream_encode(source, header_for(image.reader.channels, image.reader.sample_rate, image.reader.total_samples),
                        sink_of(&out), StreamEncodeOptions{});
      EXPECT_EQ(first_stream_difference(golden, out.bytes), "");
      EXPECT_FALSE(r.write_failed);
      EXPECT_EQ(r.record_bytes, out.bytes.size() - STREAM_HEADER_BYTES);
    }
  }
}

// A golden input's samples (through the WAVE reader, as the program reads
// them), its stream header and its golden stream.
struct GoldenInput {
  std::string name;
  StreamHeader header;
  std::vector<int16_t> samples;  // interleaved
  Bytes golden;
};

GoldenInput read_golden_input(const char* name) {
  GoldenInput in;
  in.name = name;
  in.golden = read_file(TESTDATA + "/" + name + ".zlv");
  const Bytes wave = read_file(TESTDATA + "/" + name + ".wav");
  WaveImage image;
  image.bytes = &wave;
  EXPECT_EQ(wave_parse_header(&image.reader, image_read, &image), 1) << name;
  in.header = header_for(image.reader.channels, image.reader.sample_rate, image.reader.total_samples);
  int16_t chunk[4096];
  for (uint32_t n; (n = wave_read_samples(&image.reader, chunk, 4096)) > 0;) {
    in.samples.insert(in.samples.end(), chunk, chunk + n);
  }
  return in;
}

// One stream coded block by block on a StreamEncoder of its own, as
// stream_encode codes it: the header, then a block per channels x 1024
// samples, the last one short or full.
class BlockByBlock {
 public:
  explicit BlockByBlock(const GoldenInput& input)
      : input_(input), encoder_(stream_encoder_create(input.header), stream_encoder_destroy) {
    stream_.resize(STREAM_HEADER_BYTES);
    stream_encoder_header(encoder_.get(), stream_.data());
  }
  bool done() const { return position_ >= input_.samples.size(); }
  void code_next_block() {
    const size_t channels = input_.header.channels;
    const size_t n = std::min(channels * BLOCK_LENGTH, input_.samples.size() - position_);
    uint8_t records[STREAM_BLOCK_MAX_BYTES];
    const size_t bytes = stream_encoder_code_block(encoder_.get(), input_.samples.data() + position_,
                                                   static_cast<uint32_t>(n / channels), records, nullptr);
    stream_.insert(stream_.end(), records, records + bytes);
    position_ += n;
  }
  const Bytes& stream() const { return stream_; }

 private:
  const GoldenInput& input_;
  std::unique_ptr<StreamEncoder, void (*)(StreamEncoder*)> encoder_;
  size_t position_ = 0;
  Bytes stream_;
};

// The golden inputs (mono, stereo, three channels: different pairs and
// channel slots) coded at the same time by one StreamEncoder each give the
// golden streams byte for byte, at every kernel level: each in a thread of
// its own, the threads let go together (in a new process they also build
// the shared tables together) and coding every stream a few times over,
// and interleaved block by block in one thread. Any state the stages shared
// between streams would mix them.
TEST(StreamEncoder, StreamsCodedAtOnceEqualSeparateRuns) {
  std::vector<GoldenInput> inputs;
  for (const char* name : GOLDEN_VECTORS) inputs.push_back(read_golden_input(name));
  ASSERT_GE(inputs.size(), 2u);
  for (const GoldenInput& in : inputs) ASSERT_FALSE(in.golden.empty()) << in.name;
  for (SimdLevel level : simd_levels_available()) {
    ScopedKernelLevel guard(level);
    SCOPED_TRACE(std::string("kernels ") + simd_level_name(level));
    {
      constexpr int ROUNDS = 3;
      std::vector<std::vector<Bytes>> streams(inputs.size());
      std::latch start(static_cast<ptrdiff_t>(inputs.size()));
      std::vector<std::thread> threads;
      for (size_t i = 0; i < inputs.size(); ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          for (int round = 0; round < ROUNDS; ++round) {
            BlockByBlock coder(inputs[i]);
            while (!coder.done()) coder.code_next_block();
            streams[i].push_back(coder.stream());
          }
        });
      }
      for (std::thread& t : threads) t.join();
      for (size_t i = 0; i < inputs.size(); ++i) {
        ASSERT_EQ(streams[i].size(), static_cast<size_t>(ROUNDS));
        for (int round = 0; round < ROUNDS; ++round) {
          EXPECT_EQ(first_stream_difference(inputs[i].golden, streams[i][round]), "")
              << inputs[i].name << ", in a thread, round " << round;
        }
      }
    }
    {
      std::vector<std::unique_ptr<BlockByBlock>> coders;
      for (const GoldenInput& in : inputs) coders.push_back(std::make_unique<BlockByBlock>(in));
      for (bool any = true; any;) {
        any = false;
        for (auto& coder : coders) {
          if (coder->done()) continue;
          coder->code_next_block();
          any = true;
        }
      }
      for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(first_stream_difference(inputs[i].golden, coders[i]->stream()), "")
            << inputs[i].name << ", interleaved";
      }
    }
  }
}

// Lengths around block boundaries: the header, one record per channel pair
// for every read that delivers samples, and one block_begun event per block
// before it is coded (the encoder never clamps a scalefactor difference:
// neighbouring band precisions differ by at most 7).
TEST(StreamEncode, HeaderRecordsAndEvents) {
  struct Case {
    int channels;
    size_t samples;  // all channels together
    uint32_t blocks;
  };
  const Case cases[] = {
      {1, 0, 0},
      {1, 1023, 1},
      {2, 2 * 2048, 2},          // an exact multiple: no empty last block
      {2, 2 * 2048 + 2, 3},
      {2, 2 * 1024 + 1, 2},      // the last read delivers one sample: a block of 0 frames
      {3, 3 * 1100, 2},          // two records per block, the second with a silent partner
      {8, 8 * 600, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.samples) + " samples");
    Samples in{ramp(c.samples)};
    SampleSource source;
    source.read = samples_read;
    source.context = &in;
    ByteSink out;
    EventLog log;
    const StreamEncodeResult r = stream_encode(source, header_for(c.channels, 32000, static_cast<uint32_t>(c.samples)),
                                               sink_of(&out), logging_options(&log));
    EXPECT_EQ(r.blocks, c.blocks);
    EXPECT_FALSE(r.write_failed);
    ASSERT_GE(out.bytes.size(), static_cast<size_t>(STREAM_HEADER_BYTES));
    Bytes expected_header = {'Z', 'V', '1', 0, static_cast<uint8_t>(c.channels)};
    put_le32(&expected_header, 32000);
    put_le32(&expected_header, static_cast<uint32_t>(c.samples));
    EXPECT_EQ(Bytes(out.bytes.begin(), out.bytes.begin() + STREAM_HEADER_BYTES), expected_header);
    EXPECT_EQ(r.record_bytes, out.bytes.size() - STREAM_HEADER_BYTES);
    EXPECT_EQ(records_of(out.bytes).size(), size_t{c.blocks} * static_cast<size_t>((c.channels + 1) / 2));
    std::vector<std::string> expected_events;
    for (uint32_t b = 1; b <= c.blocks; ++b) expected_events.push_back("begun " + std::to_string(b));
    EXPECT_EQ(log.lines, expected_events);
  }
}

// A sink that stops taking bytes: nothing is written after the first short
// write, and no block begins after the one in which it happened.
TEST(StreamEncode, ShortSinkWriteStopsTheStream) {
  // A stereo ramp of five blocks; the complete stream, to cut.
  const std::vector<int16_t> samples = ramp(2 * 5 * 1024);
  Samples whole{samples};
  SampleSource source;
  source.read = samples_read;
  source.context = &whole;
  ByteSink full;
  const StreamHeader header = header_for(2, 44100, static_cast<uint32_t>(samples.size()));
  ASSERT_FALSE(stream_encode(source, header, sink_of(&full), StreamEncodeOptions{}).write_failed);
  const std::vector<Bytes> records = records_of(full.bytes);
  ASSERT_EQ(records.size(), 5u);
  const size_t record2_end = STREAM_HEADER_BYTES + 2 + records[0].size() + 2 + records[1].size();

  struct Case {
    std::string name;
    size_t room;
    uint32_t blocks_begun;
  };
  const Case cases[] = {
      {"inside the magic", 2, 0},
      {"inside the header fields", 7, 0},
      {"inside the first record", STREAM_HEADER_BYTES + 5, 1},
      {"inside the second record's length", record2_end - records[1].size() - 1, 2},
      {"at the end of the second record", record2_end, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Samples in{samples};
    source.context = &in;
    ByteSink out;
    out.room = c.room;
    EventLog log;
    const StreamEncodeResult r = stream_encode(source, header, sink_of(&out), logging_options(&log));
    EXPECT_TRUE(r.write_failed);
    EXPECT_EQ(out.short_writes, 1);
    EXPECT_EQ(out.bytes, Bytes(full.bytes.begin(), full.bytes.begin() + static_cast<ptrdiff_t>(c.room)));
    EXPECT_EQ(r.blocks, c.blocks_begun);
    EXPECT_EQ(log.lines.size(), c.blocks_begun);
  }
}

}  // namespace
