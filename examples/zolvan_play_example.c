/* Reads a Zolvan stream as a player does, with libzolvan's reading layer:
 * prints its duration, seeks to a time and writes the rest as a 32-bit
 * float WAVE file (the samples zolvandec --gapless gives from there, / 32768).
 *   zolvan_play_example input.zlv seconds output.wav */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zolvan.h>

#define FRAMES_PER_READ 4096

static void put(uint8_t* p, uint32_t v, int bytes) {
  for (; bytes > 0; --bytes, v >>= 8) *p++ = (uint8_t)v;
}

int main(int argc, char** argv) {
  static float pcm[FRAMES_PER_READ * ZOLVAN_MAX_CHANNELS];
  static uint8_t bytes[sizeof pcm];
  uint8_t wav[44] = "RIFF....WAVEfmt ....................data";
  zolvan_file* file;
  zolvan_stream_info info;
  FILE* out;
  int64_t length, got, i;
  uint32_t data_bytes = 0, bits;
  double seconds;
  int status;
  if (argc != 4) {
    fprintf(stderr, "usage: %s input.zlv seconds output.wav\n", argv[0]);
    return 1;
  }
  file = zolvan_file_open_path(argv[1], &status);
  if (!file) {
    fprintf(stderr, "%s: %s\n", argv[1], zolvan_strerror(status));
    return 1;
  }
  zolvan_file_info(file, &info);
  length = zolvan_file_length(file);
  if (length >= 0) {
    printf("%s: %d channels, %u Hz, %.3f s (%lld frames)\n", argv[1], info.channels, info.sample_rate,
           info.sample_rate ? (double)length / info.sample_rate : 0.0, (long long)length);
  } else {
    printf("%s: %d channels, %u Hz, duration unknown (%s)\n", argv[1], info.channels, info.sample_rate,
           zolvan_strerror((int)length));
  }

  seconds = atof(argv[2]);
  status = zolvan_file_seek(file, (int64_t)(seconds * info.sample_rate + 0.5));
  if (status != ZOLVAN_OK) {
    fprintf(stderr, "%s: cannot seek to %s s: %s\n", argv[1], argv[2], zolvan_strerror(status));
    return 1;
  }
  if (!(out = fopen(argv[3], "wb"))) {
    fprintf(stderr, "cannot create %s\n", argv[3]);
    return 1;
  }
  fwrite(wav, 1, sizeof wav, out); /* rewritten once the size is known */
  while ((got = zolvan_file_read_float(file, pcm, FRAMES_PER_READ)) > 0) {
    for (i = 0; i < got * info.channels; ++i) {
      memcpy(&bits, &pcm[i], 4);
      put(bytes + 4 * i, bits, 4);
    }
    fwrite(bytes, 4, (size_t)(got * info.channels), out);
    data_bytes += (uint32_t)(4 * got * info.channels);
  }
  if (got < 0) fprintf(stderr, "%s: %s\n", argv[1], zolvan_strerror((int)got));
  zolvan_file_close(file);
  put(wav + 4, 36 + data_bytes, 4);
  put(wav + 16, 16, 4);                           /* fmt fields */
  put(wav + 20, 3, 2);                            /* IEEE float */
  put(wav + 22, (uint32_t)info.channels, 2);
  put(wav + 24, info.sample_rate, 4);
  put(wav + 28, info.sample_rate * 4 * (uint32_t)info.channels, 4); /* bytes per second */
  put(wav + 32, 4 * (uint32_t)info.channels, 2);                    /* bytes per frame */
  put(wav + 34, 32, 2);                                             /* bits per sample */
  put(wav + 40, data_bytes, 4);
  rewind(out);
  fwrite(wav, 1, sizeof wav, out);
  return fclose(out) == 0 && got == 0 ? 0 : 1;
}
