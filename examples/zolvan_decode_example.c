/* Decodes a Zolvan stream into a 16-bit PCM WAVE file with libzolvan,
 * feeding the stream in pieces as they are read; the file is the one
 * zolvandec writes.
 *   zolvan_decode_example input.zlv output.wav */
#include <stdint.h>
#include <stdio.h>
#include <zolvan.h>

static void put(uint8_t* p, uint32_t v, int bytes) {
  for (; bytes > 0; --bytes, v >>= 8) *p++ = (uint8_t)v;
}

int main(int argc, char** argv) {
  static uint8_t piece[65536], bytes[ZOLVAN_MAX_CHANNELS * ZOLVAN_BLOCK_FRAMES * 2];
  static int16_t block[ZOLVAN_MAX_CHANNELS * ZOLVAN_BLOCK_FRAMES];
  uint8_t header[ZOLVAN_HEADER_BYTES], wav[44] = "RIFF....WAVEfmt ....................data";
  FILE *in, *out;
  zolvan_decoder* decoder;
  zolvan_stream_info info;
  size_t got, used, consumed, i, n;
  uint32_t data_bytes = 0;
  int status, ready, cut_short;
  if (argc != 3 || !(in = fopen(argv[1], "rb")) || !(out = fopen(argv[2], "wb"))) {
    fprintf(stderr, "usage: %s input.zlv output.wav (both files must open)\n", argv[0]);
    return 1;
  }
  got = fread(header, 1, sizeof header, in);
  decoder = zolvan_decoder_create(header, got, &info, &status);
  if (!decoder) {
    fprintf(stderr, "%s: %s\n", argv[1], zolvan_strerror(status));
    return 1;
  }
  n = (size_t)info.channels * ZOLVAN_BLOCK_FRAMES;
  fwrite(wav, 1, sizeof wav, out); /* rewritten once the size is known */
  while ((got = fread(piece, 1, sizeof piece, in)) > 0) {
    for (used = 0; used < got; used += consumed) {
      status = zolvan_decoder_decode(decoder, piece + used, got - used, &consumed, block, n, &ready);
      if (status != ZOLVAN_OK) return 1;
      if (!ready) continue;
      for (i = 0; i < n; ++i) put(bytes + 2 * i, (uint16_t)block[i], 2);
      fwrite(bytes, 2, n, out);
      data_bytes += (uint32_t)(2 * n);
    }
  }
  zolvan_decoder_finish(decoder, &cut_short);
  if (cut_short) fprintf(stderr, "the last block is cut short: dropped\n");
  zolvan_decoder_destroy(decoder);
  fclose(in);
  put(wav + 4, 36 + data_bytes, 4);
  put(wav + 16, 16, 4);                           /* fmt fields */
  put(wav + 20, 1, 2);                            /* integer PCM */
  put(wav + 22, (uint32_t)info.channels, 2);
  put(wav + 24, info.sample_rate, 4);
  put(wav + 28, info.sample_rate * 2 * (uint32_t)info.channels, 4); /* bytes per second */
  put(wav + 32, 2 * (uint32_t)info.channels, 2);                    /* bytes per frame */
  put(wav + 34, 16, 2);                                             /* bits per sample */
  put(wav + 40, data_bytes, 4);
  rewind(out);
  fwrite(wav, 1, sizeof wav, out);
  return fclose(out) == 0 ? 0 : 1;
}
