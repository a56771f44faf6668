// The zolvandec program: command line, console text, output file. It reads
// the stream file in pieces and feeds them to libzolvan's decoder
// (zolvan.h), as any user of the library would; each block it hands out
// goes to the WAVE file.
#include "programs/decoder_program.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/wave_file.h"
#include "programs/program_support.h"
#include "zolvan.h"

namespace {

// The input is read in pieces of this size; how a piece cuts the records
// does not matter to the decoder.
constexpr size_t INPUT_PIECE_BYTES = 64 * 1024;

int refuse_input(FILE* file, const char* path) {
  std::printf("Error : Not able to open input file %s.\n", path);
  if (file) std::fclose(file);
  return 1;
}

// Decodes the rest of the input into output. A block whose records are cut
// short by the end of the input (or a read error) is dropped. A block the
// output does not take is reported and decoding goes on; returns false
// when any was not taken. The dots count the blocks begun: the block that
// the end of the input meets (even at its first byte) is begun too.
bool decode_stream(FILE* input, zolvan_decoder* decoder, int channels, WaveFile* output) {
  const uint32_t block_samples = static_cast<uint32_t>(channels) * ZOLVAN_BLOCK_FRAMES;
  std::vector<int16_t> block(block_samples);
  const std::unique_ptr<uint8_t[]> piece = std::make_unique_for_overwrite<uint8_t[]>(INPUT_PIECE_BYTES);
  bool written = true;
  uint32_t blocks_begun = 1;
  show_progress(blocks_begun);
  for (;;) {
    const size_t got = std::fread(piece.get(), 1, INPUT_PIECE_BYTES, input);
    size_t used = 0;
    while (used < got) {
      size_t consumed = 0;
      int ready = 0;
      if (zolvan_decoder_decode(decoder, piece.get() + used, got - used, &consumed, block.data(), block.size(),
                                &ready) != ZOLVAN_OK) {
        return false;  // not reached: the arguments are always valid
      }
      used += consumed;
      if (!ready) continue;
      if (wave_write_samples(&output->writer, block.data(), block_samples) != block_samples) {
        std::printf("Error writing to output file.\n");
        written = false;
      }
      blocks_begun += 1;
      show_progress(blocks_begun);
    }
    if (got < INPUT_PIECE_BYTES) break;  // the end of the input, or a read error
  }
  zolvan_decoder_finish(decoder, nullptr);
  return written;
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

  FILE* input = std::fopen(input_path, "rb");
  if (!input) return refuse_input(nullptr, input_path);

  // A file shorter than the magic and version is no stream; header fields
  // cut off by the end of the file read as zeros.
  uint8_t header[ZOLVAN_HEADER_BYTES] = {};
  const size_t header_size = std::fread(header, 1, sizeof header, input);
  zolvan_stream_info info = {};
  int status = ZOLVAN_OK;
  zolvan_decoder* decoder = zolvan_decoder_create(header, header_size, &info, &status);
  if (status == ZOLVAN_ERROR_NOT_A_STREAM) return refuse_input(input, input_path);
  if (status == ZOLVAN_ERROR_WRONG_VERSION) {
    std::printf("Error : Wrong streamversion.\n");
    std::fclose(input);
    return 1;
  }
  std::printf("--------------------------------------\n");
  std::printf("Sample Rate : %u\n", info.sample_rate);
  std::printf("Samples     : %u\n", info.sample_count);
  std::printf("Channels    : %u\n", static_cast<unsigned>(info.channels));
  // Per-channel state exists for 1 to 8 channels; a stream outside that
  // range cannot be decoded.
  if (status == ZOLVAN_ERROR_UNSUPPORTED_CHANNELS) return refuse_input(input, input_path);
  if (decoder == nullptr) {
    // Only a failed allocation is left, which the handler normally ends.
    std::printf("Error : Out of memory.\n");
    std::fclose(input);
    return 1;
  }
  const int channels = info.channels;

  // Creating the output would truncate the stream before it is read.
  if (same_file(input_path, output_path.c_str())) {
    std::printf("Error : Output file %s is the input file.\n", output_path.c_str());
    zolvan_decoder_destroy(decoder);
    std::fclose(input);
    return 1;
  }
  WaveStatus open_status;
  WaveFile* output =
      wave_open_write(output_path.c_str(), static_cast<uint32_t>(channels), info.sample_rate, &open_status);
  if (!output) {
    std::printf("%s\n", wave_status_text(open_status));
    zolvan_decoder_destroy(decoder);
    std::fclose(input);
    return 1;
  }
  std::printf("Decoding...\n");

  bool failed = !decode_stream(input, decoder, channels, output);
  zolvan_decoder_destroy(decoder);
  const WaveStatus close_status = wave_close(output);
  if (close_status != WaveStatus::Ok) {
    std::printf("%s\n", wave_status_text(close_status));
    failed = true;
  }
  std::fclose(input);
  return failed ? 1 : 0;
}
