// Writes the generated seed inputs of the fuzz targets into
// <corpus>/<target>/seed-*: WAVE files of every accepted format and of the
// header shapes the reader handles, streams made by the encoder and
// hand-built streams and payloads that use every codebook, noise bands,
// filters and mid/side, and the golden streams cut into pieces. Inputs kept
// because they once broke something are committed by hand as regress-* and
// are not touched here. Run from the source folder (it reads testdata/):
//
//   zolvan_fuzz_corpus <corpus folder>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/band_table.h"
#include "common/code_tables.h"
#include "common/stream_format.h"
#include "common/wave_file.h"
#include "encoder/bit_writer.h"
#include "encoder/stream_encoder.h"
#include "tools/test_signals.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes* b, uint32_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}

void put32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Byte by byte: a range insert here trips a false g++ 12 overflow warning.
void put_id(Bytes* b, const char* id) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(id[i]));
}

std::string corpus_root;

void write_seed(const std::string& target, const std::string& name, const Bytes& bytes) {
  const std::string dir = corpus_root + "/" + target;
  ::mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/seed-" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) ||
      std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// ---- WAVE files ----

struct WaveChunk {
  std::string id;
  Bytes body;
};

// "RIFF" <size> "WAVE" and the chunks, each padded to an even size;
// riff_size overrides the true size when given.
Bytes riff(const std::vector<WaveChunk>& chunks, int64_t riff_size = -1) {
  Bytes body;
  put_id(&body, "WAVE");
  for (const WaveChunk& c : chunks) {
    put_id(&body, c.id.c_str());
    put32(&body, static_cast<uint32_t>(c.body.size()));
    body.insert(body.end(), c.body.begin(), c.body.end());
    if (c.body.size() & 1) body.push_back(0);
  }
  Bytes out;
  put_id(&out, "RIFF");
  put32(&out, riff_size >= 0 ? static_cast<uint32_t>(riff_size) : static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, size_t extra = 0) {
  Bytes b;
  const uint32_t align = channels * (bits / 8u);
  put16(&b, tag);
  put16(&b, channels);
  put32(&b, rate);
  put32(&b, rate * align);
  put16(&b, align);
  put16(&b, bits);
  b.resize(b.size() + extra, 0);
  return b;
}

struct Format {
  const char* name;
  uint16_t tag;
  uint16_t bits;
};
constexpr Format FORMATS[] = {{"u8", 1, 8}, {"s16", 1, 16}, {"s24", 1, 24}, {"s32", 1, 32}, {"f32", 3, 32}};

// Samples in the file's format; the low bytes of the wider formats carry
// their own detail so that they are not all zero.
Bytes pcm_bytes(const Format& f, const std::vector<int16_t>& samples) {
  Bytes b;
  uint32_t detail = 12345;
  for (int16_t s : samples) {
    detail = detail * 1103515245u + 12345u;
    const uint8_t low = static_cast<uint8_t>(detail >> 16);
    if (f.tag == 3) {
      const float v = static_cast<float>(s) / 32768.0f;
      uint32_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      put32(&b, bits);
    } else if (f.bits == 8) {
      b.push_back(static_cast<uint8_t>((s >> 8) + 128));
    } else if (f.bits == 16) {
      put16(&b, static_cast<uint16_t>(s));
    } else if (f.bits == 24) {
      b.push_back(low);
      put16(&b, static_cast<uint16_t>(s));
    } else {
      b.push_back(static_cast<uint8_t>(detail >> 8));
      b.push_back(low);
      put16(&b, static_cast<uint16_t>(s));
    }
  }
  return b;
}

std::vector<int16_t> signal(int channels, size_t frames, uint32_t seed) {
  const TestSignal kinds[] = {TestSignal::Sine, TestSignal::SpeechLike, TestSignal::Transients, TestSignal::Noise};
  std::vector<std::vector<int16_t>> parts;
  for (int c = 0; c < channels; ++c) parts.push_back(make_test_signal(kinds[(seed + c) % 4], 44100, frames, seed + c));
  return interleave(parts);
}

Bytes wave(const Format& f, int channels, size_t frames, uint32_t seed) {
  return riff({{"fmt ", fmt(f.tag, static_cast<uint16_t>(channels), 44100, f.bits)},
               {"data", pcm_bytes(f, signal(channels, frames, seed))}});
}

void wave_seeds(const std::string& target, size_t frames) {
  uint32_t seed = 1;
  for (const Format& f : FORMATS) {
    write_seed(target, std::string(f.name) + "-mono", wave(f, 1, frames, seed++));
    write_seed(target, std::string(f.name) + "-stereo", wave(f, 2, frames / 2, seed++));
  }
  const Format s16 = FORMATS[1];
  const Bytes data = pcm_bytes(s16, signal(2, frames / 4, 7));
  Bytes list;
  put_id(&list, "INFO");
  put_id(&list, "INAM");
  put32(&list, 5);
  for (char c : std::string("seed\0", 5)) list.push_back(static_cast<uint8_t>(c));
  write_seed(target, "list-chunks", riff({{"LIST", list}, {"fmt ", fmt(1, 2, 44100, 16)}, {"odd ", {1, 2, 3}}, {"data", data}}));
  write_seed(target, "fmt18", riff({{"fmt ", fmt(1, 2, 48000, 16, 2)}, {"data", data}}));
  write_seed(target, "fmt17-padded", riff({{"fmt ", fmt(1, 2, 32000, 16, 1)}, {"data", data}}));
  write_seed(target, "three-channels", wave(s16, 3, frames / 4, 11));
  write_seed(target, "eight-channels", wave(FORMATS[0], 8, frames / 8, 13));
  write_seed(target, "empty-data", riff({{"fmt ", fmt(1, 1, 44100, 16)}, {"data", {}}}));
  // Refused or odd headers, kept as starting points for the mutator.
  write_seed(target, "rate-zero", riff({{"fmt ", fmt(1, 1, 0, 16)}, {"data", pcm_bytes(s16, signal(1, 64, 3))}}));
  write_seed(target, "extensible", riff({{"fmt ", fmt(0xFFFE, 2, 44100, 16, 24)}, {"data", data}}));
  write_seed(target, "nine-channels", wave(s16, 9, 16, 5));
  write_seed(target, "data-before-fmt", riff({{"data", data}, {"fmt ", fmt(1, 2, 44100, 16)}}));
  // A RIFF size and a data size far beyond the file: reading stops at its end.
  Bytes huge = riff({{"fmt ", fmt(1, 2, 44100, 16)}}, 0xFFFFFFFF);
  put_id(&huge, "data");
  put32(&huge, 0xFFFFFF00u);
  huge.insert(huge.end(), data.begin(), data.begin() + 400);
  write_seed(target, "huge-data-size", huge);
  // Float samples that are not ordinary: NaN, infinities, huge, tiny.
  Bytes odd_floats;
  for (uint32_t bits : {0x7FC00000u, 0xFF800000u, 0x7F800000u, 0x4E6E6B28u, 0xCE6E6B28u, 0x3F800000u,
                        0xBF800000u, 0x00000001u, 0x3F7FFF58u, 0xB727C5ACu}) {
    put32(&odd_floats, bits);
  }
  write_seed(target, "odd-floats", riff({{"fmt ", fmt(3, 1, 44100, 32)}, {"data", odd_floats}}));
}

// ---- Payloads ----

// Deterministic values for band contents.
struct Lcg {
  uint32_t state;
  uint32_t next(uint32_t range) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % range;
  }
};

// What one channel of a hand-built payload holds.
struct ChannelPlan {
  int first_scalefactor = 0;  // -100..155
  int scalefactor_step = 0;   // the same difference for all 24 bands, -31..31
  std::vector<int> codebooks = std::vector<int>(BAND_COUNT, 0);  // steps of -10..10
  int filter_order = 0;       // 0..16
};

void write_filter(BitWriter* w, int order, Lcg* lcg) {
  write_bit(w, order > 0 ? 1 : 0);
  if (order == 0) return;
  write_bits(w, 4, order - 1);
  for (int m = 1; m <= order; ++m) {
    write_bit(w, static_cast<int32_t>(lcg->next(2)));
    write_bits(w, 3, static_cast<int32_t>(lcg->next(8)));
  }
}

void write_band_values(BitWriter* w, int codebook, int bins, Lcg* lcg) {
  int remaining = bins;
  while (remaining > 0) {
    if (codebook == 1) {
      if (remaining > 4 || remaining == 3) {
        write_code(w, CODEBOOK1_TRIPLES, static_cast<int>(lcg->next(CODEBOOK1_TRIPLES_SIZE)));
        remaining -= 3;
      } else {
        write_code(w, CODEBOOK1_PAIRS, static_cast<int>(lcg->next(CODEBOOK1_PAIRS_SIZE)));
        remaining -= 2;
      }
    } else if (codebook == 2) {
      if (remaining >= 2) {
        write_code(w, CODEBOOK2_PAIRS, static_cast<int>(lcg->next(CODEBOOK2_PAIRS_SIZE)));
        remaining -= 2;
      } else {
        write_code(w, CODEBOOK2_SINGLES, static_cast<int>(lcg->next(CODEBOOK2_SINGLES_SIZE)));
        remaining -= 1;
      }
    } else if (codebook == 3) {
      write_code(w, CODEBOOK3, static_cast<int>(lcg->next(CODEBOOK3_SIZE)));
      remaining -= 1;
    } else if (codebook == 4) {
      write_code(w, CODEBOOK4, static_cast<int>(lcg->next(CODEBOOK4_SIZE)));
      remaining -= 1;
    } else if (codebook == 5) {
      write_code(w, CODEBOOK5, static_cast<int>(lcg->next(CODEBOOK5_SIZE)));
      remaining -= 1;
    } else {
      write_bit(w, static_cast<int32_t>(lcg->next(2)));
      for (int k = 0; k < codebook; ++k) write_bit(w, static_cast<int32_t>(lcg->next(2)));
      remaining -= 1;
    }
  }
}

void write_spectrum(BitWriter* w, const ChannelPlan& plan, Lcg* lcg) {
  write_bits(w, 8, plan.first_scalefactor + SCALEFACTOR_OFFSET);
  for (int b = 1; b < BAND_COUNT; ++b) write_code(w, SCF_DIFF_CODE, plan.scalefactor_step + SCF_DIFF_OFFSET);
  write_bits(w, 4, plan.codebooks[0]);
  for (int b = 1; b < BAND_COUNT; ++b) {
    write_code(w, CODEBOOK_DIFF_CODE, plan.codebooks[b] - plan.codebooks[b - 1] + CODEBOOK_DIFF_OFFSET);
  }
  for (int b = 0; b < BAND_COUNT; ++b) {
    if (plan.codebooks[b] == NOISE_CODEBOOK) write_bits(w, 8, static_cast<int32_t>(lcg->next(256)));
  }
  for (int b = 0; b < BAND_COUNT; ++b) {
    if (plan.codebooks[b] >= 1) write_band_values(w, plan.codebooks[b], band_bin_count(b), lcg);
  }
}

Bytes payload(const ChannelPlan& a, const ChannelPlan& b, bool mid_side, uint32_t seed) {
  std::vector<uint8_t> buffer(PAYLOAD_CAPACITY);
  BitWriter w = bitwriter_create(buffer.data(), PAYLOAD_CAPACITY);
  Lcg lcg{seed};
  write_filter(&w, a.filter_order, &lcg);
  write_filter(&w, b.filter_order, &lcg);
  for (int band = 0; band < BAND_COUNT; ++band) write_bit(&w, mid_side ? 1 : 0);
  write_spectrum(&w, a, &lcg);
  write_spectrum(&w, b, &lcg);
  bitwriter_flush(&w);
  return Bytes(buffer.begin(), buffer.begin() + w.byte_count);
}

// A plan whose bands all use one codebook number (bands above max_band
// silent), reached from the 4-bit first number in steps of at most 10.
ChannelPlan plan_with_codebook(int codebook, int max_band, int scalefactor) {
  ChannelPlan plan;
  plan.first_scalefactor = scalefactor;
  int current = codebook < 0 ? 0 : std::min(codebook, 15);
  for (int b = 0; b < BAND_COUNT; ++b) {
    const int target = b <= max_band ? codebook : 0;
    current += std::max(-10, std::min(10, target - current));
    plan.codebooks[b] = current;
  }
  return plan;
}

struct NamedPayload {
  std::string name;
  Bytes bytes;
};

std::vector<NamedPayload> payload_seeds() {
  std::vector<NamedPayload> out;
  const ChannelPlan silent;
  out.push_back({"silent", payload(silent, silent, false, 1)});
  for (int codebook = 1; codebook <= 9; ++codebook) {
    out.push_back({"codebook" + std::to_string(codebook),
                   payload(plan_with_codebook(codebook, 20, -20), plan_with_codebook(codebook, 12, -24), codebook % 2 == 0,
                           static_cast<uint32_t>(codebook))});
  }
  ChannelPlan noise = plan_with_codebook(-1, 24, 0);
  noise.codebooks[0] = 0;
  out.push_back({"noise-bands", payload(noise, plan_with_codebook(-2, 24, 0), false, 20)});
  ChannelPlan filtered = plan_with_codebook(3, 24, -10);
  filtered.filter_order = 16;
  ChannelPlan filtered_b = plan_with_codebook(2, 24, -12);
  filtered_b.filter_order = 4;
  out.push_back({"filters-mid-side", payload(filtered, filtered_b, true, 21)});
  // Absurd side information: the largest gains, and codebook numbers far
  // beyond any the encoder writes (raw widths above 31 bits).
  ChannelPlan loud = plan_with_codebook(5, 24, 155);
  loud.scalefactor_step = 31;
  out.push_back({"huge-scalefactors", payload(loud, loud, true, 22)});
  out.push_back({"raw-width-40", payload(plan_with_codebook(40, 3, 0), silent, false, 23)});
  // Codebook numbers climbing by 10 per band to raw widths far above 32
  // bits, then back down to silence at the top (to keep it small).
  ChannelPlan climbing;
  for (int b = 0; b < BAND_COUNT; ++b) climbing.codebooks[b] = b <= 10 ? 15 + 10 * b : std::max(0, 115 - 10 * (b - 10));
  out.push_back({"raw-width-climb", payload(climbing, silent, false, 24)});
  return out;
}

// ---- Streams ----

Bytes stream_header(int channels, uint32_t rate, uint32_t samples) {
  Bytes b = {'Z', 'V', '1', 0, static_cast<uint8_t>(channels)};
  put32(&b, rate);
  put32(&b, samples);
  return b;
}

void append_record(Bytes* stream, const Bytes& payload) {
  put16(stream, static_cast<uint32_t>(payload.size()));
  stream->insert(stream->end(), payload.begin(), payload.end());
}

// A WAVE image read front to back.
struct ImageReader {
  const Bytes* image;
  size_t position = 0;
};

size_t image_read(void* context, uint8_t* dest, size_t count) {
  auto* r = static_cast<ImageReader*>(context);
  const size_t n = std::min(count, r->image->size() - r->position);
  if (n > 0) std::memcpy(dest, r->image->data() + r->position, n);
  r->position += n;
  return n;
}

uint32_t wave_source_read(void* context, int16_t* dest, uint32_t count) {
  return wave_read_samples(static_cast<WaveReader*>(context), dest, count);
}

size_t append_bytes(void* context, const uint8_t* bytes, size_t count) {
  static_cast<Bytes*>(context)->insert(static_cast<Bytes*>(context)->end(), bytes, bytes + count);
  return count;
}

// The stream the encoder writes for a WAVE image, coded in memory.
Bytes encode(const Bytes& wave_file) {
  ImageReader image{&wave_file};
  WaveReader reader;
  if (!wave_parse_header(&reader, image_read, &image)) {
    std::fprintf(stderr, "a seed is not a WAVE file\n");
    std::exit(1);
  }
  StreamHeader header;
  header.channels = static_cast<uint8_t>(reader.channels);
  header.sample_rate = reader.sample_rate;
  header.sample_count = reader.total_samples;
  SampleSource source;
  source.read = wave_source_read;
  source.context = &reader;
  Bytes stream;
  StreamSink sink;
  sink.write = append_bytes;
  sink.context = &stream;
  (void)stream_encode(source, header, sink, StreamEncodeOptions{});
  return stream;
}

void stream_seeds(const std::vector<NamedPayload>& payloads) {
  const Format s16 = FORMATS[1];
  write_seed("stream_fuzzer", "encoded-mono", encode(wave(s16, 1, 2500, 31)));
  write_seed("stream_fuzzer", "encoded-stereo", encode(wave(FORMATS[2], 2, 2100, 32)));
  write_seed("stream_fuzzer", "encoded-three-channels", encode(wave(s16, 3, 1100, 33)));
  write_seed("stream_fuzzer", "encoded-eight-channels", encode(wave(FORMATS[0], 8, 600, 34)));

  // Every hand-built payload as a two-block stereo stream.
  for (const NamedPayload& p : payloads) {
    Bytes s = stream_header(2, 44100, 4096);
    append_record(&s, p.bytes);
    append_record(&s, p.bytes);
    write_seed("stream_fuzzer", p.name, s);
  }
  // Odd channel counts and framing edges.
  Bytes three = stream_header(3, 48000, 3 * 2048);
  for (int block = 0; block < 2; ++block) {
    append_record(&three, payloads[1].bytes);
    append_record(&three, payloads[2].bytes);
  }
  write_seed("stream_fuzzer", "three-channels", three);
  write_seed("stream_fuzzer", "header-only", stream_header(1, 44100, 0));
  Bytes truncated = stream_header(2, 44100, 4096);
  append_record(&truncated, payloads[3].bytes);
  append_record(&truncated, payloads[3].bytes);
  // The file ends 5 bytes before the second record does.
  write_seed("stream_fuzzer", "truncated-record", Bytes(truncated.begin(), truncated.end() - 5));
  Bytes empty_records = stream_header(8, 44100, 8192);
  for (int i = 0; i < 8; ++i) put16(&empty_records, 0);
  write_seed("stream_fuzzer", "empty-records", empty_records);
  Bytes overlong = stream_header(1, 44100, 1024);
  put16(&overlong, 0xFFFF);
  overlong.insert(overlong.end(), payloads[5].bytes.begin(), payloads[5].bytes.end());
  write_seed("stream_fuzzer", "length-beyond-end", overlong);

  for (size_t i = 0; i < payloads.size(); ++i) {
    Bytes bytes = {static_cast<uint8_t>(i % 4)};
    bytes.insert(bytes.end(), payloads[i].bytes.begin(), payloads[i].bytes.end());
    write_seed("payload_fuzzer", payloads[i].name, bytes);
  }
}

// A golden stream of testdata/, read from the source folder.
Bytes golden(const char* name) {
  const std::string path = std::string("testdata/") + name + ".zlv";
  Bytes bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f) {
    int c;
    while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
  }
  if (bytes.size() <= STREAM_HEADER_BYTES) {
    std::fprintf(stderr, "cannot read %s (run from the source folder)\n", path.c_str());
    std::exit(1);
  }
  return bytes;
}

// The golden streams of testdata/ (read from the source folder) framed
// for the interface's decoder: a flag byte, the piece-size codes, the
// stream; whole, cut inside a block, and without their header.
void api_decoder_seeds(const std::vector<NamedPayload>& payloads) {
  auto framed = [](uint8_t flags, const Bytes& codes, const Bytes& stream, size_t from, size_t to) {
    Bytes b = {flags, static_cast<uint8_t>(codes.size())};
    b.insert(b.end(), codes.begin(), codes.end());
    b.insert(b.end(), stream.begin() + static_cast<ptrdiff_t>(from), stream.begin() + static_cast<ptrdiff_t>(to));
    return b;
  };
  const Bytes music = golden("music-stereo"), speech = golden("speech-mono"), mix = golden("mix-3ch-24bit");
  // Codes: 0 is one byte, 191 is 192 bytes, 192 and up are 1 KiB steps.
  write_seed("api_decoder_fuzzer", "golden-music-stereo-whole", framed(0, {}, music, 0, music.size()));
  write_seed("api_decoder_fuzzer", "golden-speech-mono-bytes-cut", framed(0, {0}, speech, 0, 1500));
  write_seed("api_decoder_fuzzer", "golden-mix-3ch-pieces", framed(0, {1, 99, 191, 192, 7}, mix, 0, mix.size()));
  // Three channels: flag bit 0 and channels - 1 = 2 in bits 1..3.
  write_seed("api_decoder_fuzzer", "golden-mix-3ch-body-cut",
             framed(1 | (2 << 1), {0, 50, 7}, mix, STREAM_HEADER_BYTES, mix.size() - 100));
  Bytes version1 = music;
  version1[3] = 1;
  write_seed("api_decoder_fuzzer", "golden-music-stereo-version-1", framed(0, {3}, version1, 0, 200));
  // Six blocks of noise bands, a decoder restarted before the fourth (bits
  // 4..7 of the flags: 1 + 3 modulo 5): it needs the walker's noise state.
  const auto noise_bands =
      std::find_if(payloads.begin(), payloads.end(), [](const NamedPayload& p) { return p.name == "noise-bands"; });
  Bytes noise = stream_header(2, 44100, 2 * 5 * 1024);
  for (int block = 0; block < 6; ++block) append_record(&noise, noise_bands->bytes);
  write_seed("api_decoder_fuzzer", "noise-bands-resumed", framed(3 << 4, {}, noise, 0, noise.size()));
}

// The reading layer's inputs: a flag byte, the operations (a kind, 0 seek,
// 1 int16 read, 2 float read, and a 16-bit value), the stream. The golden
// streams, and six blocks of noise bands, whose seeks need the noise
// generator's state; seeks next to block edges, reads across them.
void file_reader_seeds(const std::vector<NamedPayload>& payloads) {
  struct Operation {
    uint8_t kind;
    uint16_t value;
  };
  auto framed = [](uint8_t flags, const std::vector<Operation>& operations, const Bytes& stream) {
    Bytes b = {flags, static_cast<uint8_t>(operations.size())};
    for (const Operation& o : operations) {
      b.push_back(o.kind);
      put16(&b, o.value);
    }
    b.insert(b.end(), stream.begin(), stream.end());
    return b;
  };
  // Seeks: the value's high bit puts the frame next to a block edge.
  const std::vector<Operation> edges = {{1, 1500}, {0, 0x8000 | 1024}, {1, 2}, {0, 2047}, {2, 1025},
                                        {0, 0x8000 | 3073}, {1, 4095}, {0, 1}, {2, 7}, {0, 0x7FFF}, {1, 100}};
  const Bytes music = golden("music-stereo"), speech = golden("speech-mono"), mix = golden("mix-3ch-24bit");
  write_seed("file_reader_fuzzer", "golden-music-stereo-edges", framed(7 << 5, edges, music));
  // Forward only, 64 bytes a read: the seeks are refused.
  write_seed("file_reader_fuzzer", "golden-mix-3ch-forward", framed(16 | (3 << 5), edges, mix));
  // Without its header (one of unknown length put in front), cut in a block.
  write_seed("file_reader_fuzzer", "golden-speech-mono-cut",
             framed(1 | (7 << 5), edges, Bytes(speech.begin() + STREAM_HEADER_BYTES, speech.begin() + 3000)));
  const auto noise_bands =
      std::find_if(payloads.begin(), payloads.end(), [](const NamedPayload& p) { return p.name == "noise-bands"; });
  Bytes noise = stream_header(2, 44100, 2 * 5 * 1024);
  for (int block = 0; block < 6; ++block) append_record(&noise, noise_bands->bytes);
  write_seed("file_reader_fuzzer", "noise-bands-six-blocks",
             framed(2 << 5, {{0, 0x8000 | 4096}, {1, 300}, {0, 0x8000 | 2048}, {2, 3000}, {0, 5000}, {1, 1}}, noise));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 1;
  }
  corpus_root = argv[1];
  ::mkdir(corpus_root.c_str(), 0755);
  wave_seeds("wave_reader_fuzzer", 600);
  wave_seeds("roundtrip_fuzzer", 1500);
  const std::vector<NamedPayload> payloads = payload_seeds();
  stream_seeds(payloads);
  api_decoder_seeds(payloads);
  file_reader_seeds(payloads);
  return 0;
}
