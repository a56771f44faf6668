/* Encodes a canonical 16-bit PCM WAVE file (the 44-byte header) into a
 * Zolvan stream with libzolvan. It hands the encoder 10 ms pieces, as an
 * audio callback would, and leaves the length unknown until the end, when
 * it writes the final header over the first one. For a file of whole
 * frames the stream is the one zolvan writes.
 *   zolvan_encode_example input.wav output.zlv */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <zolvan.h>

#define PIECE_FRAMES 441

static uint32_t le(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  while (bytes-- > 0) v = v << 8 | p[bytes];
  return v;
}

int main(int argc, char** argv) {
  static uint8_t bytes[ZOLVAN_MAX_CHANNELS * PIECE_FRAMES * 2];
  static int16_t samples[ZOLVAN_MAX_CHANNELS * PIECE_FRAMES];
  uint8_t wav[44], header[ZOLVAN_HEADER_BYTES];
  const uint8_t* records;
  FILE *in, *out;
  zolvan_encoder* encoder;
  uint32_t channels, left, want, i;
  size_t n, size;
  int status, rewritten = 0;
  if (argc != 3 || !(in = fopen(argv[1], "rb")) || !(out = fopen(argv[2], "wb"))) {
    fprintf(stderr, "usage: %s input.wav output.zlv (both files must open)\n", argv[0]);
    return 1;
  }
  if (fread(wav, 1, 44, in) != 44 || memcmp(wav, "RIFF", 4) || memcmp(wav + 8, "WAVEfmt ", 8) ||
      le(wav + 20, 2) != 1 || le(wav + 34, 2) != 16 || memcmp(wav + 36, "data", 4)) {
    fprintf(stderr, "%s is no canonical 16-bit PCM WAVE file\n", argv[1]);
    return 1;
  }
  channels = le(wav + 22, 2);
  left = le(wav + 40, 4) / 2; /* samples over all channels */
  encoder = zolvan_encoder_create((int)channels, le(wav + 24, 4), ZOLVAN_UNKNOWN_LENGTH, &status);
  if (!encoder) {
    fprintf(stderr, "%s\n", zolvan_strerror(status));
    return 1;
  }
  zolvan_encoder_header(encoder, header);
  fwrite(header, 1, sizeof header, out);
  /* Any number of frames per call; the records of every completed block
   * come back at once. */
  while (left > 0) {
    want = channels * PIECE_FRAMES < left ? channels * PIECE_FRAMES : left;
    n = fread(bytes, 2, want, in);
    for (i = 0; i < n; ++i) samples[i] = (int16_t)((int32_t)(le(bytes + 2 * i, 2) ^ 0x8000) - 0x8000);
    status = zolvan_encoder_write(encoder, samples, n / channels, &records, &size);
    if (status != ZOLVAN_OK) break;
    fwrite(records, 1, size, out);
    left -= (uint32_t)n;
    if (n < want) break;
  }
  /* The last partial block (a 1 instead of the 0 adds the block that
   * zolvan --gapless adds), then the header with the true length. */
  if (status == ZOLVAN_OK) status = zolvan_encoder_finish(encoder, 0, &records, &size);
  if (status == ZOLVAN_OK) {
    fwrite(records, 1, size, out);
    zolvan_encoder_final_header(encoder, header);
    rewritten = fseek(out, 0, SEEK_SET) == 0 && fwrite(header, 1, sizeof header, out) == sizeof header;
  }
  zolvan_encoder_destroy(encoder);
  fclose(in);
  if (fclose(out) != 0 || status != ZOLVAN_OK || !rewritten) {
    fprintf(stderr, "%s\n", status != ZOLVAN_OK ? zolvan_strerror(status) : "cannot write the stream");
    return 1;
  }
  return 0;
}
