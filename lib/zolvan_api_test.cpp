// Tests of libzolvan's C interface: its streams and samples equal the golden
// vectors and what the programs write, however the input is cut into
// pieces; a cut stream gives its complete blocks; every misuse gives a
// status and leaves the handle usable; handles used at once, in threads or
// interleaved in one thread, give the results of separate runs.
#include "zolvan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/stream_format.h"
#include "common/wave_file.h"
#include "decoder/stream_decoder.h"
#include "tests/golden.h"
#include "tests/test_support.h"
#include "tools/demo_signal.h"

namespace {

const std::string TESTDATA = ZOLVAN_TESTDATA_DIR;
const std::string ENCODER = ZOLVAN_ENCODER_PATH;
const std::string DECODER = ZOLVAN_DECODER_PATH;

// Not a library status: the test's helpers saw the library break its own
// rules (a call that took no byte or more bytes than it was given).
constexpr int BROKEN_PROTOCOL = 1000;

// Source audio as zolvan sees it: the samples the WAVE reader delivers
// (24-bit input becomes 16-bit) and the header fields it writes.
struct Audio {
  int channels = 0;
  uint32_t sample_rate = 0;
  uint32_t declared = 0;  // total samples the file declares, all channels
  std::vector<int16_t> samples;
};

Audio read_wave(const std::string& path) {
  Audio audio;
  WaveStatus status;
  WaveFile* file = wave_open_read(path.c_str(), &status);
  if (file == nullptr) return audio;
  audio.channels = static_cast<int>(file->channels);
  audio.sample_rate = file->sample_rate;
  audio.declared = file->total_samples;
  int16_t buffer[4096];
  uint32_t n;
  while ((n = wave_read_samples(&file->reader, buffer, 4096)) > 0) {
    audio.samples.insert(audio.samples.end(), buffer, buffer + n);
  }
  wave_close(file);
  return audio;
}

Audio demo_audio(int channels, uint32_t rate, double seconds) {
  Audio audio;
  audio.channels = channels;
  audio.sample_rate = rate;
  audio.samples = make_demo_signal(channels, rate, seconds);
  audio.declared = static_cast<uint32_t>(audio.samples.size());
  return audio;
}

// ---- Encoding through the interface ----

struct Encoded {
  int status = ZOLVAN_OK;  // the first status other than ZOLVAN_OK
  Bytes stream;
  int clamped = 0;  // scalefactor differences written as -31 or 31, all blocks
};

// One stream coded as zolvan codes its input: blocks of 1024 frames, the
// last one the rest (an input of whole blocks ends without an empty one).
class ApiEncoder {
 public:
  explicit ApiEncoder(const Audio& audio) : audio_(audio), out_(ZOLVAN_BLOCK_MAX_BYTES) {
    result_.status = -12345;
    handle_ = zolvan_encoder_create(audio.channels, audio.sample_rate, audio.declared, &result_.status);
    if (handle_ == nullptr) return;
    result_.stream.resize(ZOLVAN_HEADER_BYTES);
    result_.status = zolvan_encoder_header(handle_, result_.stream.data());
  }
  ~ApiEncoder() { zolvan_encoder_destroy(handle_); }
  ApiEncoder(const ApiEncoder&) = delete;
  ApiEncoder& operator=(const ApiEncoder&) = delete;

  zolvan_encoder* handle() { return handle_; }
  bool done() const { return handle_ == nullptr || result_.status != ZOLVAN_OK || ended_; }

  void code_next_block() {
    const size_t block_samples = static_cast<size_t>(audio_.channels) * ZOLVAN_BLOCK_FRAMES;
    const size_t n = std::min(block_samples, audio_.samples.size() - position_);
    if (n == 0) {
      ended_ = true;
      return;
    }
    size_t size = SIZE_MAX;
    result_.status = zolvan_encoder_code_block(handle_, audio_.samples.data() + position_,
                                               n / static_cast<size_t>(audio_.channels), out_.data(), out_.size(),
                                               &size);
    if (result_.status != ZOLVAN_OK) return;
    if (size > out_.size()) {
      result_.status = BROKEN_PROTOCOL;
      return;
    }
    result_.clamped += zolvan_encoder_clamped_differences(handle_);
    result_.stream.insert(result_.stream.end(), out_.begin(), out_.begin() + static_cast<ptrdiff_t>(size));
    position_ += n;
    if (n < block_samples) ended_ = true;
  }

  const Encoded& result() const { return result_; }

 private:
  const Audio& audio_;
  zolvan_encoder* handle_ = nullptr;
  std::vector<uint8_t> out_;
  size_t position_ = 0;
  bool ended_ = false;
  Encoded result_;
};

Encoded encode(const Audio& audio) {
  ApiEncoder encoder(audio);
  while (!encoder.done()) encoder.code_next_block();
  return encoder.result();
}

// ---- Decoding through the interface ----

struct Decoded {
  int status = ZOLVAN_OK;  // the first status other than ZOLVAN_OK
  zolvan_stream_info info = {-1, 0, 0};
  std::vector<int16_t> samples;  // the blocks handed out, interleaved
  size_t blocks = 0;
  int cut_short = -1;
};

class ApiDecoder {
 public:
  // The decoder for the stream whose first bytes (at most the header's) are given.
  explicit ApiDecoder(const Bytes& stream) {
    const size_t header = std::min<size_t>(stream.size(), ZOLVAN_HEADER_BYTES);
    handle_ = zolvan_decoder_create(stream.data(), header, &result_.info, &result_.status);
    if (handle_ != nullptr) block_.resize(static_cast<size_t>(result_.info.channels) * ZOLVAN_BLOCK_FRAMES);
  }
  ~ApiDecoder() { zolvan_decoder_destroy(handle_); }
  ApiDecoder(const ApiDecoder&) = delete;
  ApiDecoder& operator=(const ApiDecoder&) = delete;

  zolvan_decoder* handle() { return handle_; }

  // Hands over size bytes, calling the decoder until it has taken them all.
  void feed(const uint8_t* in, size_t size) {
    while (handle_ != nullptr && result_.status == ZOLVAN_OK && size > 0) {
      size_t consumed = SIZE_MAX;
      int ready = -1;
      result_.status = zolvan_decoder_decode(handle_, in, size, &consumed, block_.data(), block_.size(), &ready);
      if (result_.status != ZOLVAN_OK) return;
      if (consumed == 0 || consumed > size || (ready != 0 && ready != 1)) {
        result_.status = BROKEN_PROTOCOL;
        return;
      }
      in += consumed;
      size -= consumed;
      if (ready == 1) {
        result_.samples.insert(result_.samples.end(), block_.begin(), block_.end());
        result_.blocks += 1;
      }
    }
  }

  void finish() {
    if (handle_ != nullptr && result_.status == ZOLVAN_OK) {
      result_.status = zolvan_decoder_finish(handle_, &result_.cut_short);
    }
  }

  const Decoded& result() const { return result_; }

 private:
  zolvan_decoder* handle_ = nullptr;
  std::vector<int16_t> block_;
  Decoded result_;
};

// Piece sizes for handing a stream over: from a single byte (inside a
// record length) to several blocks at once, from a fixed seed.
class Pieces {
 public:
  explicit Pieces(uint32_t seed) : random_(seed) {}
  size_t next() {
    switch (random_() % 4) {
      case 0: return 1 + random_() % 3;
      case 1: return 1 + random_() % 100;
      case 2: return 1 + random_() % 2000;  // about a record
      default: return 1 + random_() % 20000;
    }
  }

 private:
  std::mt19937 random_;
};

using PieceSizes = std::function<size_t()>;

// The stream decoded through the interface: the header whole, the bytes
// after it in pieces of the given sizes, then the end of the input.
Decoded decode(const Bytes& stream, const PieceSizes& piece) {
  ApiDecoder decoder(stream);
  size_t position = std::min<size_t>(stream.size(), ZOLVAN_HEADER_BYTES);
  while (position < stream.size()) {
    const size_t n = std::min(piece(), stream.size() - position);
    decoder.feed(stream.data() + position, n);
    position += n;
  }
  decoder.finish();
  return decoder.result();
}

Decoded decode_whole(const Bytes& stream) {
  return decode(stream, [] { return SIZE_MAX; });
}

// The WAVE file zolvandec would write for these samples.
Bytes wave_of(const Decoded& d) {
  return wave16_image(static_cast<uint16_t>(d.info.channels), d.info.sample_rate, d.samples);
}

// The stream decoded by the loop zolvandec runs, in memory.
struct Memory {
  const Bytes* bytes = nullptr;
  size_t position = 0;
  bool ended = false;
};

size_t memory_read(void* context, uint8_t* dest, size_t count) {
  auto* m = static_cast<Memory*>(context);
  const size_t left = m->bytes->size() - m->position;
  if (count > left) m->ended = true;
  const size_t n = std::min(count, left);
  if (n > 0) std::memcpy(dest, m->bytes->data() + m->position, n);
  m->position += n;
  return n;
}

bool memory_ended(void* context) { return static_cast<Memory*>(context)->ended; }

uint32_t collect(void* context, const int16_t* samples, uint32_t count) {
  auto* out = static_cast<std::vector<int16_t>*>(context);
  out->insert(out->end(), samples, samples + count);
  return count;
}

std::vector<int16_t> program_loop_decode(const Bytes& stream) {
  Memory memory{&stream};
  StreamSource source;
  source.read = memory_read;
  source.ended = memory_ended;
  source.context = &memory;
  StreamHeader header;
  std::vector<int16_t> samples;
  if (stream_read_header(source, &header) != StreamHeaderStatus::Ok) return samples;
  SampleSink sink;
  sink.write = collect;
  sink.context = &samples;
  (void)stream_decode_blocks(source, header.channels, sink, StreamDecodeOptions{});
  return samples;
}

// Where each block of a stream ends (records walked from the header on);
// the walk stops at the first record that runs past the end.
std::vector<size_t> block_ends(const Bytes& stream) {
  std::vector<size_t> ends;
  const int channels = stream[4];
  size_t position = ZOLVAN_HEADER_BYTES;
  for (;;) {
    for (int p = 0; p < channels; p += 2) {
      if (stream.size() - position < 2) return ends;
      position += 2 + load_le16(&stream[position]);
      if (position > stream.size()) return ends;
    }
    ends.push_back(position);
  }
}

Bytes header_bytes(const std::string& magic, uint8_t version, uint8_t channels, uint32_t rate, uint32_t count) {
  Bytes b(magic.begin(), magic.end());
  b.push_back(version);
  b.push_back(channels);
  put_le32(&b, rate);
  put_le32(&b, count);
  return b;
}

Bytes prefix(const Bytes& bytes, size_t size) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(std::min(size, bytes.size())));
}

// ---- Streams and samples ----

// The golden inputs, read through the WAVE reader and coded block by block
// through the interface, give the golden streams byte for byte.
TEST(ZolvanApi, EncodesTheGoldenStreams) {
  for (const char* name : GOLDEN_VECTORS) {
    SCOPED_TRACE(name);
    const Audio audio = read_wave(TESTDATA + "/" + name + ".wav");
    ASSERT_GT(audio.channels, 0);
    const Encoded encoded = encode(audio);
    ASSERT_EQ(encoded.status, ZOLVAN_OK) << zolvan_strerror(encoded.status);
    EXPECT_EQ(first_stream_difference(read_file(TESTDATA + "/" + name + ".zlv"), encoded.stream), "");
    EXPECT_EQ(encoded.clamped, 0);  // the encoder's own decisions never need a clamp
  }
}

// The golden streams decoded through the interface give the golden WAVE
// files sample for sample, whether the bytes come whole, one at a time or
// in random pieces; the header is reported as it is.
TEST(ZolvanApi, DecodesTheGoldenStreamsInPiecesOfAnySize) {
  Pieces random_pieces(test_seed(1301));
  const std::vector<std::pair<std::string, PieceSizes>> cuttings = {
      {"whole", [] { return SIZE_MAX; }},
      {"byte by byte", [] { return size_t{1}; }},
      {"random pieces", [&] { return random_pieces.next(); }},
  };
  for (const char* name : GOLDEN_VECTORS) {
    const Bytes stream = read_file(TESTDATA + "/" + name + ".zlv");
    const Bytes golden = read_file(TESTDATA + "/" + name + ".decoded.wav");
    ASSERT_GT(stream.size(), static_cast<size_t>(ZOLVAN_HEADER_BYTES));
    for (const auto& [cutting, piece] : cuttings) {
      SCOPED_TRACE(std::string(name) + ", " + cutting);
      const Decoded decoded = decode(stream, piece);
      ASSERT_EQ(decoded.status, ZOLVAN_OK) << zolvan_strerror(decoded.status);
      EXPECT_EQ(decoded.info.channels, stream[4]);
      EXPECT_EQ(decoded.info.sample_rate, load_le32(&stream[5]));
      EXPECT_EQ(decoded.info.sample_count, load_le32(&stream[9]));
      EXPECT_EQ(decoded.cut_short, 0);
      EXPECT_EQ(first_wave_difference(golden, wave_of(decoded)), "");
    }
  }
}

// Ten seconds of stereo demo material: the interface codes what zolvan
// writes, and decodes that stream, in random pieces, into what zolvandec
// writes.
TEST(ZolvanApi, LongInputMatchesThePrograms) {
  const std::string dir = make_temp_dir();
  const std::string input = dir + "/long.wav", stream_path = dir + "/long.zlv", output = dir + "/long.decoded.wav";
  const Audio demo = demo_audio(2, 44100, 10.0);
  ASSERT_TRUE(write_wave16_file(input, demo.channels, demo.sample_rate, demo.samples));
  ASSERT_EQ(run_program(ENCODER, {ENCODER, input, stream_path}).status, 0);
  ASSERT_EQ(run_program(DECODER, {DECODER, stream_path, output}).status, 0);
  const Bytes program_stream = read_file(stream_path);

  const Encoded encoded = encode(read_wave(input));
  ASSERT_EQ(encoded.status, ZOLVAN_OK) << zolvan_strerror(encoded.status);
  EXPECT_EQ(first_stream_difference(program_stream, encoded.stream), "");

  Pieces pieces(test_seed(1302));
  const Decoded decoded = decode(program_stream, [&] { return pieces.next(); });
  ASSERT_EQ(decoded.status, ZOLVAN_OK) << zolvan_strerror(decoded.status);
  EXPECT_EQ(decoded.cut_short, 0);
  EXPECT_EQ(decoded.blocks, (demo.samples.size() / 2 + ZOLVAN_BLOCK_FRAMES - 1) / ZOLVAN_BLOCK_FRAMES);
  EXPECT_EQ(first_wave_difference(read_file(output), wave_of(decoded)), "");
  std::filesystem::remove_all(dir);
}

// A stream cut inside a block (in a length, in a payload, between the
// records of a block) gives its complete blocks and reports the cut; cut
// exactly at a block's end it reports none.
TEST(ZolvanApi, CutStreamGivesItsCompleteBlocks) {
  // Three channels: two records per block.
  const Bytes stream = read_file(TESTDATA + "/mix-3ch-24bit.zlv");
  const Decoded whole = decode_whole(stream);
  ASSERT_EQ(whole.status, ZOLVAN_OK);
  const std::vector<size_t> ends = block_ends(stream);
  ASSERT_GE(ends.size(), 3u);
  ASSERT_EQ(ends.back(), stream.size());
  ASSERT_EQ(whole.blocks, ends.size());
  const size_t first_payload = load_le16(&stream[ZOLVAN_HEADER_BYTES]);
  const size_t second_block_record = ends[0] + 2 + load_le16(&stream[ends[0]]);  // its first record's end
  ASSERT_GT(first_payload, 5u);
  ASSERT_GT(load_le16(&stream[second_block_record]), 0u);

  struct Case {
    std::string name;
    size_t size;
    size_t blocks;
    int cut_short;
  };
  const Case cases[] = {
      {"header only", ZOLVAN_HEADER_BYTES, 0, 0},
      {"one byte of the first length", ZOLVAN_HEADER_BYTES + 1, 0, 1},
      {"inside the first payload", ZOLVAN_HEADER_BYTES + 2 + 5, 0, 1},
      {"after the first record of block 2", second_block_record, 1, 1},
      {"after the second length of block 2", second_block_record + 2, 1, 1},
      {"one byte short of block 3", ends[2] - 1, 2, 1},
      {"at the end of block 2", ends[1], 2, 0},
      {"the whole stream", stream.size(), ends.size(), 0},
  };
  Pieces pieces(test_seed(1303));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded cut = decode(prefix(stream, c.size), [&] { return pieces.next(); });
    ASSERT_EQ(cut.status, ZOLVAN_OK);
    EXPECT_EQ(cut.cut_short, c.cut_short);
    EXPECT_EQ(cut.blocks, c.blocks);
    const size_t samples = c.blocks * 3 * ZOLVAN_BLOCK_FRAMES;
    ASSERT_LE(samples, whole.samples.size());
    EXPECT_TRUE(cut.samples == std::vector<int16_t>(whole.samples.begin(),
                                                    whole.samples.begin() + static_cast<ptrdiff_t>(samples)));
  }
}

// Streams no encoder writes (empty records, zero payloads, a length past
// the end, random payload bytes) decode through the interface, in random
// pieces, into exactly the blocks of zolvandec's loop; the cut is reported
// when bytes of a block are left over.
TEST(ZolvanApi, OddStreamsDecodeAsTheProgramsLoop) {
  std::mt19937 random(test_seed(1304));
  auto with_records = [](uint8_t channels, const std::vector<size_t>& lengths, std::mt19937* fill) {
    Bytes s = header_bytes("ZV1", 0, channels, 32000, 5000);
    for (size_t length : lengths) {
      put_le16(&s, static_cast<uint32_t>(length));
      for (size_t i = 0; i < length; ++i) s.push_back(fill ? static_cast<uint8_t>((*fill)()) : 0);
    }
    return s;
  };
  Bytes past_end = with_records(1, {40, 30}, &random);
  put_le16(&past_end, 9000);
  past_end.resize(past_end.size() + 100, 0x5A);
  struct Case {
    std::string name;
    Bytes stream;
    int cut_short;
  };
  const Case cases[] = {
      {"empty records, 8 channels", with_records(8, std::vector<size_t>(12, 0), nullptr), 0},
      {"empty records, mono, one length byte left", prefix(with_records(1, {0, 0, 0, 0}, nullptr), 13 + 7), 1},
      {"zero payloads, 3 channels", with_records(3, {19, 19, 19, 19}, nullptr), 0},
      {"random payloads, 5 channels", with_records(5, {300, 1, 2000, 0, 7, 65535}, &random), 0},
      {"random payloads, stereo, the last one cut", prefix(with_records(2, {500, 800, 3}, &random), 13 + 502 + 400), 1},
      {"a length past the end", past_end, 1},
  };
  Pieces pieces(test_seed(1305));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int16_t> expected = program_loop_decode(c.stream);
    const Decoded decoded = decode(c.stream, [&] { return pieces.next(); });
    ASSERT_EQ(decoded.status, ZOLVAN_OK);
    EXPECT_EQ(decoded.cut_short, c.cut_short);
    EXPECT_EQ(decoded.samples.size(), decoded.blocks * static_cast<size_t>(c.stream[4]) * ZOLVAN_BLOCK_FRAMES);
    EXPECT_TRUE(decoded.samples == expected) << decoded.blocks << " blocks, the loop "
                                             << expected.size() / c.stream[4] / ZOLVAN_BLOCK_FRAMES;
  }
}

// ---- Statuses ----

// What a header gives, through zolvan_read_header and zolvan_decoder_create
// alike: refused headers have distinct statuses, a channel count out of
// range still reports the fields, missing field bytes read as 0, and a
// refused magic or version leaves *info alone.
TEST(ZolvanApi, HeaderVerdicts) {
  const zolvan_stream_info untouched = {-7, 77, 77};
  struct Case {
    std::string name;
    Bytes bytes;
    int status;
    zolvan_stream_info info;  // untouched when the magic or the version is refused
  };
  const Case cases[] = {
      {"empty", {}, ZOLVAN_ERROR_NOT_A_STREAM, untouched},
      {"three bytes", {'Z', 'V', '1'}, ZOLVAN_ERROR_NOT_A_STREAM, untouched},
      {"wrong magic", header_bytes("ZV2", 0, 2, 44100, 1000), ZOLVAN_ERROR_NOT_A_STREAM, untouched},
      {"lower-case magic", header_bytes("zv1", 0, 2, 44100, 1000), ZOLVAN_ERROR_NOT_A_STREAM, untouched},
      {"version 1", header_bytes("ZV1", 1, 2, 44100, 1000), ZOLVAN_ERROR_WRONG_VERSION, untouched},
      {"version 255", header_bytes("ZV1", 255, 2, 44100, 1000), ZOLVAN_ERROR_WRONG_VERSION, untouched},
      {"magic and version only", {'Z', 'V', '1', 0}, ZOLVAN_ERROR_UNSUPPORTED_CHANNELS, {0, 0, 0}},
      {"0 channels", header_bytes("ZV1", 0, 0, 44100, 1000), ZOLVAN_ERROR_UNSUPPORTED_CHANNELS, {0, 44100, 1000}},
      {"9 channels", header_bytes("ZV1", 0, 9, 48000, 999), ZOLVAN_ERROR_UNSUPPORTED_CHANNELS, {9, 48000, 999}},
      {"255 channels", header_bytes("ZV1", 0, 255, 8000, 1), ZOLVAN_ERROR_UNSUPPORTED_CHANNELS, {255, 8000, 1}},
      {"cut after the channel byte", {'Z', 'V', '1', 0, 2}, ZOLVAN_OK, {2, 0, 0}},
      {"cut inside the sample rate", {'Z', 'V', '1', 0, 3, 0x44, 0xAC}, ZOLVAN_OK, {3, 0xAC44, 0}},
      {"1 channel", header_bytes("ZV1", 0, 1, 32000, 7), ZOLVAN_OK, {1, 32000, 7}},
      {"8 channels, bytes beyond the header",
       [] {
         Bytes b = header_bytes("ZV1", 0, 8, 96000, 0xFFFFFFFF);
         b.push_back(0xEE);
         return b;
       }(),
       ZOLVAN_OK, {8, 96000, 0xFFFFFFFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A pointer that is never null, also for no bytes.
    const uint8_t* bytes = c.bytes.empty() ? reinterpret_cast<const uint8_t*>("") : c.bytes.data();
    zolvan_stream_info info = untouched;
    EXPECT_EQ(zolvan_read_header(bytes, c.bytes.size(), &info), c.status);
    EXPECT_EQ(info.channels, c.info.channels);
    EXPECT_EQ(info.sample_rate, c.info.sample_rate);
    EXPECT_EQ(info.sample_count, c.info.sample_count);

    zolvan_stream_info created_info = untouched;
    int error = -12345;
    zolvan_decoder* decoder = zolvan_decoder_create(bytes, c.bytes.size(), &created_info, &error);
    EXPECT_EQ(error, c.status);
    EXPECT_EQ(decoder != nullptr, c.status == ZOLVAN_OK);
    EXPECT_EQ(created_info.channels, c.info.channels);
    EXPECT_EQ(created_info.sample_rate, c.info.sample_rate);
    EXPECT_EQ(created_info.sample_count, c.info.sample_count);
    zolvan_decoder_destroy(decoder);
    // Neither the info nor the status needs to be asked for.
    decoder = zolvan_decoder_create(bytes, c.bytes.size(), nullptr, nullptr);
    EXPECT_EQ(decoder != nullptr, c.status == ZOLVAN_OK);
    zolvan_decoder_destroy(decoder);
  }
}

// Not a library status: a create call made without asking for the status
// returned null.
constexpr int REFUSED = 2000;

int encoder_create_status(int channels, bool ask) {
  int error = -12345;
  zolvan_encoder* encoder = zolvan_encoder_create(channels, 44100, 0, ask ? &error : nullptr);
  const bool made = encoder != nullptr;
  zolvan_encoder_destroy(encoder);
  if (!ask) return made ? ZOLVAN_OK : REFUSED;
  return made == (error == ZOLVAN_OK) ? error : BROKEN_PROTOCOL;
}

// Every function refuses null handles and pointers, out-of-range counts,
// short buffers and input after the end with its status, never a crash;
// the refused calls leave the encoder and the decoder they were made on
// coding and decoding the golden stream as if they had not happened. The
// limits themselves are accepted.
TEST(ZolvanApi, MisuseGivesAStatusAndChangesNothing) {
  const Audio audio = read_wave(TESTDATA + "/music-stereo.wav");
  const Bytes golden_stream = read_file(TESTDATA + "/music-stereo.zlv");
  ASSERT_EQ(audio.channels, 2);
  ASSERT_GT(golden_stream.size(), static_cast<size_t>(ZOLVAN_HEADER_BYTES));

  // Spare handles for the accepted calls and a finished decoder, made
  // first; then an encoder and a decoder one block into the golden stream.
  ApiEncoder spare_encoder(audio);
  ApiDecoder finished(golden_stream), spare_decoder(golden_stream);
  ASSERT_EQ(zolvan_decoder_finish(finished.handle(), nullptr), ZOLVAN_OK);
  ApiEncoder encoder(audio);
  encoder.code_next_block();
  ApiDecoder decoder(golden_stream);
  const size_t first_block_end = block_ends(golden_stream)[0];
  decoder.feed(golden_stream.data() + ZOLVAN_HEADER_BYTES, first_block_end - ZOLVAN_HEADER_BYTES);
  ASSERT_EQ(encoder.result().status, ZOLVAN_OK);
  ASSERT_EQ(decoder.result().status, ZOLVAN_OK);
  zolvan_encoder* enc = encoder.handle();
  zolvan_decoder* dec = decoder.handle();

  const std::vector<int16_t> samples(2 * ZOLVAN_BLOCK_FRAMES, 1000);
  std::vector<uint8_t> out(ZOLVAN_BLOCK_MAX_BYTES);
  const size_t stereo_block_max = 2 + 65535;  // one channel pair's record
  std::vector<int16_t> block(2 * ZOLVAN_BLOCK_FRAMES);
  const size_t n = block.size();
  const uint8_t bytes[4] = {1, 0, 0xFF, 3};
  const uint8_t* header = golden_stream.data();
  uint8_t header_out[ZOLVAN_HEADER_BYTES];
  zolvan_stream_info info;
  size_t size = 0, consumed = 0;
  int ready = 0, cut_short = 0;

  struct Case {
    std::string name;
    std::function<int()> call;
    int status;
  };
  auto run = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      consumed = 77;
      ready = 77;
      EXPECT_EQ(c.call(), c.status);
      // A refused decode call takes no bytes and hands out no block.
      if (c.name.rfind("decode: ", 0) == 0) {
        if (c.name != "decode: null consumed") {
          EXPECT_EQ(consumed, 0u);
        }
        if (c.name != "decode: null ready") {
          EXPECT_EQ(ready, 0);
        }
      }
    }
  };
  run({
      {"read_header: null header", [&] { return zolvan_read_header(nullptr, 13, &info); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"read_header: null info", [&] { return zolvan_read_header(header, 13, nullptr); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"encoder_create: 0 channels", [] { return encoder_create_status(0, true); }, ZOLVAN_ERROR_BAD_ARGUMENT},
      {"encoder_create: 9 channels", [] { return encoder_create_status(9, true); }, ZOLVAN_ERROR_BAD_ARGUMENT},
      {"encoder_create: -1 channels", [] { return encoder_create_status(-1, true); }, ZOLVAN_ERROR_BAD_ARGUMENT},
      {"encoder_create: 9 channels, no status asked", [] { return encoder_create_status(9, false); }, REFUSED},
      {"encoder_header: null encoder", [&] { return zolvan_encoder_header(nullptr, header_out); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"encoder_header: null output", [&] { return zolvan_encoder_header(enc, nullptr); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"code_block: null encoder",
       [&] { return zolvan_encoder_code_block(nullptr, samples.data(), 1024, out.data(), out.size(), &size); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"code_block: null samples",
       [&] { return zolvan_encoder_code_block(enc, nullptr, 1024, out.data(), out.size(), &size); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"code_block: null output",
       [&] { return zolvan_encoder_code_block(enc, samples.data(), 1024, nullptr, out.size(), &size); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"code_block: null size",
       [&] { return zolvan_encoder_code_block(enc, samples.data(), 1024, out.data(), out.size(), nullptr); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"code_block: 1025 frames",
       [&] { return zolvan_encoder_code_block(enc, samples.data(), 1025, out.data(), out.size(), &size); },
       ZOLVAN_ERROR_BAD_ARGUMENT},
      {"code_block: SIZE_MAX frames",
       [&] { return zolvan_encoder_code_block(enc, samples.data(), SIZE_MAX, out.data(), out.size(), &size); },
       ZOLVAN_ERROR_BAD_ARGUMENT},
      {"code_block: room one byte short of a stereo block",
       [&] { return zolvan_encoder_code_block(enc, samples.data(), 1024, out.data(), stereo_block_max - 1, &size); },
       ZOLVAN_ERROR_BUFFER_TOO_SMALL},
      {"code_block: no room",
       [&] { return zolvan_encoder_code_block(enc, samples.data(), 1024, out.data(), 0, &size); },
       ZOLVAN_ERROR_BUFFER_TOO_SMALL},
      {"clamped_differences: null encoder", [] { return zolvan_encoder_clamped_differences(nullptr); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"decoder_create: null header",
       [&] {
         int error = -12345;
         zolvan_decoder* d = zolvan_decoder_create(nullptr, 13, &info, &error);
         zolvan_decoder_destroy(d);
         return d == nullptr ? error : BROKEN_PROTOCOL;
       },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"decode: null decoder",
       [&] { return zolvan_decoder_decode(nullptr, bytes, 4, &consumed, block.data(), n, &ready); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"decode: null input with bytes",
       [&] { return zolvan_decoder_decode(dec, nullptr, 4, &consumed, block.data(), n, &ready); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"decode: null consumed",
       [&] { return zolvan_decoder_decode(dec, bytes, 4, nullptr, block.data(), n, &ready); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"decode: null block", [&] { return zolvan_decoder_decode(dec, bytes, 4, &consumed, nullptr, n, &ready); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"decode: null ready",
       [&] { return zolvan_decoder_decode(dec, bytes, 4, &consumed, block.data(), n, nullptr); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"decode: block one sample short",
       [&] { return zolvan_decoder_decode(dec, bytes, 4, &consumed, block.data(), n - 1, &ready); },
       ZOLVAN_ERROR_BUFFER_TOO_SMALL},
      {"decode: null input, no bytes",
       [&] { return zolvan_decoder_decode(dec, nullptr, 0, &consumed, block.data(), n, &ready); }, ZOLVAN_OK},
      {"decode: after finish",
       [&] { return zolvan_decoder_decode(finished.handle(), bytes, 4, &consumed, block.data(), n, &ready); },
       ZOLVAN_ERROR_FINISHED},
      {"finish: null decoder", [&] { return zolvan_decoder_finish(nullptr, &cut_short); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"finish: twice", [&] { return zolvan_decoder_finish(finished.handle(), &cut_short); }, ZOLVAN_OK},
  });
  zolvan_encoder_destroy(nullptr);
  zolvan_decoder_destroy(nullptr);

  // The refused calls changed nothing: the rest of both streams is golden.
  while (!encoder.done()) encoder.code_next_block();
  ASSERT_EQ(encoder.result().status, ZOLVAN_OK);
  EXPECT_EQ(first_stream_difference(golden_stream, encoder.result().stream), "");
  decoder.feed(golden_stream.data() + first_block_end, golden_stream.size() - first_block_end);
  decoder.finish();
  ASSERT_EQ(decoder.result().status, ZOLVAN_OK);
  EXPECT_EQ(decoder.result().cut_short, 0);
  EXPECT_EQ(first_wave_difference(read_file(TESTDATA + "/music-stereo.decoded.wav"), wave_of(decoder.result())),
            "");

  // The limits, accepted (once both streams are done: they code).
  run({
      {"encoder_create: 8 channels", [] { return encoder_create_status(8, true); }, ZOLVAN_OK},
      {"code_block: null samples and 0 frames, room for one stereo block",
       [&] {
         return zolvan_encoder_code_block(spare_encoder.handle(), nullptr, 0, out.data(), stereo_block_max, &size);
       },
       ZOLVAN_OK},
      {"finish: no cut_short asked", [&] { return zolvan_decoder_finish(spare_decoder.handle(), nullptr); },
       ZOLVAN_OK},
  });
}

// Every status has its own text; unknown values get one too, never null.
TEST(ZolvanApi, EveryStatusHasAText) {
  const int known[] = {ZOLVAN_OK,
                       ZOLVAN_ERROR_NULL_ARGUMENT,
                       ZOLVAN_ERROR_BAD_ARGUMENT,
                       ZOLVAN_ERROR_OUT_OF_MEMORY,
                       ZOLVAN_ERROR_BUFFER_TOO_SMALL,
                       ZOLVAN_ERROR_NOT_A_STREAM,
                       ZOLVAN_ERROR_WRONG_VERSION,
                       ZOLVAN_ERROR_UNSUPPORTED_CHANNELS,
                       ZOLVAN_ERROR_FINISHED,
                       ZOLVAN_ERROR_TOO_LATE,
                       ZOLVAN_ERROR_NOT_SEEKABLE,
                       ZOLVAN_ERROR_IO,
                       ZOLVAN_ERROR_NO_SAMPLE_RATE,
                       ZOLVAN_ERROR_STREAM_ENDED,
                       ZOLVAN_ERROR_MIXED_CALLS,
                       ZOLVAN_ERROR_STREAM_CUT,
                       ZOLVAN_ERROR_PAYLOAD_OVERRUN,
                       ZOLVAN_ERROR_PAYLOAD_UNUSED_BYTES,
                       ZOLVAN_ERROR_PAYLOAD_PADDING};
  std::set<std::string> texts;
  for (int status : known) {
    const char* text = zolvan_strerror(status);
    ASSERT_NE(text, nullptr) << status;
    EXPECT_GT(std::strlen(text), 0u) << status;
    EXPECT_TRUE(texts.insert(text).second) << status << ": " << text;
  }
  for (int unknown : {1, -10, 1000, INT_MIN, INT_MAX}) {
    const char* text = zolvan_strerror(unknown);
    ASSERT_NE(text, nullptr) << unknown;
    EXPECT_EQ(texts.count(text), 0u) << unknown << ": " << text;
  }
  const std::string version = zolvan_version();
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
}

// ---- Bit rate ----

// The accepted targets: 320 to 8192 bits per channel per block of 1024
// frames, rounded inwards to whole kbit/s.
TEST(ZolvanApiBitrate, RangeFollowsChannelsAndSampleRate) {
  const struct {
    int channels;
    uint32_t rate;
    int status;
    int min_kbps, max_kbps;
  } CASES[] = {
      {1, 44100, ZOLVAN_OK, 14, 352},  // 13.78 .. 352.8
      {2, 44100, ZOLVAN_OK, 28, 705},
      {1, 48000, ZOLVAN_OK, 15, 384},
      {2, 48000, ZOLVAN_OK, 30, 768},
      {8, 8000, ZOLVAN_OK, 20, 512},
      {3, 192000, ZOLVAN_OK, 180, 4608},
      {1, 100, ZOLVAN_OK, 1, 0},  // 0.03 .. 0.8: no whole number
      {0, 44100, ZOLVAN_ERROR_BAD_ARGUMENT, -1, -1},
      {9, 44100, ZOLVAN_ERROR_BAD_ARGUMENT, -1, -1},
      {2, 0, ZOLVAN_ERROR_BAD_ARGUMENT, -1, -1},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels at " << c.rate << " Hz");
    int low = -1, high = -1;
    EXPECT_EQ(zolvan_bitrate_range(c.channels, c.rate, &low, &high), c.status);
    EXPECT_EQ(low, c.min_kbps);
    EXPECT_EQ(high, c.max_kbps);
  }
  int bound = 0;
  EXPECT_EQ(zolvan_bitrate_range(2, 44100, nullptr, &bound), ZOLVAN_ERROR_NULL_ARGUMENT);
  EXPECT_EQ(zolvan_bitrate_range(2, 44100, &bound, nullptr), ZOLVAN_ERROR_NULL_ARGUMENT);
}

// The range's ends and 0 are accepted, values past them refused; a refused
// block is no first block, a coded one makes every setting too late. The
// last accepted setting, 0, is the built-in rate: the stream is golden, so
// the refused settings changed nothing either.
TEST(ZolvanApiBitrate, SettingsAreCheckedAndOnlyBeforeTheFirstBlock) {
  for (const char* name : {"music-stereo", "speech-mono"}) {
    SCOPED_TRACE(name);
    const Audio audio = read_wave(TESTDATA + "/" + name + ".wav");
    ASSERT_GT(audio.channels, 0);
    int low = 0, high = 0;
    ASSERT_EQ(zolvan_bitrate_range(audio.channels, audio.sample_rate, &low, &high), ZOLVAN_OK);
    ApiEncoder encoder(audio);
    zolvan_encoder* enc = encoder.handle();
    std::vector<uint8_t> out(ZOLVAN_BLOCK_MAX_BYTES);
    const std::vector<int16_t> samples(static_cast<size_t>(audio.channels) * ZOLVAN_BLOCK_FRAMES, 1000);
    size_t size = 0;
    const struct {
      int kbps;
      int status;
    } BEFORE[] = {{low - 1, ZOLVAN_ERROR_BAD_ARGUMENT}, {high + 1, ZOLVAN_ERROR_BAD_ARGUMENT},
                  {-1, ZOLVAN_ERROR_BAD_ARGUMENT},      {INT_MIN, ZOLVAN_ERROR_BAD_ARGUMENT},
                  {INT_MAX, ZOLVAN_ERROR_BAD_ARGUMENT}, {low, ZOLVAN_OK},
                  {high, ZOLVAN_OK},                    {0, ZOLVAN_OK}},
      AFTER[] = {{low, ZOLVAN_ERROR_TOO_LATE}, {0, ZOLVAN_ERROR_TOO_LATE}, {high + 1, ZOLVAN_ERROR_BAD_ARGUMENT}};
    EXPECT_EQ(zolvan_encoder_set_bitrate(nullptr, 64), ZOLVAN_ERROR_NULL_ARGUMENT);
    for (const auto& c : BEFORE) {
      EXPECT_EQ(zolvan_encoder_set_bitrate(enc, c.kbps), c.status) << c.kbps;
      if (c.kbps == low) {
        EXPECT_EQ(zolvan_encoder_code_block(enc, samples.data(), ZOLVAN_BLOCK_FRAMES, out.data(), 0, &size),
                  ZOLVAN_ERROR_BUFFER_TOO_SMALL);
      }
    }
    encoder.code_next_block();
    for (const auto& c : AFTER) EXPECT_EQ(zolvan_encoder_set_bitrate(enc, c.kbps), c.status) << c.kbps;
    while (!encoder.done()) encoder.code_next_block();
    ASSERT_EQ(encoder.result().status, ZOLVAN_OK);
    EXPECT_EQ(first_stream_difference(read_file(TESTDATA + "/" + name + ".zlv"), encoder.result().stream), "");
  }
  const std::string too_late = zolvan_strerror(ZOLVAN_ERROR_TOO_LATE);
  EXPECT_NE(too_late.find("before the first block"), std::string::npos) << too_late;
  for (int other = ZOLVAN_OK; other >= ZOLVAN_ERROR_TOO_LATE - 1; --other) {  // -10: unknown
    if (other != ZOLVAN_ERROR_TOO_LATE) {
      EXPECT_NE(zolvan_strerror(other), too_late) << other;
    }
  }
}

// Music-like material coded at a chosen rate comes out within 3% of it,
// counting the whole stream and the real channels, and decodes; through
// the interface, mono and stereo.
TEST(ZolvanApiBitrate, ChosenRateIsReached) {
  const struct {
    int channels;
    uint32_t rate;
    int kbps;
  } CASES[] = {{1, 44100, 64}, {2, 48000, 96}};
  for (const auto& c : CASES) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels at " << c.rate << " Hz, " << c.kbps << " kbit/s");
    const double seconds = 10.0;
    const Audio audio = demo_audio(c.channels, c.rate, seconds);
    ApiEncoder encoder(audio);
    ASSERT_EQ(zolvan_encoder_set_bitrate(encoder.handle(), c.kbps), ZOLVAN_OK);
    while (!encoder.done()) encoder.code_next_block();
    ASSERT_EQ(encoder.result().status, ZOLVAN_OK);
    const Bytes& stream = encoder.result().stream;
    const double kbps = static_cast<double>(stream.size()) * 8.0 / seconds / 1000.0;
    EXPECT_NEAR(kbps, c.kbps, 0.03 * c.kbps);
    ApiDecoder decoder(stream);
    decoder.feed(stream.data() + ZOLVAN_HEADER_BYTES, stream.size() - ZOLVAN_HEADER_BYTES);
    decoder.finish();
    ASSERT_EQ(decoder.result().status, ZOLVAN_OK);
    EXPECT_EQ(decoder.result().cut_short, 0);
    EXPECT_EQ(decoder.result().blocks, (audio.samples.size() / c.channels + ZOLVAN_BLOCK_FRAMES - 1) / ZOLVAN_BLOCK_FRAMES);
  }
}

// ---- Independent handles ----

// Work for handles side by side, made without the codec, so that in a
// fresh process (CTest runs each test in one) the threads below also build
// the read-only tables at once: three seconds of stereo demo material at
// two rates to code, and the golden stereo and three-channel streams to
// decode (the pairs of channels 0 and 1 meet in both). Each decoding runs
// a few rounds, each with a new decoder, to last as long as the codings.
constexpr int DECODING_ROUNDS = 6;

struct SideBySide {
  Audio audio[2];
  Bytes stream[2];
  Bytes decoded_wave[2];  // the golden WAVE files of the streams
};

const SideBySide& side_by_side() {
  static const SideBySide work = [] {
    SideBySide w;
    w.audio[0] = demo_audio(2, 44100, 3.0);
    w.audio[1] = demo_audio(2, 48000, 3.0);
    const char* names[2] = {"music-stereo", "mix-3ch-24bit"};
    for (int i = 0; i < 2; ++i) {
      w.stream[i] = read_file(TESTDATA + "/" + names[i] + ".zlv");
      w.decoded_wave[i] = read_file(TESTDATA + "/" + names[i] + ".decoded.wav");
    }
    return w;
  }();
  return work;
}

// Every coding gives the stream a separate run gives (made here, after the
// handles under test are done), every decoding round the golden samples.
void expect_separate_results(const SideBySide& w, const Encoded (&encoded)[2],
                             const std::vector<Decoded> (&decoded)[2]) {
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("stream " + std::to_string(i));
    ASSERT_EQ(encoded[i].status, ZOLVAN_OK) << zolvan_strerror(encoded[i].status);
    const Encoded separate = encode(w.audio[i]);
    ASSERT_EQ(separate.status, ZOLVAN_OK);
    EXPECT_EQ(first_stream_difference(separate.stream, encoded[i].stream), "");
    for (size_t round = 0; round < decoded[i].size(); ++round) {
      SCOPED_TRACE("decoding round " + std::to_string(round));
      ASSERT_EQ(decoded[i][round].status, ZOLVAN_OK) << zolvan_strerror(decoded[i][round].status);
      EXPECT_EQ(decoded[i][round].cut_short, 0);
      EXPECT_EQ(first_wave_difference(w.decoded_wave[i], wave_of(decoded[i][round])), "");
    }
  }
}

// Two encoders and two decoders, each in a thread of its own, all started
// together.
TEST(ZolvanApiHandles, FourThreadsAtOnceGiveTheSeparateResults) {
  const SideBySide& w = side_by_side();
  Encoded encoded[2];
  std::vector<Decoded> decoded[2];
  const uint32_t seed = test_seed(1306);
  std::latch start(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      encoded[i] = encode(w.audio[i]);
    });
    threads.emplace_back([&, i] {
      Pieces pieces(seed + static_cast<uint32_t>(i));
      start.arrive_and_wait();
      for (int round = 0; round < DECODING_ROUNDS; ++round) {
        decoded[i].push_back(decode(w.stream[i], [&] { return pieces.next(); }));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  expect_separate_results(w, encoded, decoded);
}

// Two encoders coding block by block in turn, and two decoders taking
// random pieces of their streams in turn, in one thread.
TEST(ZolvanApiHandles, InterleavedInOneThreadGiveTheSeparateResults) {
  const SideBySide& w = side_by_side();
  ApiEncoder encoders[2] = {ApiEncoder(w.audio[0]), ApiEncoder(w.audio[1])};
  while (!encoders[0].done() || !encoders[1].done()) {
    for (ApiEncoder& e : encoders) {
      if (!e.done()) e.code_next_block();
    }
  }
  ApiDecoder decoders[2] = {ApiDecoder(w.stream[0]), ApiDecoder(w.stream[1])};
  size_t position[2] = {ZOLVAN_HEADER_BYTES, ZOLVAN_HEADER_BYTES};
  Pieces pieces(test_seed(1307));
  while (position[0] < w.stream[0].size() || position[1] < w.stream[1].size()) {
    for (int i = 0; i < 2; ++i) {
      const size_t n = std::min(pieces.next(), w.stream[i].size() - position[i]);
      decoders[i].feed(w.stream[i].data() + position[i], n);
      position[i] += n;
    }
  }
  for (ApiDecoder& d : decoders) d.finish();
  const Encoded encoded[2] = {encoders[0].result(), encoders[1].result()};
  const std::vector<Decoded> decoded[2] = {{decoders[0].result()}, {decoders[1].result()}};
  expect_separate_results(w, encoded, decoded);
}

}  // namespace
