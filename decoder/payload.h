// Payload syntax of one channel-pair record: both prediction filters, the
// mid/side flags and both channel spectra (scalefactors, codebook numbers,
// noise levels, band values). decode_channel_pair reads a payload,
// reconstructs the two spectra and synthesizes 1024 samples per channel.
// Any bit sequence decodes: nothing is validated or reported. What a stream
// carries from pair to pair lives in its DecoderState (decoder_state.h).
#pragma once

#include <cstdint>

#include "common/stream_format.h"
#include "decoder/bit_reader.h"

struct PredictionFilter {
  int32_t order;                      // 0 (no filter) .. MAX_FILTER_ORDER
  int32_t q[MAX_FILTER_ORDER + 1];    // quantized reflection coefficients, q[1..order]
  float k[MAX_FILTER_ORDER + 1];      // reflection coefficients, k[1..order]
  float a[MAX_FILTER_ORDER + 1];      // direct form, a[0] = 1
};

struct ChannelSpectrum {
  int32_t scalefactor[BAND_COUNT];
  int32_t codebook[BAND_COUNT];     // -1 noise, <= 0 silent, 1..5 coded, >= 6 raw
  int32_t noise_level[BAND_COUNT];  // 0..255, noise bands only
  // Raw bands keep the low 32 bits of their magnitude field, so a magnitude
  // can be negative; it then reconstructs as zero.
  int32_t magnitude[BLOCK_LENGTH];
  int32_t sign[BLOCK_LENGTH];  // +1 / -1 in coded bands, 0 in silent bands
};

// Everything decode_channel_pair knows about one pair before synthesis.
struct PairSpectra {
  PredictionFilter filter[2];      // channel A, channel B
  int32_t ms_flags[BAND_COUNT];    // 1: band coded as mid/side
  ChannelSpectrum spectrum[2];
  // Frame buffers: the first BLOCK_LENGTH values are the reconstructed
  // coefficients, the whole buffer is the synthesis work area.
  float frame[2][FRAME_LENGTH];
};

struct DecoderState;
struct ReconstructState;

// Builds the read-only tables of decoding (code lookups, transform) once per
// process: later calls, also from other threads at the same time, return
// when they are built. decoder_state_create calls it.
void decoder_tables_init();

// Reads the filter fields of one channel and converts them to direct form.
void decode_prediction_filter(BitReader* reader, PredictionFilter* filter);

// Band value syntax for one band with codebook number >= 1: fills magnitude
// and sign of bins first_bin .. first_bin + bin_count - 1. Needs no state.
void decode_band_values(BitReader* reader, int codebook, int first_bin, int bin_count,
                        ChannelSpectrum* spectrum);

// Reads one channel spectrum, then dequantizes it (through the stream's
// dequantized rows) and fills its noise bands into coefficients[0..1023]
// (drawing from the stream's noise generator).
void decode_channel_spectrum(ReconstructState* state, BitReader* reader, ChannelSpectrum* spectrum,
                             float* coefficients);

// Reads one whole payload: filters, flags, spectrum A, spectrum B, each
// spectrum dequantized and its noise bands filled (drawing from the
// stream's noise generator), with neither mid/side nor the prediction
// filters applied. Takes exactly the bits and draws of decode_pair_spectra.
void read_pair_fields(ReconstructState* state, BitReader* reader, PairSpectra* pair);

// Reads one whole payload and reconstructs both spectra: read_pair_fields,
// then mid/side, prediction filter A then B.
void decode_pair_spectra(ReconstructState* state, BitReader* reader, PairSpectra* pair);

// Decodes the payload of the pair whose first channel is p (0, 2, 4, 6) and
// writes 1024 samples of channel A to out_a and of channel B to out_b.
// Updates the stream's overlap store entries p and p + 1, draws from its
// noise generator and works in its pair buffers.
void decode_channel_pair(DecoderState* state, BitReader* reader, int p, int16_t* out_a, int16_t* out_b);
