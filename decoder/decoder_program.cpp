// The zolvandec program: header checks, the block loop over the records of
// each channel pair, interleaving and writing of the decoded blocks. The
// stream has no trailer: the first record length that runs into the end of
// the file ends the loop, and a block whose records are cut short is not
// written.
#include "decoder/decoder_program.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/codec_constants.h"
#include "common/program_support.h"
#include "common/stream_format.h"
#include "common/wave_file.h"
#include "decoder/bit_reader.h"
#include "decoder/payload.h"

namespace {

// End of the input as the block loop sees it: the end-of-file indicator, or
// a read error (which would otherwise never set it).
bool input_ended(FILE* file) { return std::feof(file) || std::ferror(file); }

int refuse_input(FILE* file, const char* path) {
  std::printf("Error : Not able to open input file %s.\n", path);
  if (file) std::fclose(file);
  return 1;
}

}  // namespace

int decoder_run(int argc, char** argv) {
  install_out_of_memory_handler();
  const char* name = program_name(argc > 0 && argv[0] ? argv[0] : "zolvandec");
  std::printf("Zolvan (SV1) decoder by Merrow\n");
  if (argc < 2) {
    std::printf("\nUsage : %s <file> [outfile]", name);
    std::printf("\n        Processes file.\n");
    return 1;
  }
  const char* input_path = argv[1];
  const std::string output_path = argc > 2 ? std::string(argv[2]) : std::string(input_path) + ".wav";

  std::vector<uint8_t> payload(PAYLOAD_CAPACITY);
  FILE* input = std::fopen(input_path, "rb");
  if (!input) return refuse_input(nullptr, input_path);

  // A file shorter than the magic and version fails the magic check.
  uint8_t magic[4] = {};
  const size_t magic_read = std::fread(magic, 1, sizeof magic, input);
  if (magic_read < sizeof magic || std::memcmp(magic, STREAM_MAGIC, STREAM_MAGIC_BYTES) != 0) {
    return refuse_input(input, input_path);
  }
  if (magic[STREAM_MAGIC_BYTES] != STREAM_VERSION) {
    std::printf("Error : Wrong streamversion.\n");
    std::fclose(input);
    return 1;
  }

  std::printf("--------------------------------------\n");
  // Missing header bytes read as zeros.
  uint8_t fields[STREAM_HEADER_BYTES - 4] = {};
  (void)std::fread(fields, 1, sizeof fields, input);
  StreamHeader header;
  stream_header_fields_unpack(fields, &header);
  std::printf("Sample Rate : %u\n", header.sample_rate);
  std::printf("Samples     : %u\n", header.sample_count);
  std::printf("Channels    : %u\n", static_cast<unsigned>(header.channels));

  // Per-channel state exists for 1 to 8 channels; a stream outside that
  // range cannot be decoded (0 channels would also never reach the end).
  const int channels = header.channels;
  if (channels < 1 || channels > MAX_CHANNELS) return refuse_input(input, input_path);

  // Creating the output would truncate the stream before it is read.
  if (same_file(input_path, output_path.c_str())) {
    std::printf("Error : Output file %s is the input file.\n", output_path.c_str());
    std::fclose(input);
    return 1;
  }
  WaveFile* output = wave_open_write(output_path.c_str(), static_cast<uint32_t>(channels), header.sample_rate);
  if (!output) {
    std::fclose(input);
    return 1;
  }
  std::printf("Decoding...\n");

  decoder_init();
  std::vector<int16_t> interleaved(static_cast<size_t>(channels + 1) * BLOCK_LENGTH);
  std::vector<int16_t> first(BLOCK_LENGTH);
  std::vector<int16_t> second(BLOCK_LENGTH);
  const uint32_t block_samples = static_cast<uint32_t>(channels) * BLOCK_LENGTH;

  bool failed = false;
  int32_t block_counter = 0;
  do {
    block_counter += 1;
    if (block_counter % PROGRESS_INTERVAL == 0) {
      std::printf(".");
      std::fflush(stdout);
    }
    for (int p = 0; p < channels; p += 2) {
      uint8_t length_bytes[RECORD_LENGTH_BYTES] = {};
      (void)std::fread(length_bytes, 1, RECORD_LENGTH_BYTES, input);
      if (input_ended(input)) continue;  // and so every later pair of this block
      const uint32_t length = load_le16(length_bytes);
      // Bits past the bytes actually read come out as zeros, never as stale
      // bytes of an earlier record.
      const size_t got = std::fread(payload.data(), 1, length, input);
      BitReader reader = bitreader_create(payload.data(), static_cast<int32_t>(got));
      decode_channel_pair(&reader, p, first.data(), second.data());
      for (int j = 0; j < BLOCK_LENGTH; ++j) {
        interleaved[static_cast<size_t>(j) * channels + p] = first[j];
        if (p + 1 != channels) interleaved[static_cast<size_t>(j) * channels + p + 1] = second[j];
      }
    }
    if (input_ended(input)) break;
    if (wave_write_samples(&output->writer, interleaved.data(), block_samples) != block_samples) {
      std::printf("Error writing to output file.\n");
      failed = true;
    }
  } while (!input_ended(input));

  if (!wave_close(output)) failed = true;
  std::fclose(input);
  return failed ? 1 : 0;
}
