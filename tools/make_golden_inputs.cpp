// Writes the three input WAVE files of the golden vectors in testdata/:
// stereo music (16-bit, 44.1 kHz, 12000 frames), mono speech (16-bit,
// 32 kHz, 16000 frames) and a three-channel mix of sweep, transients and
// noise (24-bit, 48 kHz, 5000 frames). Each ends with a partial block. How
// the streams and decoded files beside them were made: testdata/README.
// Usage: zolvan_golden_inputs <folder>
#include <cstdio>
#include <string>
#include <vector>

#include "common/wave_file.h"
#include "tools/demo_signal.h"
#include "tools/test_signals.h"

namespace {

size_t file_write(void* context, const uint8_t* src, size_t count) {
  return std::fwrite(src, 1, count, static_cast<FILE*>(context));
}

int file_seek(void* context, uint32_t offset) {
  return std::fseek(static_cast<FILE*>(context), static_cast<long>(offset), SEEK_SET) == 0 ? 1 : 0;
}

// Interleaved 16-bit samples as integer PCM of the given width (16 or 24
// bits; 24-bit samples are the 16-bit ones shifted up by 8 bits).
bool write_wave(const std::string& path, uint32_t channels, uint32_t rate, uint32_t bits,
                const std::vector<int16_t>& samples) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  WaveWriter writer;
  const auto count = static_cast<uint32_t>(samples.size());
  bool ok = wave_write_header(&writer, file_write, file_seek, f, channels, bits, 0, rate, count) == 1 &&
            wave_write_samples(&writer, samples.data(), count) == count && wave_finalize(&writer) == 1;
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("Usage : zolvan_golden_inputs <folder>\n");
    return 1;
  }
  const std::string dir = argv[1];
  using S = TestSignal;

  std::vector<int16_t> music = make_demo_signal(2, 44100, 0.3);
  music.resize(2 * 12000);

  const std::vector<int16_t> speech = make_test_signal(S::SpeechLike, 32000, 16000, 1);

  const size_t mix_frames = 5000;
  const std::vector<int16_t> mix = interleave({make_test_signal(S::Sweep, 48000, mix_frames, 1),
                                               make_test_signal(S::Transients, 48000, mix_frames, 2),
                                               make_test_signal(S::Noise, 48000, mix_frames, 3)});

  const bool ok = write_wave(dir + "/music-stereo.wav", 2, 44100, 16, music) &&
                  write_wave(dir + "/speech-mono.wav", 1, 32000, 16, speech) &&
                  write_wave(dir + "/mix-3ch-24bit.wav", 3, 48000, 24, mix);
  if (!ok) {
    std::printf("Error : could not write the inputs into %s.\n", dir.c_str());
    return 1;
  }
  return 0;
}
