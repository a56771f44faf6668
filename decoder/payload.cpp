// Payload syntax: filters, mid/side flags and the two channel spectra, read
// in stream order; then reconstruction and synthesis of the pair. Values
// decode whatever the bits say; every index stays in range and no shift or
// integer operation can overflow whatever the payload holds.
#include "decoder/payload.h"

#include <algorithm>
#include <bit>
#include <cassert>

#include "common/band_table.h"
#include "common/lpc.h"
#include "common/mdct.h"
#include "common/stream_format.h"
#include "decoder/decoder_state.h"
#include "decoder/reconstruct.h"
#include "decoder/synthesis.h"

namespace {

// Radix of one position of a grouped code index: codebook 1 values -1..1,
// codebook 2 values -3..3; a position's value is its digit minus the offset.
constexpr int CODEBOOK1_RADIX = 3;
constexpr int CODEBOOK1_VALUE_OFFSET = 1;
constexpr int CODEBOOK2_RADIX = 7;
constexpr int CODEBOOK2_VALUE_OFFSET = 3;
// Offsets of the single-value tables: index = value + offset.
constexpr int CODEBOOK2_SINGLES_OFFSET = CODEBOOK2_SINGLES_SIZE / 2;
constexpr int CODEBOOK3_OFFSET = CODEBOOK3_SIZE / 2;
constexpr int CODEBOOK4_OFFSET = CODEBOOK4_SIZE / 2;
constexpr int CODEBOOK5_OFFSET = CODEBOOK5_SIZE / 2;

// Lookup decoders of the nine code tables, built on first use.
struct CodeLookups {
  CodeLookup scf_diff = code_lookup_build(SCF_DIFF_CODE, SCF_DIFF_CODE_SIZE);
  CodeLookup codebook_diff = code_lookup_build(CODEBOOK_DIFF_CODE, CODEBOOK_DIFF_CODE_SIZE);
  CodeLookup codebook1_triples = code_lookup_build(CODEBOOK1_TRIPLES, CODEBOOK1_TRIPLES_SIZE);
  CodeLookup codebook1_pairs = code_lookup_build(CODEBOOK1_PAIRS, CODEBOOK1_PAIRS_SIZE);
  CodeLookup codebook2_pairs = code_lookup_build(CODEBOOK2_PAIRS, CODEBOOK2_PAIRS_SIZE);
  CodeLookup codebook2_singles = code_lookup_build(CODEBOOK2_SINGLES, CODEBOOK2_SINGLES_SIZE);
  CodeLookup codebook3 = code_lookup_build(CODEBOOK3, CODEBOOK3_SIZE);
  CodeLookup codebook4 = code_lookup_build(CODEBOOK4, CODEBOOK4_SIZE);
  CodeLookup codebook5 = code_lookup_build(CODEBOOK5, CODEBOOK5_SIZE);
};

const CodeLookups& lookups() {
  static const CodeLookups tables;
  return tables;
}

// The two ways of taking bits: through the reader itself, or through a
// cursor over it for the long runs of a channel spectrum. Both give the same
// values for the same bits.
// codes(lookup, count, symbol) reads `count` code words in a row and hands
// each index to symbol.
struct ReaderBits {
  BitReader* reader;
  uint32_t bits(int n) { return read_bits(reader, n); }
  int code(const CodeLookup& lookup) { return read_code_lookup(reader, lookup); }
  template <class Symbol>
  void codes(const CodeLookup& lookup, int count, Symbol&& symbol) {
    for (int k = 0; k < count; ++k) symbol(read_code_lookup(reader, lookup));
  }
};

struct CursorBits {
  BitCursor cursor;
  uint32_t bits(int n) { return cursor_bits(&cursor, n); }
  int code(const CodeLookup& lookup) { return cursor_code(&cursor, lookup); }
  template <class Symbol>
  void codes(const CodeLookup& lookup, int count, Symbol&& symbol) {
    cursor_codes(&cursor, lookup, count, symbol);
  }
};

// Bits one channel spectrum can take at most: the side information (two
// first values, 48 code words of at most MAX_CODE_LENGTH bits, 25 noise
// levels) and a sign bit and up to 255 magnitude bits per bin.
constexpr int64_t SPECTRUM_MAX_BITS =
    FIRST_SCALEFACTOR_BITS + FIRST_CODEBOOK_BITS + 2 * (BAND_COUNT - 1) * MAX_CODE_LENGTH +
    BAND_COUNT * NOISE_LEVEL_BITS + int64_t{BLOCK_LENGTH} * (RAW_SIGN_BITS + 255);
static_assert(SPECTRUM_MAX_BITS <= CURSOR_MAX_BITS);

// Where a band's values go: magnitude and sign into the spectrum, and the
// dequantized value into the coefficients, from the band's row of
// dequantized magnitudes (codebooks 1 to 5) or computed (raw bands).
struct BandOutput {
  ChannelSpectrum* spectrum;
  float* coefficients;
  const float* row;     // the dequantized row of the band's scalefactor
  float gain;           // scalefactor_gain of the band's scalefactor
  const double* power;  // dequant_power_table()
};

// A value of codebooks 1 to 5 (magnitude below DEQUANTIZED_ROW_SIZE).
// Without branches: signs are as unpredictable as the signal.
inline void set_value(int32_t value, int bin, const BandOutput& out) {
  const int32_t negative = value >> 31;  // 0 or -1
  const int32_t magnitude = (value ^ negative) - negative;
  out.spectrum->magnitude[bin] = magnitude;
  out.spectrum->sign[bin] = negative | 1;
  // The sign flip of a nonzero value; row[0] is +0 and stays so (value 0 is
  // never negative).
  const uint32_t bits = std::bit_cast<uint32_t>(out.row[magnitude]) ^ (static_cast<uint32_t>(negative) & 0x80000000u);
  out.coefficients[bin] = std::bit_cast<float>(bits);
}

// One bin of a raw band: a sign bit, then `width` magnitude bits. The
// magnitude is gathered in 64 unsigned bits, where bits shifted out above
// bit 63 vanish, and its low 32 bits are kept as a two's-complement int32.
// Widths above 31 therefore keep only the last 32 bits read, and a result
// with its top bit set is negative, which dequantizes to zero.
template <class Bits>
void read_raw_value(Bits& in, int width, int bin, const BandOutput& out) {
  uint32_t sign_bit;
  int32_t magnitude;
  if (width < 32) {
    // Sign and magnitude in one read.
    const uint32_t field = in.bits(RAW_SIGN_BITS + width);
    sign_bit = field >> width;
    magnitude = static_cast<int32_t>(field & ((1u << width) - 1));
  } else {
    sign_bit = in.bits(RAW_SIGN_BITS);
    // bits() keeps the last 32 bits of a longer field: the same low 32 bits.
    magnitude = static_cast<int32_t>(in.bits(width));
  }
  // The sign comes from its bit even when the magnitude is zero.
  const int32_t sign = -static_cast<int32_t>(sign_bit) | 1;
  out.spectrum->magnitude[bin] = magnitude;
  out.spectrum->sign[bin] = sign;
  if (static_cast<uint32_t>(magnitude) < DEQUANT_POWER_TABLE_SIZE) {
    // dequantize_value without its call and branches; magnitude 0 gives +0.
    const float value =
        static_cast<float>(sign * out.power[magnitude] * static_cast<double>(out.gain));
    out.coefficients[bin] = magnitude == 0 ? 0.0f : value;
  } else {
    out.coefficients[bin] = dequantize_value(sign, magnitude, out.gain);
  }
}

template <class Bits>
int read_single(Bits& in, const CodeLookup& lookup, int offset) {
  return in.code(lookup) - offset;
}

// Codebooks 3 to 5: one code word per bin.
template <class Bits>
void single_values(Bits& in, const CodeLookup& lookup, int offset, int bin, int end, const BandOutput& out) {
  in.codes(lookup, end - bin, [&](int j) { set_value(j - offset, bin++, out); });
}

// The values of one band with codebook number >= 1, and their dequantized
// coefficients. tables: lookups(), fetched once per spectrum by the caller.
template <class Bits>
void band_values(Bits& in, const CodeLookups& tables, int codebook, int first_bin, int bin_count,
                 const BandOutput& out) {
  assert(first_bin >= 0 && bin_count >= 0 && first_bin + bin_count <= BLOCK_LENGTH);
  int bin = first_bin;
  const int end = first_bin + bin_count;
  switch (codebook) {
    case 1:
      // Triples while more than four or exactly three bins remain, then pairs.
      while (end - bin > 4 || end - bin == 3) {
        const int j = in.code(tables.codebook1_triples);
        constexpr int square = CODEBOOK1_RADIX * CODEBOOK1_RADIX;
        set_value(j / square - CODEBOOK1_VALUE_OFFSET, bin, out);
        set_value(j / CODEBOOK1_RADIX % CODEBOOK1_RADIX - CODEBOOK1_VALUE_OFFSET, bin + 1, out);
        set_value(j % CODEBOOK1_RADIX - CODEBOOK1_VALUE_OFFSET, bin + 2, out);
        bin += 3;
      }
      while (end - bin >= 2) {
        const int j = in.code(tables.codebook1_pairs);
        set_value(j / CODEBOOK1_RADIX - CODEBOOK1_VALUE_OFFSET, bin, out);
        set_value(j % CODEBOOK1_RADIX - CODEBOOK1_VALUE_OFFSET, bin + 1, out);
        bin += 2;
      }
      if (bin < end) {
        // A lone bin cannot occur (every band has at least 4 bins); should a
        // caller pass one, it is coded like a pair's first value.
        const int j = in.code(tables.codebook1_pairs);
        set_value(j / CODEBOOK1_RADIX - CODEBOOK1_VALUE_OFFSET, bin, out);
      }
      return;
    case 2:
      in.codes(tables.codebook2_pairs, (end - bin) / 2, [&](int j) {
        set_value(j / CODEBOOK2_RADIX - CODEBOOK2_VALUE_OFFSET, bin, out);
        set_value(j % CODEBOOK2_RADIX - CODEBOOK2_VALUE_OFFSET, bin + 1, out);
        bin += 2;
      });
      if (bin < end) set_value(read_single(in, tables.codebook2_singles, CODEBOOK2_SINGLES_OFFSET), bin, out);
      return;
    case 3:
      single_values(in, tables.codebook3, CODEBOOK3_OFFSET, bin, end, out);
      return;
    case 4:
      single_values(in, tables.codebook4, CODEBOOK4_OFFSET, bin, end, out);
      return;
    case 5:
      single_values(in, tables.codebook5, CODEBOOK5_OFFSET, bin, end, out);
      return;
    default:
      if (codebook >= FIRST_RAW_CODEBOOK) {
        for (; bin < end; ++bin) read_raw_value(in, codebook, bin, out);
      } else {
        // Silent band (codebook 0 or below): no bits.
        std::fill(out.spectrum->magnitude + bin, out.spectrum->magnitude + end, 0);
        std::fill(out.spectrum->sign + bin, out.spectrum->sign + end, 0);
        std::fill(out.coefficients + bin, out.coefficients + end, 0.0f);
      }
      return;
  }
}

// Bins first .. end - 1 of silent bands: no values, zero coefficients.
void clear_bins(ChannelSpectrum* spectrum, float* coefficients, int first, int end) {
  std::fill(spectrum->magnitude + first, spectrum->magnitude + end, 0);
  std::fill(spectrum->sign + first, spectrum->sign + end, 0);
  std::fill(coefficients + first, coefficients + end, 0.0f);
}

// Side information and band values of one channel; each coded band is
// dequantized as soon as its values are read, from the stream's rows.
template <class Bits>
void spectrum_fields(Bits& in, DequantizedRows* rows, ChannelSpectrum* spectrum, float* coefficients) {
  // Scalefactors and codebook numbers as a first value and 24 differences.
  // Both accumulate without bounds: at most 24 steps of 31 or 10, far inside
  // int32.
  const CodeLookups& tables = lookups();
  spectrum->scalefactor[0] = static_cast<int32_t>(in.bits(FIRST_SCALEFACTOR_BITS)) - SCALEFACTOR_OFFSET;
  int b = 1;
  in.codes(tables.scf_diff, BAND_COUNT - 1, [&](int j) {
    spectrum->scalefactor[b] = spectrum->scalefactor[b - 1] + (j - SCF_DIFF_OFFSET);
    ++b;
  });
  spectrum->codebook[0] = static_cast<int32_t>(in.bits(FIRST_CODEBOOK_BITS));
  b = 1;
  in.codes(tables.codebook_diff, BAND_COUNT - 1, [&](int j) {
    spectrum->codebook[b] = spectrum->codebook[b - 1] + (j - CODEBOOK_DIFF_OFFSET);
    ++b;
  });
  for (int b = 0; b < BAND_COUNT; ++b) {
    spectrum->noise_level[b] =
        spectrum->codebook[b] == NOISE_CODEBOOK ? static_cast<int32_t>(in.bits(NOISE_LEVEL_BITS)) : 0;
  }

  // Band values, each band dequantized as it is read; runs of silent bands
  // (most of the spectrum, usually) cleared at once.
  const double* power = dequant_power_table();
  int silent_from = -1;  // first bin of the current run of silent bands
  for (int b = 0; b < BAND_COUNT; ++b) {
    const int first = std::min(band_first_bin(b), BLOCK_LENGTH);
    const int count = std::min(band_bin_count(b), BLOCK_LENGTH - first);
    const int32_t codebook = spectrum->codebook[b];
    if (codebook < 1) {
      if (silent_from < 0) silent_from = first;
      continue;
    }
    if (silent_from >= 0) clear_bins(spectrum, coefficients, silent_from, first);
    silent_from = -1;
    const int32_t scalefactor = spectrum->scalefactor[b];
    const float* row = codebook < FIRST_RAW_CODEBOOK ? dequantized_row(rows, scalefactor) : nullptr;
    band_values(in, tables, codebook, first, count,
                BandOutput{spectrum, coefficients, row, scalefactor_gain(scalefactor), power});
  }
  if (silent_from >= 0) clear_bins(spectrum, coefficients, silent_from, BLOCK_LENGTH);
}

}  // namespace

void decoder_tables_init() {
  lookups();
  mdct_init();
}

void decode_prediction_filter(BitReader* reader, PredictionFilter* filter) {
  filter->order = 0;
  if (read_bits(reader, FILTER_PRESENT_BITS) != 0) {
    filter->order = static_cast<int32_t>(read_bits(reader, FILTER_ORDER_BITS)) + 1;
  }
  filter->q[0] = 0;
  filter->k[0] = 0.0f;
  for (int m = 1; m <= filter->order; ++m) {
    const bool negative = read_bits(reader, FILTER_SIGN_BITS) != 0;
    const int32_t magnitude = static_cast<int32_t>(read_bits(reader, FILTER_MAGNITUDE_BITS));
    filter->q[m] = negative ? -magnitude : magnitude;
    filter->k[m] = reflection_from_q(filter->q[m]);
  }
  reflection_to_lpc(filter->order, filter->k, filter->a);
}

void decode_band_values(BitReader* reader, int codebook, int first_bin, int bin_count,
                        ChannelSpectrum* spectrum) {
  ReaderBits in{reader};
  // The coefficients are not asked for: any row serves.
  constexpr float ZERO_ROW[DEQUANTIZED_ROW_SIZE] = {};
  float coefficients[BLOCK_LENGTH];
  band_values(in, lookups(), codebook, first_bin, bin_count,
              BandOutput{spectrum, coefficients, ZERO_ROW, 1.0f, dequant_power_table()});
}

void decode_channel_spectrum(ReconstructState* state, BitReader* reader, ChannelSpectrum* spectrum,
                             float* coefficients) {
  if (reader->bits_consumed <= CURSOR_POSITION_LIMIT) {
    CursorBits in{cursor_start(reader)};
    spectrum_fields(in, &state->rows, spectrum, coefficients);
    cursor_finish(in.cursor, reader);
  } else {
    ReaderBits in{reader};
    spectrum_fields(in, &state->rows, spectrum, coefficients);
  }
  for (int b = 0; b < BAND_COUNT; ++b) {
    if (spectrum->noise_level[b] != 0) fill_noise_band(&state->noise, b, spectrum->noise_level[b], coefficients);
  }
}

void read_pair_fields(ReconstructState* state, BitReader* reader, PairSpectra* pair) {
  decode_prediction_filter(reader, &pair->filter[0]);
  decode_prediction_filter(reader, &pair->filter[1]);
  for (int b = 0; b < BAND_COUNT; ++b) pair->ms_flags[b] = static_cast<int32_t>(read_bits(reader, MS_FLAG_BITS));
  // Channel A is complete, noise included, before anything of B is read.
  decode_channel_spectrum(state, reader, &pair->spectrum[0], pair->frame[0]);
  decode_channel_spectrum(state, reader, &pair->spectrum[1], pair->frame[1]);
}

void decode_pair_spectra(ReconstructState* state, BitReader* reader, PairSpectra* pair) {
  read_pair_fields(state, reader, pair);
  apply_mid_side(pair->ms_flags, pair->frame[0], pair->frame[1]);
  apply_prediction_filters(pair->filter[0].order, pair->filter[0].a, pair->frame[0], pair->filter[1].order,
                           pair->filter[1].a, pair->frame[1]);
}

void decode_channel_pair(DecoderState* state, BitReader* reader, int p, int16_t* out_a, int16_t* out_b) {
  PairSpectra* pair = &state->pair;
  decode_pair_spectra(&state->reconstruct, reader, pair);
  synthesize_pair(&state->overlap, p, pair->frame[0], pair->frame[1], out_a, out_b);
}
