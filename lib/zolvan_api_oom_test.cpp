// Allocation failures inside libzolvan: with each allocation in turn (and
// every one after it) failing, creating an encoder, a decoder or a checker,
// coding or decoding a first block, finishing a stream and checking one
// give ZOLVAN_ERROR_OUT_OF_MEMORY, never an
// exception through the C interface; once allocations succeed again,
// nothing of the failed attempts shows in the streams and samples. The
// test replaces the global operator new, so it is a program of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "tests/golden.h"
#include "tests/test_support.h"
#include "zolvan.h"

namespace {

std::atomic<bool> failing{false};
std::atomic<long> granted{0};  // allocations that still succeed while failing

bool refuse_allocation() {
  return failing.load(std::memory_order_relaxed) && granted.fetch_sub(1, std::memory_order_relaxed) <= 0;
}

}  // namespace

// Arrays and the sized and nothrow forms not given here come down to these
// in the standard library. Inlined into a caller, free() of memory from
// operator new looks mismatched to g++; here it is the pair's own release.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (!refuse_allocation()) {
    if (void* p = std::malloc(size > 0 ? size : 1)) return p;
  }
  throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return refuse_allocation() ? nullptr : std::malloc(size > 0 ? size : 1);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

const std::string TESTDATA = ZOLVAN_TESTDATA_DIR;

// Within its scope the first `allocations` allocations succeed and every
// later one fails.
class FailAllocationsAfter {
 public:
  explicit FailAllocationsAfter(long allocations) {
    granted = allocations;
    failing = true;
  }
  ~FailAllocationsAfter() { failing = false; }
  FailAllocationsAfter(const FailAllocationsAfter&) = delete;
  FailAllocationsAfter& operator=(const FailAllocationsAfter&) = delete;
};

// An operation under test: given how many allocations succeed, it returns
// its status (and releases whatever it made).
using Attempt = std::function<int(long allocations)>;

// Runs the attempt with 0, 1, 2, ... allocations granted until it succeeds.
// "" when every run gave ZOLVAN_ERROR_OUT_OF_MEMORY until one gave
// ZOLVAN_OK and none threw; otherwise what went wrong.
std::string out_of_memory_verdict(const Attempt& attempt) {
  constexpr long MAX_ALLOCATIONS = 100000;
  for (long allocations = 0; allocations < MAX_ALLOCATIONS; ++allocations) {
    int status;
    try {
      status = attempt(allocations);
    } catch (...) {
      failing = false;
      return "an exception left the interface with " + std::to_string(allocations) + " allocations granted";
    }
    if (status == ZOLVAN_OK) return "";
    if (status != ZOLVAN_ERROR_OUT_OF_MEMORY) {
      return "status " + std::to_string(status) + " with " + std::to_string(allocations) + " allocations granted";
    }
  }
  return "no success with up to " + std::to_string(MAX_ALLOCATIONS) + " allocations";
}

// The golden stereo stream coded and decoded, block by block, with plenty
// of memory.
Bytes encode_golden_input() {
  const Bytes wave = read_file(TESTDATA + "/music-stereo.wav");
  // The canonical 16-bit stereo file: 44 header bytes, then the samples.
  std::vector<int16_t> samples((wave.size() - 44) / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(wave[44 + 2 * i] | (wave[45 + 2 * i] << 8));
  }
  Bytes stream(ZOLVAN_HEADER_BYTES);
  zolvan_encoder* encoder = zolvan_encoder_create(2, 44100, static_cast<uint32_t>(samples.size()), nullptr);
  if (encoder == nullptr) return {};
  zolvan_encoder_header(encoder, stream.data());
  std::vector<uint8_t> out(ZOLVAN_BLOCK_MAX_BYTES);
  for (size_t position = 0; position < samples.size(); position += 2 * ZOLVAN_BLOCK_FRAMES) {
    const size_t frames = std::min<size_t>(ZOLVAN_BLOCK_FRAMES, (samples.size() - position) / 2);
    size_t size = 0;
    if (zolvan_encoder_code_block(encoder, samples.data() + position, frames, out.data(), out.size(), &size) !=
        ZOLVAN_OK) {
      break;
    }
    stream.insert(stream.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(size));
  }
  zolvan_encoder_destroy(encoder);
  return stream;
}

std::vector<int16_t> decode_golden_stream(const Bytes& stream) {
  std::vector<int16_t> samples;
  zolvan_decoder* decoder = zolvan_decoder_create(stream.data(), stream.size(), nullptr, nullptr);
  if (decoder == nullptr) return samples;
  std::vector<int16_t> block(2 * ZOLVAN_BLOCK_FRAMES);
  size_t position = ZOLVAN_HEADER_BYTES;
  while (position < stream.size()) {
    size_t consumed = 0;
    int ready = 0;
    if (zolvan_decoder_decode(decoder, stream.data() + position, stream.size() - position, &consumed, block.data(),
                              block.size(), &ready) != ZOLVAN_OK) {
      break;
    }
    position += consumed;
    if (ready) samples.insert(samples.end(), block.begin(), block.end());
  }
  zolvan_decoder_destroy(decoder);
  return samples;
}

TEST(ZolvanApiOutOfMemory, IsAStatusAndLeavesNoTrace) {
  // Read before any failure is injected.
  const Bytes golden_stream = read_file(TESTDATA + "/music-stereo.zlv");
  const Bytes golden_wave = read_file(TESTDATA + "/music-stereo.decoded.wav");
  ASSERT_GT(golden_stream.size(), static_cast<size_t>(ZOLVAN_HEADER_BYTES));
  const std::vector<int16_t> silence(2 * ZOLVAN_BLOCK_FRAMES, 0);
  std::vector<uint8_t> out(ZOLVAN_BLOCK_MAX_BYTES);
  std::vector<int16_t> block(2 * ZOLVAN_BLOCK_FRAMES);

  struct Case {
    std::string name;
    Attempt attempt;
  };
  const Case cases[] = {
      // First, while the decoding tables are not built yet.
      {"checker_create",
       [&](long allocations) {
         int error = -12345;
         zolvan_checker* checker;
         {
           FailAllocationsAfter fail(allocations);
           checker = zolvan_checker_create(golden_stream.data(), golden_stream.size(), nullptr, &error);
         }
         zolvan_checker_destroy(checker);
         return (checker != nullptr) == (error == ZOLVAN_OK) ? error : -12345;
       }},
      {"encoder_create",
       [](long allocations) {
         int error = -12345;
         zolvan_encoder* encoder;
         {
           FailAllocationsAfter fail(allocations);
           encoder = zolvan_encoder_create(2, 44100, 0, &error);
         }
         zolvan_encoder_destroy(encoder);
         return (encoder != nullptr) == (error == ZOLVAN_OK) ? error : -12345;
       }},
      {"decoder_create",
       [&](long allocations) {
         int error = -12345;
         zolvan_decoder* decoder;
         {
           FailAllocationsAfter fail(allocations);
           decoder = zolvan_decoder_create(golden_stream.data(), golden_stream.size(), nullptr, &error);
         }
         zolvan_decoder_destroy(decoder);
         return (decoder != nullptr) == (error == ZOLVAN_OK) ? error : -12345;
       }},
      {"encoder_code_block",
       [&](long allocations) {
         zolvan_encoder* encoder = zolvan_encoder_create(2, 44100, 0, nullptr);
         if (encoder == nullptr) return -12345;
         size_t size = 0;
         int status;
         {
           FailAllocationsAfter fail(allocations);
           status = zolvan_encoder_code_block(encoder, silence.data(), ZOLVAN_BLOCK_FRAMES, out.data(), out.size(),
                                              &size);
         }
         zolvan_encoder_destroy(encoder);
         return status;
       }},
      {"encoder_write",
       [&](long allocations) {
         zolvan_encoder* encoder = zolvan_encoder_create(2, 44100, 0, nullptr);
         if (encoder == nullptr) return -12345;
         const uint8_t* bytes = nullptr;
         size_t size = 0;
         int status;
         {
           FailAllocationsAfter fail(allocations);
           status = zolvan_encoder_write(encoder, silence.data(), ZOLVAN_BLOCK_FRAMES, &bytes, &size);
         }
         zolvan_encoder_destroy(encoder);
         return status == ZOLVAN_OK && size == 0 ? -12345 : status;
       }},
      {"encoder_finish",
       [&](long allocations) {
         zolvan_encoder* encoder = zolvan_encoder_create(2, 44100, 0, nullptr);
         if (encoder == nullptr) return -12345;
         const uint8_t* bytes = nullptr;
         size_t size = 0;
         int status = zolvan_encoder_write(encoder, silence.data(), 100, &bytes, &size);
         if (status == ZOLVAN_OK) {
           FailAllocationsAfter fail(allocations);
           status = zolvan_encoder_finish(encoder, 1, &bytes, &size);
         }
         zolvan_encoder_destroy(encoder);
         return status;
       }},
      {"check_stream",
       [&](long allocations) {
         FailAllocationsAfter fail(allocations);
         return zolvan_check_stream(golden_stream.data(), golden_stream.size(), nullptr);
       }},
      {"decoder_decode",
       [&](long allocations) {
         zolvan_decoder* decoder = zolvan_decoder_create(golden_stream.data(), golden_stream.size(), nullptr, nullptr);
         if (decoder == nullptr) return -12345;
         size_t consumed = 0;
         int ready = 0, status;
         {
           FailAllocationsAfter fail(allocations);
           status = zolvan_decoder_decode(decoder, golden_stream.data() + ZOLVAN_HEADER_BYTES,
                                          golden_stream.size() - ZOLVAN_HEADER_BYTES, &consumed, block.data(),
                                          block.size(), &ready);
         }
         zolvan_decoder_destroy(decoder);
         return status == ZOLVAN_OK && ready != 1 ? -12345 : status;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(out_of_memory_verdict(c.attempt), "");
  }

  EXPECT_EQ(first_stream_difference(golden_stream, encode_golden_input()), "");
  EXPECT_EQ(first_wave_difference(golden_wave, wave16_image(2, 44100, decode_golden_stream(golden_stream))), "");
}

}  // namespace
