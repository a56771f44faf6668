// The zolvan program: command line, console text, output file and
// statistics; the stream encoder codes the WAVE input into the output file
// through its sample source and byte sink, and the program prints what its
// events report.
#include "encoder/encoder_program.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/program_support.h"
#include "common/stream_format.h"
#include "common/wave_file.h"

namespace {

uint32_t wave_source_read(void* context, int16_t* dest, uint32_t count) {
  return wave_read_samples(&static_cast<WaveFile*>(context)->reader, dest, count);
}

size_t file_sink_write(void* context, const uint8_t* bytes, size_t count) {
  return std::fwrite(bytes, 1, count, static_cast<FILE*>(context));
}

// The console side of the block loop's events: a dot before every 40th
// block, a message for every scalefactor difference that had to be clamped.
void show_block_begun(void*, uint32_t block) {
  if (block % PROGRESS_INTERVAL == 0) {
    std::printf(".");
    std::fflush(stdout);
  }
}

void show_scalefactors_clamped(void*, uint32_t, int, int count) {
  for (int i = 0; i < count; ++i) std::fputs(" SCFdiff exceedded! ", stdout);
}

}  // namespace

StreamEncodeEvents encoder_console_events() {
  StreamEncodeEvents events;
  events.block_begun = show_block_begun;
  events.scalefactors_clamped = show_scalefactors_clamped;
  return events;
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
  if (wave && (wave->channels < 1 || wave->channels > static_cast<uint32_t>(MAX_CHANNELS))) {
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

  SampleSource source;
  source.read = wave_source_read;
  source.context = wave;
  StreamSink sink;
  sink.write = file_sink_write;
  sink.context = output_file;
  StreamHeader header;
  header.channels = static_cast<uint8_t>(wave->channels & 0xFF);
  header.sample_rate = wave->sample_rate;
  header.sample_count = wave->total_samples;
  StreamEncodeOptions options;
  options.events = encoder_console_events();
  const StreamEncodeResult result = stream_encode(source, header, sink, options);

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
