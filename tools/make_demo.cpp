// Writes the deterministic demo signal as a 16-bit WAVE file.
// Usage: zolvan_demo <out.wav> [seconds] [channels] [sample rate]
#include <cstdio>
#include <cstdlib>

#include "tools/demo_signal.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("Usage : zolvan_demo <out.wav> [seconds] [channels] [sample rate]\n");
    return 1;
  }
  // atof and atoi return 0 for text that is not a number, so a bad seconds value means an empty
  // file, while bad channels are rejected.
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  const int channels = argc > 3 ? std::atoi(argv[3]) : 2;
  const long rate = argc > 4 ? std::atol(argv[4]) : 44100;
  // The negated form also rejects a NaN seconds value, since every comparison with NaN is false.
  if (!(seconds >= 0.0 && seconds <= 3600.0) || channels < 1 || channels > 8 || rate < 1 || rate > 384000) {
    std::printf("Error : seconds must be 0..3600, channels 1..8, sample rate 1..384000.\n");
    return 1;
  }
  const auto samples = make_demo_signal(channels, static_cast<uint32_t>(rate), seconds);
  if (!write_wave16_file(argv[1], channels, static_cast<uint32_t>(rate), samples)) {
    std::printf("Error : could not write %s.\n", argv[1]);
    return 1;
  }
  return 0;
}
