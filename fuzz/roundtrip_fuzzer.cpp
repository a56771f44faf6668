// An arbitrary WAVE file through both programs, as a user runs them (files
// in a private scratch folder): the encoder must refuse exactly the inputs
// the reader refuses or that have more than 8 channels, leaving no stream;
// an accepted input must give a stream that the decoder turns into one
// 1024-sample block per channel for every block the encoder read.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/stream_format.h"
#include "common/wave_file.h"
#include "decoder/decoder_program.h"
#include "encoder/encoder_program.h"
#include "fuzz/fuzz_support.h"

namespace {

// Bounds the work per input: about 16 channel-pair blocks of 8-bit samples.
constexpr size_t MAX_INPUT_BYTES = 16384;

int run(int (*program)(int, char**), const char* name, const std::string& in, const std::string& out) {
  std::string a0 = name, a1 = in, a2 = out;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  const int status = program(3, argv);
  std::fflush(stdout);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_silence_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MAX_INPUT_BYTES) return 0;

  // What the reader makes of the input: acceptance, channels, and the
  // samples it can deliver.
  MemorySource memory;
  memory.data = data;
  memory.size = size;
  WaveReader reader;
  const bool parsed = wave_parse_header(&reader, memory_read, &memory) != 0;
  const bool accepted = parsed && reader.channels >= 1 && reader.channels <= MAX_CHANNELS;
  uint64_t samples = 0;
  if (accepted) {
    std::vector<int16_t> block(reader.channels * static_cast<size_t>(BLOCK_LENGTH));
    uint32_t n;
    while ((n = wave_read_samples(&reader, block.data(), static_cast<uint32_t>(block.size()))) > 0) samples += n;
  }

  const std::string dir = fuzz_scratch_dir();
  const std::string wave_path = dir + "/in.wav";
  const std::string stream_path = dir + "/in.zlv";
  const std::string decoded_path = dir + "/out.wav";
  std::remove(stream_path.c_str());
  std::remove(decoded_path.c_str());
  fuzz_write_file(wave_path, data, size);

  const int encoded = run(encoder_run, "zolvan", wave_path, stream_path);
  std::string stream;
  const bool stream_exists = fuzz_read_file(stream_path, &stream);
  if (!accepted) {
    FUZZ_CHECK(encoded == 1);
    FUZZ_CHECK(!stream_exists);
    return 0;
  }
  FUZZ_CHECK(encoded == 0);
  FUZZ_CHECK(stream_exists && stream.size() >= static_cast<size_t>(STREAM_HEADER_BYTES));
  FUZZ_CHECK(static_cast<uint8_t>(stream[4]) == reader.channels);

  const int decoded = run(decoder_run, "zolvandec", stream_path, decoded_path);
  FUZZ_CHECK(decoded == 0);
  std::string wave;
  FUZZ_CHECK(fuzz_read_file(decoded_path, &wave));
  FUZZ_CHECK(wave.size() >= 44);
  const auto* bytes = reinterpret_cast<const uint8_t*>(wave.data());
  FUZZ_CHECK(load_le16(bytes + 22) == reader.channels);
  FUZZ_CHECK(load_le32(bytes + 24) == reader.sample_rate);
  // The encoder codes one block per read of channels x 1024 samples that
  // delivers anything; the decoder writes one block per block of records.
  const uint64_t block_samples = uint64_t{reader.channels} * BLOCK_LENGTH;
  const uint64_t blocks = (samples + block_samples - 1) / block_samples;
  FUZZ_CHECK(load_le32(bytes + 40) == blocks * block_samples * 2);
  FUZZ_CHECK(wave.size() == 44 + blocks * block_samples * 2);
  return 0;
}
