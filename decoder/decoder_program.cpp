// The zolvandec program: command line, console text, output file; the
// header checks and the block loop run on the input file through the
// stream decoder's source and sink hooks.
#include "decoder/decoder_program.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/program_support.h"
#include "common/stream_format.h"
#include "common/wave_file.h"
#include "decoder/stream_decoder.h"

namespace {

// The input file as the block loop's byte source. Its end is the
// end-of-file indicator, or a read error (which would otherwise never set
// it).
size_t file_source_read(void* context, uint8_t* dest, size_t count) {
  return std::fread(dest, 1, count, static_cast<FILE*>(context));
}

bool file_source_ended(void* context) {
  FILE* file = static_cast<FILE*>(context);
  return std::feof(file) || std::ferror(file);
}

uint32_t wave_sink_write(void* context, const int16_t* samples, uint32_t count) {
  return wave_write_samples(&static_cast<WaveFile*>(context)->writer, samples, count);
}

// The console side of the block loop's events: a dot before every 40th
// block, a line for every block the output did not take.
void show_block_begun(void*, uint32_t block) {
  if (block % PROGRESS_INTERVAL == 0) {
    std::printf(".");
    std::fflush(stdout);
  }
}

void show_write_failed(void*, uint32_t) { std::printf("Error writing to output file.\n"); }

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

  FILE* input = std::fopen(input_path, "rb");
  if (!input) return refuse_input(nullptr, input_path);
  StreamSource source;
  source.read = file_source_read;
  source.ended = file_source_ended;
  source.context = input;

  StreamHeader header;
  const StreamHeaderStatus status = stream_read_header(source, &header);
  if (status == StreamHeaderStatus::NotAStream) return refuse_input(input, input_path);
  if (status == StreamHeaderStatus::WrongVersion) {
    std::printf("Error : Wrong streamversion.\n");
    std::fclose(input);
    return 1;
  }
  std::printf("--------------------------------------\n");
  std::printf("Sample Rate : %u\n", header.sample_rate);
  std::printf("Samples     : %u\n", header.sample_count);
  std::printf("Channels    : %u\n", static_cast<unsigned>(header.channels));
  if (status == StreamHeaderStatus::UnsupportedChannels) return refuse_input(input, input_path);
  const int channels = header.channels;

  // Creating the output would truncate the stream before it is read.
  if (same_file(input_path, output_path.c_str())) {
    std::printf("Error : Output file %s is the input file.\n", output_path.c_str());
    std::fclose(input);
    return 1;
  }
  WaveStatus open_status;
  WaveFile* output =
      wave_open_write(output_path.c_str(), static_cast<uint32_t>(channels), header.sample_rate, &open_status);
  if (!output) {
    std::printf("%s\n", wave_status_text(open_status));
    std::fclose(input);
    return 1;
  }
  std::printf("Decoding...\n");

  SampleSink sink;
  sink.write = wave_sink_write;
  sink.context = output;
  StreamDecodeOptions options;
  options.events.block_begun = show_block_begun;
  options.events.write_failed = show_write_failed;
  const StreamDecodeResult result = stream_decode_blocks(source, channels, sink, options);

  bool failed = result.write_failed;
  const WaveStatus close_status = wave_close(output);
  if (close_status != WaveStatus::Ok) {
    std::printf("%s\n", wave_status_text(close_status));
    failed = true;
  }
  std::fclose(input);
  return failed ? 1 : 0;
}
