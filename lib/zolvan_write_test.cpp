// Tests of libzolvan's encoder fed any number of frames at a time: the
// stream equals zolvan's for the same samples, 16-bit or float, whatever
// the call sizes, with and without the gapless block; the final header
// records the frames given; the order of the encoder's calls is enforced
// (no block after a short one, no mixing of code_block with the writes).
#include "zolvan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/golden.h"
#include "tests/test_support.h"
#include "tools/demo_signal.h"

namespace {

const std::string ENCODER = ZOLVAN_ENCODER_PATH;
constexpr uint32_t RATE = 44100;
constexpr size_t BLOCK = ZOLVAN_BLOCK_FRAMES;

// The first `frames` frames of the demo material.
std::vector<int16_t> demo(int channels, size_t frames) {
  std::vector<int16_t> samples = make_demo_signal(channels, RATE, static_cast<double>(frames + RATE) / RATE);
  samples.resize(frames * static_cast<size_t>(channels));
  return samples;
}

// Float samples from the demo material, louder than full scale in its
// peaks (clamped), off the 16-bit grid (truncated), and with values that
// have no 16-bit counterpart here and there.
std::vector<float> demo_float(int channels, size_t frames) {
  const std::vector<int16_t> base = demo(channels, frames);
  std::vector<float> samples(base.size());
  for (size_t i = 0; i < base.size(); ++i) samples[i] = static_cast<float>(base[i]) / 32768.0f * 1.6f + 0.7f / 32768;
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), -0.0f, 1.0f, -1.0f, 0.99999994f,
                            -1.0000001f, 1e-40f, -0.49999997f / 32768};
  for (size_t k = 0; k < std::size(specials) && k * 997 < samples.size(); ++k) samples[k * 997] = specials[k];
  return samples;
}

Bytes float_bytes(const std::vector<float>& samples) {
  Bytes data(samples.size() * 4);
  for (size_t i = 0; i < samples.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &samples[i], 4);
    for (int b = 0; b < 4; ++b) data[4 * i + b] = static_cast<uint8_t>(bits >> (8 * b));
  }
  return data;
}

// How the samples are handed over: the frames of each call, cycling through
// `sizes`, and for each call whether it goes as floats.
struct Pattern {
  std::string name;
  std::vector<size_t> sizes;
  bool alternate_float = false;  // 16-bit input: every other call as floats
};

std::vector<Pattern> patterns(uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<size_t> sizes(97);
  for (size_t& n : sizes) n = std::uniform_int_distribution<size_t>(0, 3000)(random);
  return {{"1", {1}},           {"7", {7}},         {"512", {512}}, {"1024", {1024}},
          {"4096", {4096}},     {"random", sizes}, {"random, 16-bit and float calls", sizes, true}};
}

struct Result {
  int status = ZOLVAN_OK;  // the first status other than ZOLVAN_OK
  Bytes stream;
};

// The stream of the samples (16-bit when `ints` is given, else floats)
// written in the pattern's calls into an encoder created with an unknown
// length; its header is then replaced by the final header. *first_header
// receives the header written at the start.
Result write_stream(int channels, const std::vector<int16_t>* ints, const std::vector<float>* floats,
                    const Pattern& pattern, bool gapless, Bytes* first_header) {
  Result r;
  zolvan_encoder* encoder = zolvan_encoder_create(channels, RATE, ZOLVAN_UNKNOWN_LENGTH, &r.status);
  if (encoder == nullptr) return r;
  r.stream.resize(ZOLVAN_HEADER_BYTES);
  zolvan_encoder_header(encoder, r.stream.data());
  *first_header = r.stream;
  const size_t ch = static_cast<size_t>(channels);
  const size_t frames = (ints ? ints->size() : floats->size()) / ch;
  // A successful call's output is never null, even when empty, so that it
  // can go to fwrite or memcpy as it is.
  const auto append = [&](int status, const uint8_t* out, size_t size) {
    if (r.status == ZOLVAN_OK) r.status = status;
    if (status == ZOLVAN_OK) {
      EXPECT_NE(out, nullptr) << size << " bytes";
    }
    if (status == ZOLVAN_OK && size > 0) r.stream.insert(r.stream.end(), out, out + size);
  };
  size_t done = 0;
  for (size_t call = 0; done < frames && r.status == ZOLVAN_OK; ++call) {
    const size_t n = std::min(pattern.sizes[call % pattern.sizes.size()], frames - done);
    const uint8_t* out = nullptr;
    size_t size = 0;
    int status;
    if (ints && !(pattern.alternate_float && call % 2 == 1)) {
      status = zolvan_encoder_write(encoder, ints->data() + done * ch, n, &out, &size);
    } else if (ints) {
      // 16-bit values as floats: s / 32768 is exact and converts back to s.
      std::vector<float> as_float(n * ch);
      for (size_t i = 0; i < as_float.size(); ++i) as_float[i] = (*ints)[done * ch + i] / 32768.0f;
      status = zolvan_encoder_write_float(encoder, as_float.data(), n, &out, &size);
    } else {
      status = zolvan_encoder_write_float(encoder, floats->data() + done * ch, n, &out, &size);
    }
    append(status, out, size);
    done += n;
  }
  const uint8_t* out = nullptr;
  size_t size = 0;
  const int finished = zolvan_encoder_finish(encoder, gapless ? 1 : 0, &out, &size);
  append(finished, out, size);
  if (r.status == ZOLVAN_OK) r.status = zolvan_encoder_final_header(encoder, r.stream.data());
  zolvan_encoder_destroy(encoder);
  return r;
}

class EncoderWrite : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // zolvan's stream for a WAVE image.
  Bytes program_stream(const Bytes& wave, bool gapless) {
    write_file(path("in.wav"), wave);
    std::vector<std::string> args = {ENCODER, "-qf", path("in.wav"), path("out.zlv")};
    if (gapless) args.insert(args.begin() + 2, "--gapless");
    const CommandResult run = run_command(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return read_file(path("out.zlv"));
  }

  std::string dir_;
};

TEST_F(EncoderWrite, AnyCallSizesGiveTheProgramsStream) {
  const size_t lengths[] = {0, 1, BLOCK - 1, BLOCK, BLOCK + 1, 3 * RATE + 7};
  const uint32_t seed = test_seed(2112);
  const std::vector<Pattern> all_patterns = patterns(seed);
  for (const bool is_float : {false, true}) {
    for (const int channels : {1, 2, 3, 8}) {
      for (const size_t frames : lengths) {
        const std::vector<int16_t> ints = is_float ? std::vector<int16_t>() : demo(channels, frames);
        const std::vector<float> floats = is_float ? demo_float(channels, frames) : std::vector<float>();
        const Bytes wave = is_float ? wave_image(static_cast<uint16_t>(channels), RATE, 32, float_bytes(floats), true)
                                    : wave16_image(static_cast<uint16_t>(channels), RATE, ints);
        for (const bool gapless : {false, true}) {
          const std::string where = std::string(is_float ? "float" : "16-bit") + ", " + std::to_string(channels) +
                                    " channels, " + std::to_string(frames) + " frames" + (gapless ? ", gapless" : "");
          SCOPED_TRACE(where);
          const Bytes expected = program_stream(wave, gapless);
          ASSERT_GE(expected.size(), static_cast<size_t>(ZOLVAN_HEADER_BYTES));
          EXPECT_EQ(zolvan_check_stream(expected.data(), expected.size(), nullptr), ZOLVAN_OK);
          for (const Pattern& pattern : all_patterns) {
            if (pattern.alternate_float && is_float) continue;
            SCOPED_TRACE("calls of " + pattern.name + " frames (seed " + std::to_string(seed) + ")");
            Bytes first_header;
            const Result r = write_stream(channels, is_float ? nullptr : &ints, is_float ? &floats : nullptr, pattern,
                                          gapless, &first_header);
            ASSERT_EQ(r.status, ZOLVAN_OK) << zolvan_strerror(r.status);
            // An unknown length first, the count of the frames given at the end.
            EXPECT_EQ(Bytes(first_header.begin() + 9, first_header.end()), Bytes(4, 0xFF));
            EXPECT_EQ(first_stream_difference(expected, r.stream), "");
          }
        }
      }
    }
  }
}

// The order of calls on one encoder: each sequence of calls (16-bit
// frames, or finish with or without the gapless block) and the statuses
// they give. Refused calls change nothing: the stream of the accepted
// calls is checked against the same calls without the refused ones.
TEST(EncoderCallOrder, ShortBlocksEndTheStreamAndCallsDoNotMix) {
  struct Call {
    enum Kind { CodeBlock, Write, WriteFloat, Finish, FinishGapless } kind;
    size_t frames;
    int status;
  };
  using C = Call;
  const int OK = ZOLVAN_OK, ENDED = ZOLVAN_ERROR_STREAM_ENDED, MIXED = ZOLVAN_ERROR_MIXED_CALLS;
  struct Case {
    const char* name;
    std::vector<Call> calls;
    size_t frames_given;  // what the final header counts
  };
  const Case cases[] = {
      {"code_block after a short block",
       {{C::CodeBlock, 1024, OK}, {C::CodeBlock, 512, OK}, {C::CodeBlock, 512, ENDED}, {C::CodeBlock, 0, ENDED}},
       1536},
      {"code_block after an empty block", {{C::CodeBlock, 0, OK}, {C::CodeBlock, 1024, ENDED}}, 0},
      {"gapless finish after a short block",
       {{C::CodeBlock, 700, OK}, {C::FinishGapless, 0, OK}, {C::FinishGapless, 0, ENDED}, {C::CodeBlock, 5, ENDED}},
       700},
      {"finish after whole blocks", {{C::CodeBlock, 1024, OK}, {C::Finish, 0, OK}, {C::CodeBlock, 1024, ENDED}}, 1024},
      {"write after code_block",
       {{C::CodeBlock, 1024, OK}, {C::Write, 10, MIXED}, {C::WriteFloat, 10, MIXED}, {C::CodeBlock, 1024, OK}},
       2048},
      {"code_block after write",
       {{C::Write, 10, OK}, {C::CodeBlock, 1024, MIXED}, {C::Write, 2000, OK}, {C::FinishGapless, 0, OK}}, 2010},
      {"write after finish",
       {{C::Write, 1500, OK}, {C::Finish, 0, OK}, {C::Write, 1, ENDED}, {C::WriteFloat, 0, ENDED},
        {C::Finish, 0, ENDED}, {C::CodeBlock, 1024, ENDED}},
       1500},
      {"finish alone", {{C::FinishGapless, 0, OK}}, 0},
  };
  const std::vector<int16_t> samples = demo(2, 4096);
  std::vector<float> as_float(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) as_float[i] = samples[i] / 32768.0f;

  // Runs the calls (only the accepted ones when `accepted_only`): the
  // statuses and the stream with its final header.
  const auto run = [&](const Case& c, bool accepted_only, std::vector<int>* statuses, Bytes* stream) {
    zolvan_encoder* encoder = zolvan_encoder_create(2, RATE, 0, nullptr);
    ASSERT_NE(encoder, nullptr);
    stream->assign(ZOLVAN_HEADER_BYTES, 0);
    std::vector<uint8_t> room(ZOLVAN_BLOCK_MAX_BYTES);
    size_t position = 0;  // frames given
    for (const Call& call : c.calls) {
      if (accepted_only && call.status != ZOLVAN_OK) continue;
      const uint8_t* out = room.data();
      size_t size = 12345;
      int status = 0;
      switch (call.kind) {
        case C::CodeBlock:
          status = zolvan_encoder_code_block(encoder, samples.data() + 2 * position, call.frames, room.data(),
                                             room.size(), &size);
          break;
        case C::Write: status = zolvan_encoder_write(encoder, samples.data() + 2 * position, call.frames, &out, &size); break;
        case C::WriteFloat:
          status = zolvan_encoder_write_float(encoder, as_float.data() + 2 * position, call.frames, &out, &size);
          break;
        case C::Finish: status = zolvan_encoder_finish(encoder, 0, &out, &size); break;
        case C::FinishGapless: status = zolvan_encoder_finish(encoder, 1, &out, &size); break;
      }
      statuses->push_back(status);
      if (status == ZOLVAN_OK) {
        stream->insert(stream->end(), out, out + size);
        position += call.frames;
      } else if (call.kind != C::CodeBlock) {
        EXPECT_EQ(size, 0u);
      }
    }
    EXPECT_EQ(zolvan_encoder_final_header(encoder, stream->data()), ZOLVAN_OK);
    zolvan_encoder_destroy(encoder);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> statuses, accepted_statuses;
    Bytes stream, accepted_stream;
    run(c, false, &statuses, &stream);
    run(c, true, &accepted_statuses, &accepted_stream);
    ASSERT_EQ(statuses.size(), c.calls.size());
    for (size_t i = 0; i < c.calls.size(); ++i) EXPECT_EQ(statuses[i], c.calls[i].status) << "call " << i;
    EXPECT_TRUE(stream == accepted_stream);
    EXPECT_EQ(zolvan_check_stream(stream.data(), stream.size(), nullptr), ZOLVAN_OK);
    zolvan_stream_info info;
    ASSERT_EQ(zolvan_read_header(stream.data(), stream.size(), &info), ZOLVAN_OK);
    EXPECT_EQ(info.sample_count, 2 * c.frames_given);
  }
}

TEST(EncoderCallOrder, MisuseOfTheWriteCalls) {
  zolvan_encoder* encoder = zolvan_encoder_create(3, RATE, 0, nullptr);
  ASSERT_NE(encoder, nullptr);
  const int16_t samples[3] = {1, 2, 3};
  const float floats[3] = {0.1f, 0.2f, 0.3f};
  const uint8_t* out = nullptr;
  size_t size = 0;
  uint8_t header[ZOLVAN_HEADER_BYTES];
  struct Case {
    const char* name;
    std::function<int()> call;
    int status;
  };
  const Case cases[] = {
      {"write: null encoder", [&] { return zolvan_encoder_write(nullptr, samples, 1, &out, &size); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"write: null samples", [&] { return zolvan_encoder_write(encoder, nullptr, 1, &out, &size); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"write: null out", [&] { return zolvan_encoder_write(encoder, samples, 1, nullptr, &size); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"write: null size", [&] { return zolvan_encoder_write(encoder, samples, 1, &out, nullptr); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"write: more samples than memory holds",
       [&] { return zolvan_encoder_write(encoder, samples, SIZE_MAX / 3 + 1, &out, &size); },
       ZOLVAN_ERROR_BAD_ARGUMENT},
      {"write_float: null samples", [&] { return zolvan_encoder_write_float(encoder, nullptr, 1, &out, &size); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"write_float: more samples than memory holds",
       [&] { return zolvan_encoder_write_float(encoder, floats, SIZE_MAX / 2, &out, &size); },
       ZOLVAN_ERROR_BAD_ARGUMENT},
      {"finish: null encoder", [&] { return zolvan_encoder_finish(nullptr, 0, &out, &size); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"finish: null out", [&] { return zolvan_encoder_finish(encoder, 0, nullptr, &size); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"final_header: null encoder", [&] { return zolvan_encoder_final_header(nullptr, header); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"final_header: null header", [&] { return zolvan_encoder_final_header(encoder, nullptr); },
       ZOLVAN_ERROR_NULL_ARGUMENT},
      {"write: null samples, no frames", [&] { return zolvan_encoder_write(encoder, nullptr, 0, &out, &size); },
       ZOLVAN_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.status);
  }
  // Nothing was taken: the final header counts no frame, and the encoder
  // still takes frames.
  ASSERT_EQ(zolvan_encoder_final_header(encoder, header), ZOLVAN_OK);
  EXPECT_EQ(Bytes(header + 9, header + 13), Bytes(4, 0));
  EXPECT_EQ(zolvan_encoder_write(encoder, samples, 1, &out, &size), ZOLVAN_OK);
  ASSERT_EQ(zolvan_encoder_final_header(encoder, header), ZOLVAN_OK);
  EXPECT_EQ(header[9], 3);
  zolvan_encoder_destroy(encoder);
}

}  // namespace
