// The zolvan program: command line, console text, output file and
// statistics. It reads the WAVE input block by block and codes each block
// through libzolvan's encoder (zolvan.h), as any user of the library would.
#include "programs/encoder_program.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/wave_file.h"
#include "programs/program_support.h"
#include "zolvan.h"

namespace {

struct EncodeResult {
  uint32_t record_bytes = 0;  // the records with their lengths (not the header), modulo 2^32
  bool write_failed = false;
};

// Writes the header, then codes the input block by block: every read of
// channels x 1024 samples that delivers any gives one block, and a short
// read is the last. Every write is checked: once one fails, nothing more is
// written and coding stops before the next block, so the stream is never
// silently cut.
EncodeResult encode_stream(WaveFile* wave, FILE* output) {
  EncodeResult result;
  const uint32_t channels = wave->channels;
  zolvan_encoder* encoder =
      zolvan_encoder_create(static_cast<int>(channels), wave->sample_rate, wave->total_samples, nullptr);
  if (encoder == nullptr) {
    result.write_failed = true;
    return result;
  }
  bool ok = true;
  const auto write = [&](const uint8_t* bytes, size_t count) {
    if (ok && count > 0 && std::fwrite(bytes, 1, count, output) != count) ok = false;
  };

  uint8_t header[ZOLVAN_HEADER_BYTES];
  zolvan_encoder_header(encoder, header);
  // The magic and the version go out as one 4-byte unit, then the fields.
  write(header, 4);
  write(header + 4, ZOLVAN_HEADER_BYTES - 4);

  const uint32_t block_samples = channels * ZOLVAN_BLOCK_FRAMES;
  std::vector<int16_t> samples(block_samples);
  std::vector<uint8_t> records(ZOLVAN_BLOCK_MAX_BYTES);
  uint32_t block = 0;
  while (ok) {
    const uint32_t n = wave_read_samples(&wave->reader, samples.data(), block_samples);
    if (n == 0) break;
    block += 1;
    show_progress(block);
    size_t size = 0;
    if (zolvan_encoder_code_block(encoder, samples.data(), n / channels, records.data(), records.size(), &size) !=
        ZOLVAN_OK) {
      ok = false;  // not reached: the arguments are always valid
      break;
    }
    show_clamped_differences(zolvan_encoder_clamped_differences(encoder));
    write(records.data(), size);
    result.record_bytes += static_cast<uint32_t>(size);
    if (n != block_samples) break;
  }
  zolvan_encoder_destroy(encoder);
  result.write_failed = !ok;
  return result;
}

}  // namespace

void show_clamped_differences(int count) {
  for (int i = 0; i < count; ++i) std::fputs(" SCFdiff exceedded! ", stdout);
}

std::string statistics_line(uint32_t total_samples, uint32_t channels, uint32_t sample_rate,
                            uint32_t bits_per_sample, uint32_t output_bytes) {
  if (sample_rate == 0 || channels == 0) return std::string();  // no duration to divide by
  const uint32_t seconds = (total_samples / channels) / sample_rate;
  if (seconds == 0) return std::string();
  const uint32_t input_bytes = (bits_per_sample / 8) * total_samples;
  const double ratio = static_cast<double>(input_bytes) / static_cast<int32_t>(output_bytes + 1);
  // The rate is computed in 64 bits so that outputs above 512 MiB still give
  // the true figure.
  const uint64_t kbps = (static_cast<uint64_t>(output_bytes) * 8 / seconds) / 1000;
  char line[160];
  std::snprintf(line, sizeof line, "\nInput size: %u Output size: %u Ratio: %.1f to 1 Datarate: %llu kbps\n",
                input_bytes, output_bytes, ratio, static_cast<unsigned long long>(kbps));
  return std::string(line);
}

int encoder_run(int argc, char** argv) {
  install_out_of_memory_handler();
  const char* name = program_name(argc > 0 && argv[0] ? argv[0] : "zolvan");
  std::printf("Zolvan (SV1) encoder by Merrow\n");
  if (argc < 2) {
    std::printf("\nUsage : %s <file> [outfile]", name);
    std::printf("\n        Processes file.\n");
    return 1;
  }
  const char* input_path = argv[1];
  const std::string output_path = argc > 2 ? std::string(argv[2]) : std::string(input_path) + ".zlv";

  WaveStatus open_status;
  WaveFile* wave = wave_open_read(input_path, &open_status);
  if (!wave) std::printf("%s\n", wave_status_text(open_status));
  if (wave && (wave->channels < 1 || wave->channels > static_cast<uint32_t>(ZOLVAN_MAX_CHANNELS))) {
    // Per-channel state exists for 1 to 8 channels only.
    std::printf("%s\n", wave_status_text(WaveStatus::NotWave));
    wave_close(wave);
    wave = nullptr;
  }
  std::printf("------------------------------------------\n");
  if (!wave) {
    std::printf("Error : Not able to open input file %s.\n", input_path);
    return 1;
  }
  std::printf("Sample Rate : %u\n", wave->sample_rate);
  std::printf("Samples     : %u\n", wave->total_samples);
  std::printf("Channels    : %u\n", wave->channels);
  std::printf("Bit Width   : %u\n", wave->bits_per_sample);

  // Creating the output would truncate the input before it is read.
  if (same_file(input_path, output_path.c_str())) {
    std::printf("Error : Output file %s is the input file.\n", output_path.c_str());
    wave_close(wave);
    return 1;
  }
  FILE* output_file = std::fopen(output_path.c_str(), "wb");
  if (!output_file) {
    wave_close(wave);
    return 1;
  }
  std::printf("Encoding...\n");

  const EncodeResult result = encode_stream(wave, output_file);

  const bool closed = std::fclose(output_file) == 0;
  if (result.write_failed || !closed) {
    std::printf("Error writing to output file.\n");
    remove_partial_output(output_path.c_str());
    wave_close(wave);
    return 1;
  }
  std::fputs(statistics_line(wave->total_samples, wave->channels, wave->sample_rate, wave->bits_per_sample,
                             result.record_bytes)
                 .c_str(),
             stdout);
  wave_close(wave);
  return 0;
}
