// Micro-benchmarks of the hot stages, on blocks of the deterministic demo
// signal: the psychoacoustic model of one channel and of a channel pair,
// the forward and inverse transform, one bit count of the gain search, and
// one whole channel pair through the encoder and through the decoder.
//
// Build with -DZOLVAN_BENCH=ON (Release); run build/zolvan_microbench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/band_table.h"
#include "common/mdct.h"
#include "decoder/bit_reader.h"
#include "decoder/decoder_state.h"
#include "decoder/payload.h"
#include "decoder/reconstruct.h"
#include "encoder/bit_count.h"
#include "encoder/bit_writer.h"
#include "encoder/encoder_state.h"
#include "encoder/frame_encoder.h"
#include "encoder/psy_model.h"
#include "encoder/rate_control.h"
#include "encoder/stereo.h"
#include "tools/demo_signal.h"

namespace {

// The transform history of the stream under test.
MdctHistory test_history;

constexpr int DEMO_SECONDS = 10;
constexpr uint32_t DEMO_RATE = 44100;

// The demo's two channels, split into whole blocks.
struct DemoBlocks {
  std::vector<std::vector<int16_t>> left;
  std::vector<std::vector<int16_t>> right;
  size_t count() const { return left.size(); }
};

const DemoBlocks& demo_blocks() {
  static const DemoBlocks blocks = [] {
    DemoBlocks d;
    const std::vector<int16_t> samples = make_demo_signal(2, DEMO_RATE, DEMO_SECONDS);
    const size_t frames = samples.size() / 2;
    for (size_t start = 0; start + BLOCK_LENGTH <= frames; start += BLOCK_LENGTH) {
      std::vector<int16_t> l(BLOCK_LENGTH), r(BLOCK_LENGTH);
      for (int i = 0; i < BLOCK_LENGTH; ++i) {
        l[i] = samples[2 * (start + i)];
        r[i] = samples[2 * (start + i) + 1];
      }
      d.left.push_back(std::move(l));
      d.right.push_back(std::move(r));
    }
    return d;
  }();
  return blocks;
}

// The encoder's start-up, as the program runs it.
void encoder_tables() { encoder_tables_init(); }

// A new stream's encoder state.
std::unique_ptr<EncoderState> new_encoder_state() { return std::make_unique<EncoderState>(); }

// Block index for iteration n: cycles through the demo.
size_t block_of(size_t n) { return n % demo_blocks().count(); }

void BM_PsyChannel(benchmark::State& state) {
  encoder_tables();
  const DemoBlocks& d = demo_blocks();
  const std::unique_ptr<EncoderState> encoder = new_encoder_state();
  PsyState* const model = &encoder->psy[0];
  size_t n = 0;
  for (auto _ : state) {
    const std::vector<int16_t>& block = d.left[block_of(n++)];
    psy_load_frame(model, block.data(), BLOCK_LENGTH);
    psy_channel_threshold(model);
    benchmark::DoNotOptimize(model->threshold);
  }
}
BENCHMARK(BM_PsyChannel);

// The stereo analysis of one pair (mid and side through the band model),
// after the model of both channels.
void BM_PsyStereo(benchmark::State& state) {
  encoder_tables();
  const DemoBlocks& d = demo_blocks();
  const std::unique_ptr<EncoderState> encoder = new_encoder_state();
  PsyState* const left = &encoder->psy[0];
  PsyState* const right = &encoder->psy[1];
  int32_t flags[BAND_COUNT];
  size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const size_t b = block_of(n++);
    psy_load_frame(left, d.left[b].data(), BLOCK_LENGTH);
    psy_load_frame(right, d.right[b].data(), BLOCK_LENGTH);
    psy_channel_threshold(left);
    psy_channel_threshold(right);
    state.ResumeTiming();
    psy_stereo(left, right, &encoder->stereo, flags);
    benchmark::DoNotOptimize(flags);
  }
}
BENCHMARK(BM_PsyStereo);

// The model of one channel pair as the encoder runs it: both channels'
// spectra, the four band thresholds (left, right, mid, side) side by side
// and the stereo decision, after loading both frames.
void BM_PsyPair(benchmark::State& state) {
  encoder_tables();
  const DemoBlocks& d = demo_blocks();
  const std::unique_ptr<EncoderState> encoder = new_encoder_state();
  PsyState* const left = &encoder->psy[0];
  PsyState* const right = &encoder->psy[1];
  int32_t flags[BAND_COUNT];
  size_t n = 0;
  for (auto _ : state) {
    const size_t b = block_of(n++);
    psy_load_frame(left, d.left[b].data(), BLOCK_LENGTH);
    psy_load_frame(right, d.right[b].data(), BLOCK_LENGTH);
    psy_pair(left, right, &encoder->stereo, flags);
    benchmark::DoNotOptimize(flags);
  }
}
BENCHMARK(BM_PsyPair);

void BM_MdctForward(benchmark::State& state) {
  encoder_tables();
  const DemoBlocks& d = demo_blocks();
  float frame[FRAME_LENGTH];
  size_t n = 0;
  for (auto _ : state) {
    mdct_forward(&test_history, 0, frame, d.left[block_of(n++)].data(), BLOCK_LENGTH);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_MdctForward);

// Includes copying the 1024 coefficients into the work buffer (imdct works
// in place).
void BM_Imdct(benchmark::State& state) {
  encoder_tables();
  const DemoBlocks& d = demo_blocks();
  std::vector<std::vector<float>> spectra;
  for (size_t b = 0; b < 64; ++b) {
    float frame[FRAME_LENGTH];
    mdct_forward(&test_history, 0, frame, d.left[b].data(), BLOCK_LENGTH);
    spectra.emplace_back(frame, frame + BLOCK_LENGTH);
  }
  float buffer[FRAME_LENGTH];
  size_t n = 0;
  for (auto _ : state) {
    const std::vector<float>& s = spectra[n++ % spectra.size()];
    std::copy(s.begin(), s.end(), buffer);
    imdct(buffer);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(BM_Imdct);

// One evaluation of the gain search's bit count, at the gain the search
// settles on, for the left channel of a range of demo blocks.
void BM_CountChannelBits(benchmark::State& state) {
  encoder_tables();
  const DemoBlocks& d = demo_blocks();
  struct Case {
    std::vector<float> weighted;
    int32_t precision[BAND_COUNT];
    int gain;
  };
  std::vector<Case> cases;
  float frame[FRAME_LENGTH];
  const std::unique_ptr<EncoderState> encoder = new_encoder_state();
  PsyState* const model = &encoder->psy[0];
  for (size_t b = 0; b < 64; ++b) {
    psy_load_frame(model, d.left[b].data(), BLOCK_LENGTH);
    psy_channel_threshold(model);
    mdct_forward(&encoder->mdct_history, 0, frame, d.left[b].data(), BLOCK_LENGTH);
    Case c;
    compute_band_precision(*model, frame, c.precision);
    c.weighted.resize(BLOCK_LENGTH);
    float peak = 0.0f;
    int maxp = 0;
    for (int i = 0; i < BLOCK_LENGTH; ++i) peak = std::max(peak, std::fabs(frame[i]));
    for (int p : c.precision) maxp = std::max(maxp, p);
    for (int i = 0; i < BLOCK_LENGTH; ++i) {
      const double factor = std::pow(2.0, 0.1875 * c.precision[band_of_bin[i]]);
      c.weighted[i] = static_cast<float>(std::pow(std::fabs(static_cast<double>(frame[i])), 0.75) * factor);
    }
    int bits = 0;
    c.gain = search_global_gain(c.weighted.data(), c.precision, compute_min_gain(peak, maxp),
                                BITS_PER_CHANNEL_BLOCK, &bits);
    cases.push_back(std::move(c));
  }
  size_t n = 0;
  for (auto _ : state) {
    const Case& c = cases[n++ % cases.size()];
    benchmark::DoNotOptimize(count_channel_bits(c.weighted.data(), c.gain, c.precision));
  }
}
BENCHMARK(BM_CountChannelBits);

void BM_EncodeChannelPair(benchmark::State& state) {
  encoder_tables();
  const DemoBlocks& d = demo_blocks();
  std::vector<uint8_t> payload(PAYLOAD_CAPACITY);
  const std::unique_ptr<EncoderState> encoder = new_encoder_state();
  size_t n = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const size_t b = block_of(n++);
    BitWriter writer = bitwriter_create(payload.data(), PAYLOAD_CAPACITY);
    encode_channel_pair(encoder.get(), &writer, d.left[b].data(), d.right[b].data(), BLOCK_LENGTH, 0);
    bitwriter_flush(&writer);
    bytes += writer.byte_count;
    benchmark::DoNotOptimize(payload.data());
  }
  state.counters["bytes/pair"] = benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(n));
}
BENCHMARK(BM_EncodeChannelPair);

// The decoder's all-pole filter across frequency, order 16, on a channel's
// dequantized-looking spectrum (its MDCT coefficients).
void BM_DecoderPredictionFilter(benchmark::State& state) {
  encoder_tables();
  const DemoBlocks& d = demo_blocks();
  float frame[FRAME_LENGTH];
  mdct_forward(&test_history, 0, frame, d.left[0].data(), BLOCK_LENGTH);
  mdct_forward(&test_history, 0, frame, d.left[1].data(), BLOCK_LENGTH);
  float a[MAX_FILTER_ORDER + 1];
  a[0] = 1.0f;
  for (int m = 1; m <= MAX_FILTER_ORDER; ++m) a[m] = (m % 2 ? -0.3f : 0.2f) / static_cast<float>(m);
  float x[BLOCK_LENGTH];
  for (auto _ : state) {
    std::copy(frame, frame + BLOCK_LENGTH, x);
    apply_prediction_filter(MAX_FILTER_ORDER, a, x);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_DecoderPredictionFilter);

void BM_DecodeChannelPair(benchmark::State& state) {
  encoder_tables();
  const DemoBlocks& d = demo_blocks();
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<uint8_t> buffer(PAYLOAD_CAPACITY);
  const std::unique_ptr<EncoderState> encoder = new_encoder_state();
  for (size_t b = 0; b < d.count(); ++b) {
    BitWriter writer = bitwriter_create(buffer.data(), PAYLOAD_CAPACITY);
    encode_channel_pair(encoder.get(), &writer, d.left[b].data(), d.right[b].data(), BLOCK_LENGTH, 0);
    bitwriter_flush(&writer);
    payloads.emplace_back(buffer.begin(), buffer.begin() + writer.byte_count);
  }
  DecoderState* decoder = decoder_state_create();
  int16_t out_a[BLOCK_LENGTH];
  int16_t out_b[BLOCK_LENGTH];
  size_t n = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& p = payloads[n++ % payloads.size()];
    BitReader reader = bitreader_create(p.data(), static_cast<int32_t>(p.size()));
    decode_channel_pair(decoder, &reader, 0, out_a, out_b);
    benchmark::DoNotOptimize(out_a);
    benchmark::DoNotOptimize(out_b);
  }
  decoder_state_destroy(decoder);
}
BENCHMARK(BM_DecodeChannelPair);

}  // namespace

BENCHMARK_MAIN();
