// The zolvan program: command line, console text, output file and
// statistics. It reads the WAVE input block by block and codes each block
// through libzolvan's encoder (zolvan.h), as any user of the library would.
#include "programs/encoder_program.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/wave_file.h"
#include "programs/options.h"
#include "programs/program_support.h"
#include "zolvan.h"

namespace {

const OptionEntry ENCODER_OPTIONS[] = {
    {'b', "bitrate", nullptr, &ProgramOptions::bitrate, "KBPS",
     "average rate of the whole stream in kbit/s,\n"
     "counting the real channels (0.3125 to 8 kbit/s\n"
     "per channel per kHz: 28 to 705 stereo at 44.1 kHz);\n"
     "without it, about 64 kbit/s per channel at 44.1 kHz"},
    {'\0', "extensible", &ProgramOptions::extensible, nullptr, nullptr,
     "accept WAVE_FORMAT_EXTENSIBLE files (integer PCM\n"
     "or float, 1 to 8 channels, in the file's order)"},
    {'f', "force", &ProgramOptions::force, nullptr, nullptr, "overwrite an output file that holds a WAVE file"},
    {'\0', "gapless", &ProgramOptions::gapless, nullptr, nullptr,
     "code one more block after the input's last, so\n"
     "that every input sample comes out of the decoder\n"
     "(zolvandec --gapless then gives exactly the\n"
     "input's length)"},
    {'h', "help", &ProgramOptions::help, nullptr, nullptr, "show this help and exit"},
    {'\0', "quality", nullptr, &ProgramOptions::quality, "Q",
     "with --tuned: constant quality instead of a\n"
     "rate, 0 (most noise) to 10 (least); 5 is about\n"
     "128 kbit/s for stereo music at 44.1 kHz"},
    {'q', "quiet", &ProgramOptions::quiet, nullptr, nullptr,
     "print no banner, description, progress or\n"
     "statistics (errors are still shown)"},
    {'\0', "tuned", &ProgramOptions::tuned, nullptr, nullptr,
     "code with the tuned strategy: the same stream\n"
     "format, better sound at the same rate"},
    {'V', "version", &ProgramOptions::version, nullptr, nullptr,
     "show the program's and the stream's version and\nexit"},
};

const char* const HELP_TEXT =
    "Encodes a WAVE file into a Zolvan stream.\n"
    "\n"
    "The stream goes to outfile, or to file with \".zlv\" appended. A file\n"
    "named \"-\" is standard input, an outfile named \"-\" standard output; the\n"
    "output of standard input is standard output unless outfile is given.\n"
    "While the stream goes to standard output, the console text goes to\n"
    "standard error. An existing outfile that holds a WAVE file is not\n"
    "overwritten without --force.\n"
    "\n"
    "Options (before or after the file names; \"--\" ends them):\n";

// A header sample count that says "unknown": the count of an input read to
// its end through a pipe, for an output that cannot be rewritten.
constexpr uint32_t UNKNOWN_SAMPLE_COUNT = 0xFFFFFFFF;

struct EncodeSettings {
  int kbps = 0;          // 0: the built-in rate
  double quality = -1;  // the tuned strategy's constant quality; below 0: none
  bool gapless = false;
  bool tuned = false;
  uint32_t header_samples = 0;  // the sample count the header declares first
  bool rewrite_count = false;   // rewrite the header with the count actually read
};

struct EncodeResult {
  uint32_t record_bytes = 0;  // the records with their lengths (not the header), modulo 2^32
  uint64_t samples_read = 0;  // samples delivered by the input, over all channels
  bool write_failed = false;
  int write_errno = 0;  // the system's reason for a failed write
};

// Writes the 13 header bytes for sample_count at byte `offset` of output
// and returns to its end; false when that fails.
bool rewrite_header(FILE* output, off_t offset, int channels, uint32_t sample_rate, uint32_t sample_count) {
  zolvan_encoder* encoder = zolvan_encoder_create(channels, sample_rate, sample_count, nullptr);
  if (encoder == nullptr) return false;
  uint8_t header[ZOLVAN_HEADER_BYTES];
  zolvan_encoder_header(encoder, header);
  zolvan_encoder_destroy(encoder);
  return std::fflush(output) == 0 && fseeko(output, offset, SEEK_SET) == 0 &&
         std::fwrite(header, 1, sizeof header, output) == sizeof header && std::fflush(output) == 0 &&
         fseeko(output, 0, SEEK_END) == 0;
}

// Writes the header, then codes the input block by block: every read of
// channels x 1024 samples that delivers any gives one block, and a short
// read is the last. With gapless, one block of silence follows, so that
// the decoder's one block of delay leaves no input sample behind. Every
// write is checked: once one fails, nothing more is written and coding
// stops before the next block, so the stream is never silently cut.
EncodeResult encode_stream(Console* console, WaveFile* wave, FILE* output, const EncodeSettings& settings) {
  EncodeResult result;
  const uint32_t channels = wave->channels;
  zolvan_encoder* encoder =
      zolvan_encoder_create(static_cast<int>(channels), wave->sample_rate, settings.header_samples, nullptr);
  // A chosen rate was checked against the stream's range before.
  if (encoder == nullptr || (settings.tuned && zolvan_encoder_set_tuned(encoder, 1) != ZOLVAN_OK) ||
      (settings.kbps != 0 && zolvan_encoder_set_bitrate(encoder, settings.kbps) != ZOLVAN_OK) ||
      (settings.quality >= 0 && zolvan_encoder_set_quality(encoder, settings.quality) != ZOLVAN_OK)) {
    zolvan_encoder_destroy(encoder);
    result.write_failed = true;
    return result;
  }
  const off_t header_offset = settings.rewrite_count ? ftello(output) : 0;
  bool ok = true;
  const auto write = [&](const uint8_t* bytes, size_t count) {
    if (ok && count > 0 && std::fwrite(bytes, 1, count, output) != count) {
      ok = false;
      result.write_errno = errno;
    }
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
  const auto code_block = [&](size_t frames) {
    block += 1;
    show_progress(console, block);
    size_t size = 0;
    if (zolvan_encoder_code_block(encoder, samples.data(), frames, records.data(), records.size(), &size) !=
        ZOLVAN_OK) {
      ok = false;  // not reached: the arguments are always valid
      return;
    }
    show_clamped_differences(console, zolvan_encoder_clamped_differences(encoder));
    write(records.data(), size);
    result.record_bytes += static_cast<uint32_t>(size);
  };
  while (ok) {
    const uint32_t n = wave_read_samples(&wave->reader, samples.data(), block_samples);
    if (n == 0) break;
    result.samples_read += n;
    code_block(n / channels);
    if (n != block_samples) break;
  }
  if (settings.gapless && ok) code_block(0);
  zolvan_encoder_destroy(encoder);
  // Counts beyond 32 bits cannot be recorded; the declared one stays.
  if (ok && settings.rewrite_count && result.samples_read != settings.header_samples &&
      result.samples_read <= UINT32_MAX) {
    if (!rewrite_header(output, header_offset, static_cast<int>(channels), wave->sample_rate,
                        static_cast<uint32_t>(result.samples_read))) {
      ok = false;
      result.write_errno = errno;
    }
  }
  result.write_failed = !ok;
  return result;
}

// A bit rate as typed: decimal digits only, at most 9 of them.
bool parse_kbps(const char* text, int* kbps) {
  const size_t length = std::strlen(text);
  if (length == 0 || length > 9 || std::strspn(text, "0123456789") != length) return false;
  *kbps = std::atoi(text);
  return true;
}

// A quality as typed: a decimal number from 0 to 10 (digits, at most one
// point).
bool parse_quality(const char* text, double* quality) {
  const size_t length = std::strlen(text);
  const size_t digits = std::strspn(text, "0123456789.");
  if (length == 0 || length > 9 || digits != length || std::count(text, text + length, '.') > 1 ||
      std::strcmp(text, ".") == 0) {
    return false;
  }
  *quality = std::strtod(text, nullptr);
  return *quality <= 10.0;
}

}  // namespace

void show_clamped_differences(Console* console, int count) {
  for (int i = 0; i < count; ++i) error_printf(console, " SCFdiff exceedded! ");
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
  const char* name = program_name(argc > 0 && argv[0] ? argv[0] : "zolvan");
  Console console;
  console.program = name;
  install_out_of_memory_handler(&console);

  ProgramOptions options;
  const int early_status = start_run(argc, argv, ENCODER_OPTIONS, HELP_TEXT, &console, &options);
  if (early_status >= 0) return early_status;
  int kbps = 0;
  if (options.bitrate && !parse_kbps(options.bitrate, &kbps)) {
    reason_printf(&console, "bit rate '%s' is not a whole number of kbit/s", options.bitrate);
    return 1;
  }
  double quality = -1;
  if (options.quality) {
    if (!parse_quality(options.quality, &quality)) {
      reason_printf(&console, "quality '%s' is not a number from 0 to 10", options.quality);
      return 1;
    }
    if (!options.tuned || options.bitrate) {
      reason_printf(&console, "--quality needs --tuned and no bit rate: it replaces the rate target");
      return 1;
    }
  }

  const RunFiles files = run_files(options, ".zlv", &console);
  const auto& [has_input, input_path, input_is_stdin, input_name, output_path, output_is_stdout] = files;
  const char* output_name = output_is_stdout ? "standard output" : output_path.c_str();

  console_printf(&console, "Zolvan (SV1) encoder by Merrow\n");
  if (!has_input) {
    error_printf(&console, "\nUsage : %s <file> [outfile]", name);
    error_printf(&console, "\n        Processes file.\n");
    reason_printf(&console, "no input file named; see '%s --help'", name);
    return 1;
  }

  // Per-channel state exists for 1 to 8 channels only. Standard input is
  // read without seeking, and a size left unknown by a streaming writer
  // means "to the end of the input".
  WaveReadOptions read_options;
  read_options.extensible = options.extensible;
  read_options.sizes_may_be_unknown = input_is_stdin;
  read_options.max_channels = ZOLVAN_MAX_CHANNELS;
  WaveStatus open_status;
  WaveRefusal why;
  WaveFile* wave = input_is_stdin ? wave_open_read_stream(stdin, read_options, &open_status, &why)
                                  : wave_open_read(input_path, read_options, &open_status, &why);
  if (!wave) error_printf(&console, "%s\n", wave_status_text(open_status));
  console_printf(&console, "------------------------------------------\n");
  if (!wave) {
    error_printf(&console, "Error : Not able to open input file %s.\n", input_path);
    if (why.reason == WaveReason::ExtensibleNotEnabled) {
      reason_printf(&console, "%s: %s; use --extensible to accept it, or convert it with: sox %s -t wavpcm plain.wav",
                    input_name, why.text, input_path);
    } else if (why.reason == WaveReason::UnknownSize) {
      reason_printf(&console, "%s: %s; read it as standard input (zolvan - out.zlv < %s) to take it to its end",
                    input_name, why.text, input_path);
    } else {
      reason_printf(&console, "%s: %s", input_name, why.text);
    }
    return 1;
  }
  console_printf(&console, "Sample Rate : %u\n", wave->sample_rate);
  console_printf(&console, "Samples     : %u\n", wave->total_samples);
  console_printf(&console, "Channels    : %u\n", wave->channels);
  console_printf(&console, "Bit Width   : %u\n", wave->bits_per_sample);

  if (options.bitrate) {
    int min_kbps = 0;
    int max_kbps = 0;
    if (zolvan_bitrate_range(static_cast<int>(wave->channels), wave->sample_rate, &min_kbps, &max_kbps) != ZOLVAN_OK ||
        kbps < min_kbps || kbps > max_kbps) {
      reason_printf(&console, "bit rate %d kbit/s is outside %d to %d kbit/s for %u channels at %u Hz", kbps, min_kbps,
                    max_kbps, wave->channels, wave->sample_rate);
      wave_close(wave);
      return 1;
    }
  }
  // Creating the output would truncate the input before it is read.
  if (!output_is_stdout && same_file(input_path, output_path.c_str())) {
    error_printf(&console, "Error : Output file %s is the input file.\n", output_path.c_str());
    reason_printf(&console, "writing %s would destroy the input before it is read", output_path.c_str());
    wave_close(wave);
    return 1;
  }
  // A WAVE file in the output's place is most likely an original.
  if (!output_is_stdout && !options.force && file_begins_with(output_path.c_str(), "RIFF????WAVE", 12)) {
    reason_printf(&console, "%s holds a WAVE file; not overwritten (use --force to overwrite it)",
                  output_path.c_str());
    wave_close(wave);
    return 1;
  }
  FILE* output_file = output_is_stdout ? stdout : std::fopen(output_path.c_str(), "wb");
  if (!output_file) {
    reason_printf(&console, "cannot create %s: %s", output_path.c_str(), std::strerror(errno));
    wave_close(wave);
    return 1;
  }
  console_printf(&console, "Encoding...\n");

  // The header records the input's sample count. From standard input the
  // count read replaces the declared one where the output can be
  // rewritten; where it cannot, an unknown length stays unknown.
  EncodeSettings settings;
  settings.kbps = kbps;
  settings.quality = quality;
  settings.gapless = options.gapless;
  settings.tuned = options.tuned;
  settings.header_samples = wave->total_samples;
  if (input_is_stdin) {
    settings.rewrite_count = can_seek_back(output_file);
    if (!wave->length_known && !settings.rewrite_count) settings.header_samples = UNKNOWN_SAMPLE_COUNT;
  }
  const EncodeResult result = encode_stream(&console, wave, output_file, settings);

  int close_errno = 0;
  const bool closed = output_is_stdout ? std::fflush(stdout) == 0 : std::fclose(output_file) == 0;
  if (!closed) close_errno = errno;
  if (result.write_failed || !closed) {
    error_printf(&console, "Error writing to output file.\n");
    reason_printf(&console, "writing %s failed: %s", output_name,
                  std::strerror(result.write_failed ? result.write_errno : close_errno));
    if (!output_is_stdout) remove_partial_output(output_path.c_str());
    wave_close(wave);
    return 1;
  }
  // For standard input the statistics count what was read.
  const uint32_t total_samples = input_is_stdin ? static_cast<uint32_t>(result.samples_read) : wave->total_samples;
  console_printf(&console, "%s",
                 statistics_line(total_samples, wave->channels, wave->sample_rate, wave->bits_per_sample,
                                 result.record_bytes)
                     .c_str());
  wave_close(wave);
  return 0;
}
