// Encodes a WAVE file with the reference or the tuned strategy, writing the
// same stream as zolvan, and prints the stream's bit rate and the coding
// speed: the measuring tool of the tuned strategy. --set changes one of
// the tuned strategy's settings for experiments; --rate codes at a chosen
// rate, as zolvan -b does.
//
//   zolvan_tuned_encode [--tuned] [--rate KBPS] [--set NAME=VALUE]... [--repeat N] input.wav output.zlv
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/wave_file.h"
#include "encoder/rate_control.h"
#include "encoder/stream_encoder.h"
#include "encoder/tuned_frame_encoder.h"

namespace {

// Applies one --set NAME=VALUE to the tuned settings and returns false for an unknown name or a
// band index outside 0..BAND_COUNT-1. Integer fields take the value truncated toward zero, and
// hold_bands is true for any non-zero value.
bool apply_setting(TunedSettings* s, const std::string& name, double v) {
  if (name == "bits") s->bits_per_channel_block = static_cast<int>(v);
  else if (name == "deviation_per_step") s->deviation_per_step = v;
  else if (name == "borrow_blocks") s->borrow_blocks = static_cast<int64_t>(v);
  else if (name == "savings_blocks") s->savings_blocks = static_cast<int64_t>(v);
  else if (name == "filter_gain") s->filter_gain = v;
  else if (name == "filter_dip") s->filter_dip = v;
  else if (name == "level_min") s->level_min = static_cast<int>(v);
  else if (name == "stereo_bias") s->stereo_bias = v;
  else if (name == "side_ratio_max") s->side_ratio_max = v;
  else if (name == "rounding") s->spectrum.rounding = static_cast<float>(v);
  else if (name == "noise_slope_db") s->spectrum.noise_slope_db = v;
  else if (name == "noise_rise_db") s->spectrum.noise_rise_db = v;
  else if (name == "sharp_attack_threshold") s->sharp_attack_threshold = v;
  else if (name == "attack_noise_rise_db") s->spectrum.attack_noise_rise_db = v;
  else if (name == "clamp_steps") s->spectrum.clamp_steps = static_cast<int>(v);
  else if (name == "scalefactor_steps") s->spectrum.scalefactor_steps = static_cast<int>(v);
  else if (name.rfind("band_offset_db.", 0) == 0) {
    // 15 is the length of "band_offset_db.", so "band_offset_db.7" gives band 7. A suffix that is
    // not a number gives 0.
    const int b = std::atoi(name.c_str() + 15);
    if (b < 0 || b >= BAND_COUNT) return false;
    s->spectrum.band_offset_db[b] = v;
  }
  else if (name == "tonal_relief_db") s->spectrum.tonal_relief_db = v;
  else if (name == "noise_fill_min") s->spectrum.noise_fill_min = v;
  else if (name == "tilt") s->spectrum.low_band_tilt_db = v;
  else if (name == "noise_first_band") s->spectrum.noise_first_band = static_cast<int>(v);
  else if (name == "noise_flatness_db") s->spectrum.noise_flatness_db = v;
  else if (name == "noise_max_snr") s->spectrum.noise_max_snr = v;
  else if (name == "hold_bands") s->spectrum.hold_bands = v != 0.0;
  else if (name == "hold_within_db") s->spectrum.hold_within_db = v;
  else if (name == "top_band") s->spectrum.top_band = static_cast<int>(v);
  else if (name == "narrow_bits.0") s->narrow_bits[0] = static_cast<int>(v);
  else if (name == "narrow_bits.1") s->narrow_bits[1] = static_cast<int>(v);
  else return false;
  // Reached by every recognised name, including a valid band_offset_db entry.
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool tuned = false;
  int repeat = 1;
  int kbps = 0;
  std::vector<std::pair<std::string, double>> settings;
  int arg = 1;
  // Options are read while arguments begin with '-'. An unknown option, or one missing its value,
  // stops the loop with arg on it, and the count check below then usually rejects the command
  // line.
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    if (std::strcmp(argv[arg], "--tuned") == 0) {
      tuned = true;
    } else if (std::strcmp(argv[arg], "--rate") == 0 && arg + 1 < argc) {
      kbps = std::atoi(argv[++arg]);
    } else if (std::strcmp(argv[arg], "--repeat") == 0 && arg + 1 < argc) {
      repeat = std::atoi(argv[++arg]);
    } else if (std::strcmp(argv[arg], "--set") == 0 && arg + 1 < argc) {
      const std::string s = argv[++arg];
      const size_t eq = s.find('=');
      // A --set value with no '=' stops parsing with arg on that value, so it is then counted
      // among the file names.
      if (eq == std::string::npos) break;
      settings.emplace_back(s.substr(0, eq), std::atof(s.c_str() + eq + 1));
    } else {
      break;
    }
  }
  // A --repeat of 0, a negative count or text that is not a number (atoi gives 0) is rejected
  // here.
  if (argc - arg != 2 || repeat < 1) {
    std::fprintf(stderr,
                 "usage: zolvan_tuned_encode [--tuned] [--rate KBPS] [--set NAME=VALUE]... [--repeat N] input.wav "
                 "output.zlv\n");
    return 2;
  }
  WaveStatus status;
  WaveFile* wave = wave_open_read(argv[arg], &status);
  if (wave == nullptr) {
    std::fprintf(stderr, "%s: %s\n", argv[arg], wave_status_text(status));
    return 1;
  }
  // The whole input in memory, so that the timing is the coding alone.
  const uint32_t channels = wave->channels;
  std::vector<int16_t> samples;
  std::vector<int16_t> block(channels * BLOCK_LENGTH);
  // Appends each read, including the final short one. An input that fills whole blocks exactly
  // ends on a read of 0.
  for (;;) {
    const uint32_t n = wave_read_samples(&wave->reader, block.data(), static_cast<uint32_t>(block.size()));
    samples.insert(samples.end(), block.begin(), block.begin() + n);
    if (n != block.size()) break;
  }
  StreamHeader header;
  header.channels = channels;
  header.sample_rate = wave->sample_rate;
  header.sample_count = wave->total_samples;
  wave_close(wave);
  RateSettings rate;
  // With kbps 0 the default-constructed RateSettings goes to stream_encoder_set_rate unchanged.
  // Any other rate must be accepted for this channel count and sample rate.
  if (kbps != 0 && !rate_settings_for_target(kbps, static_cast<int>(channels), header.sample_rate, &rate)) {
    std::fprintf(stderr, "no rate of %d kbit/s for this input\n", kbps);
    return 2;
  }

  std::vector<uint8_t> stream;
  std::vector<uint8_t> records(STREAM_BLOCK_MAX_BYTES);
  double best = 1e30;
  for (int run = 0; run < repeat; ++run) {
    // Each run starts from zeroed header space that stream_encoder_header fills, so only the last
    // run's stream is kept and written.
    stream.assign(STREAM_HEADER_BYTES, 0);
    // The timed span includes creating the encoder and applying the settings, not just the coding.
    const auto start = std::chrono::steady_clock::now();
    StreamEncoder* encoder = stream_encoder_create(header);
    if (encoder == nullptr || !stream_encoder_set_tuned(encoder, tuned) || !stream_encoder_set_rate(encoder, rate)) {
      std::fprintf(stderr, "cannot create the encoder\n");
      return 1;
    }
    for (const auto& [name, value] : settings) {
      // Settings are applied to each run's new encoder. A null settings pointer is reported the
      // same way as an unknown name.
      TunedSettings* s = stream_encoder_tuned_settings(encoder);
      if (s == nullptr || !apply_setting(s, name, value)) {
        std::fprintf(stderr, "unknown setting %s (or no --tuned)\n", name.c_str());
        return 2;
      }
    }
    stream_encoder_header(encoder, stream.data());
    const size_t frames_total = samples.size() / channels;
    // Codes full blocks, then one shorter block that ends the loop. When the frame count is an
    // exact multiple of BLOCK_LENGTH, that last block has 0 frames and is still coded and
    // appended.
    for (size_t frame = 0;;) {
      const size_t frames = std::min<size_t>(BLOCK_LENGTH, frames_total - frame);
      // The returned size is the number of record bytes written into records.
      const size_t size = stream_encoder_code_block(encoder, samples.data() + frame * channels,
                                                    static_cast<uint32_t>(frames), records.data(), nullptr);
      stream.insert(stream.end(), records.begin(), records.begin() + size);
      frame += frames;
      if (frames != BLOCK_LENGTH) break;
    }
    stream_encoder_destroy(encoder);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, seconds);
  }
  // Written once, after all runs, so a failed write does not affect the timing.
  FILE* out = std::fopen(argv[arg + 1], "wb");
  if (out == nullptr || std::fwrite(stream.data(), 1, stream.size(), out) != stream.size() || std::fclose(out) != 0) {
    std::fprintf(stderr, "%s: cannot write\n", argv[arg + 1]);
    return 1;
  }
  // The bit rate counts the header bytes too. For example, 1,000,000 bytes over 60 s of audio
  // gives 8,000,000 / 60 / 1000 = 133.33 kbit/s. The speed uses the best run.
  const double duration = static_cast<double>(samples.size() / channels) / header.sample_rate;
  std::printf("%s: %.2f kbit/s, %.3f s for %.2f s of audio (%.1fx real time)\n", tuned ? "tuned" : "reference",
              stream.size() * 8.0 / duration / 1000.0, best, duration, duration / best);
  return 0;
}
