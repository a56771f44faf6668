// The zolvan program: reads a WAVE file block by block (1024 samples per
// channel), codes each channel pair of each block into one record and
// writes the stream header and records; prints the description, progress
// dots and a statistics line.
#include "encoder/encoder_program.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/band_table.h"
#include "common/mdct.h"
#include "common/program_support.h"
#include "common/stream_format.h"
#include "common/wave_file.h"
#include "encoder/bit_writer.h"
#include "encoder/frame_encoder.h"

namespace {

// Every write to the stream is checked: a short write (a full disk, a
// broken device) must not end in a truncated stream reported as success.
class StreamOutput {
 public:
  explicit StreamOutput(FILE* file) : file_(file) {}
  void write(const uint8_t* bytes, size_t count) {
    if (ok_ && count > 0 && std::fwrite(bytes, 1, count, file_) != count) ok_ = false;
  }
  // Closes the file; false when any write or the close failed.
  bool close() {
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return ok_ && closed;
  }
  bool ok() const { return ok_; }

 private:
  FILE* file_;
  bool ok_ = true;
};

void build_encoder_tables() {
  build_band_table();
  build_lag_window();
  mdct_init();
  frame_encoder_init();
}

void write_stream_header(StreamOutput* out, uint8_t* payload, const WaveFile& wave) {
  // The magic and the version go out as one 4-byte unit assembled in the
  // payload buffer.
  for (int i = 0; i < STREAM_MAGIC_BYTES; ++i) payload[i] = static_cast<uint8_t>(STREAM_MAGIC[i]);
  payload[STREAM_MAGIC_BYTES] = STREAM_VERSION;
  out->write(payload, 4);
  StreamHeader header;
  header.channels = static_cast<uint8_t>(wave.channels & 0xFF);
  header.sample_rate = wave.sample_rate;
  header.sample_count = wave.total_samples;
  uint8_t fields[STREAM_HEADER_BYTES - 4];
  stream_header_fields_pack(header, fields);
  out->write(fields, sizeof fields);
}

}  // namespace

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

  WaveFile* wave = wave_open_read(input_path);
  if (wave && (wave->channels < 1 || wave->channels > static_cast<uint32_t>(MAX_CHANNELS))) {
    // Per-channel state exists for 1 to 8 channels only.
    std::printf("Error parsing input file\n");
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
  StreamOutput out(output_file);
  std::printf("Encoding...\n");

  build_encoder_tables();

  std::vector<uint8_t> payload(PAYLOAD_CAPACITY);
  write_stream_header(&out, payload.data(), *wave);

  const uint32_t channels = wave->channels;
  std::vector<int16_t> interleaved((channels + 1) * BLOCK_LENGTH);
  std::vector<int16_t> first(BLOCK_LENGTH, 0);
  std::vector<int16_t> second(BLOCK_LENGTH, 0);
  const uint32_t block_samples = channels * BLOCK_LENGTH;

  int32_t block_counter = 0;
  uint32_t output_bytes = 0;
  while (out.ok()) {
    const uint32_t n = wave_read_samples(&wave->reader, interleaved.data(), block_samples);
    if (n == 0) break;
    const uint32_t frames = n / channels;
    block_counter += 1;
    if (block_counter % PROGRESS_INTERVAL == 0) {
      std::printf(".");
      std::fflush(stdout);
    }
    uint32_t block_bytes = 0;
    for (uint32_t c = 0; c < channels; c += 2) {
      const bool has_partner = c + 1 < channels;
      const int16_t* in = interleaved.data();
      int16_t* a = first.data();
      int16_t* b = second.data();
      if (channels == 2) {
        for (uint32_t i = 0; i < frames; ++i) {
          a[i] = in[2 * i];
          b[i] = in[2 * i + 1];
        }
      } else if (has_partner) {
        for (uint32_t i = 0; i < frames; ++i) {
          a[i] = in[channels * i + c];
          b[i] = in[channels * i + c + 1];
        }
      } else {
        for (uint32_t i = 0; i < frames; ++i) {
          a[i] = in[channels * i + c];
          b[i] = 0;
        }
      }
      BitWriter writer = bitwriter_create(payload.data(), PAYLOAD_CAPACITY);
      encode_channel_pair(&writer, first.data(), second.data(), static_cast<int>(frames), static_cast<int>(c));
      bitwriter_flush(&writer);
      const uint32_t length = static_cast<uint32_t>(writer.byte_count);
      uint8_t length_bytes[RECORD_LENGTH_BYTES];
      store_le16(length_bytes, length);
      out.write(length_bytes, RECORD_LENGTH_BYTES);
      out.write(payload.data(), length);
      block_bytes += length + RECORD_LENGTH_BYTES;
    }
    output_bytes += block_bytes;
    if (n != block_samples) break;
  }

  if (!out.close()) {
    std::printf("Error writing to output file.\n");
    remove_partial_output(output_path.c_str());
    wave_close(wave);
    return 1;
  }
  std::fputs(statistics_line(wave->total_samples, wave->channels, wave->sample_rate, wave->bits_per_sample,
                             output_bytes)
                 .c_str(),
             stdout);
  wave_close(wave);
  return 0;
}
