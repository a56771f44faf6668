// The frame encoder against the decoder's reader: every payload it writes
// parses back to exactly the filters, flags, scalefactors, codebook numbers
// and values it decided, using exactly the bits it wrote.
#include "encoder/frame_encoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/band_table.h"
#include "decoder/bit_reader.h"
#include "decoder/payload.h"
#include "decoder/reconstruct.h"
#include "tools/demo_signal.h"
#include "tools/test_signals.h"

namespace {

// One named input: the samples of channel a and of channel b, each as long as the length
// pair_inputs is given.
struct PairInput {
  std::string name;
  std::vector<int16_t> a;
  std::vector<int16_t> b;
};

// Six pairs at 44100 Hz, each channel `frames` samples long; the default seed is 1, so only the
// "speech / other noise" partner is drawn with seed 7.
std::vector<PairInput> pair_inputs(size_t frames) {
  const uint32_t rate = 44100;
  auto sig = [&](TestSignal kind, uint32_t seed = 1) { return make_test_signal(kind, rate, frames, seed); };
  std::vector<PairInput> inputs;
  inputs.push_back({"silence", sig(TestSignal::Silence), sig(TestSignal::Silence)});
  inputs.push_back({"sine / silent partner", sig(TestSignal::Sine), sig(TestSignal::Silence)});
  inputs.push_back({"sweep / noise", sig(TestSignal::Sweep), sig(TestSignal::Noise)});
  inputs.push_back({"identical transients", sig(TestSignal::Transients), sig(TestSignal::Transients)});
  inputs.push_back({"speech / other noise", sig(TestSignal::SpeechLike), sig(TestSignal::Noise, 7)});
  // The two-channel demo signal is read as interleaved frames: a from the even indices, b from the
  // odd ones.
  const std::vector<int16_t> demo = make_demo_signal(2, rate, static_cast<double>(frames) / rate);
  PairInput music{"music-like", {}, {}};
  for (size_t i = 0; i < frames; ++i) {
    music.a.push_back(demo[2 * i]);
    music.b.push_back(demo[2 * i + 1]);
  }
  inputs.push_back(music);
  return inputs;
}

class FrameEncoderTest : public ::testing::Test {
 protected:
  // Runs encoder_tables_init before every test, as encode_channel_pair requires; state starts as a
  // fresh EncoderState.
  void SetUp() override { encoder_tables_init(); }
  std::unique_ptr<EncoderState> state = std::make_unique<EncoderState>();
};

TEST_F(FrameEncoderTest, PayloadsParseBackToWhatWasWritten) {
  const size_t blocks = 12;
  std::vector<uint8_t> payload(PAYLOAD_CAPACITY);
  int filters_seen = 0, ms_seen = 0, raw_seen = 0;
  // The length falls 300 samples short of 12 blocks, so the last block is short: block 11 gets
  // count = BLOCK_LENGTH - 300, while blocks 0..10 get full counts.
  for (const PairInput& input : pair_inputs(blocks * BLOCK_LENGTH - 300)) {
    SCOPED_TRACE(input.name);
    // A fresh state for each input keeps one input's history out of the next input's blocks.
    state = std::make_unique<EncoderState>();
    for (size_t block = 0; block < blocks; ++block) {
      const size_t start = block * BLOCK_LENGTH;
      const int count = static_cast<int>(std::min<size_t>(BLOCK_LENGTH, input.a.size() - start));
      // Samples beyond count stay zero, so a short block still hands over full-length buffers.
      std::vector<int16_t> a(BLOCK_LENGTH, 0), b(BLOCK_LENGTH, 0);
      std::copy(input.a.begin() + start, input.a.begin() + start + count, a.begin());
      std::copy(input.b.begin() + start, input.b.begin() + start + count, b.begin());

      BitWriter writer = bitwriter_create(payload.data(), PAYLOAD_CAPACITY);
      static PairCoding coding;
      encode_channel_pair(state.get(), &writer, a.data(), b.data(), count, 0, &coding);
      // Taken before the flush, which pads to a whole byte; the reader must consume exactly this
      // count, not the padded one.
      const int32_t bits_written = writer.bit_count;
      bitwriter_flush(&writer);
      // 2 * 8250 / 8 + 200 is 2262 in integer arithmetic, so each payload must stay under 2262
      // bytes.
      ASSERT_LT(writer.byte_count, 2 * 8250 / 8 + 200) << "block " << block;

      BitReader reader = bitreader_create(payload.data(), writer.byte_count);
      static PairSpectra parsed;
      // A fresh ReconstructState for each parse, so no block's parse depends on the one before.
      const auto reading = std::make_unique<ReconstructState>();
      decode_pair_spectra(reading.get(), &reader, &parsed);
      // Equal counts show the writer and the decoder's syntax agree on the width of every field.
      ASSERT_EQ(reader.bits_consumed, bits_written) << "block " << block;
      for (int ch = 0; ch < 2; ++ch) {
        ASSERT_EQ(parsed.filter[ch].order, coding.filter_order[ch]);
        // Only entries 1..order are written and compared.
        for (int m = 1; m <= coding.filter_order[ch]; ++m) ASSERT_EQ(parsed.filter[ch].q[m], coding.filter_q[ch][m]);
        filters_seen += coding.filter_order[ch] > 0;
        const ChannelSpectrum& got = parsed.spectrum[ch];
        const ChannelCoding& want = coding.channel[ch];
        for (int band = 0; band < BAND_COUNT; ++band) {
          ASSERT_EQ(got.scalefactor[band], want.scalefactor[band]) << "band " << band;
          ASSERT_EQ(got.codebook[band], want.codebook[band]) << "band " << band;
          ASSERT_GE(want.codebook[band], 0);
          ASSERT_LE(want.codebook[band], 9);
          // Codebooks 6..9 are the raw ones counted here.
          raw_seen += want.codebook[band] >= 6;
          for (int i = band_first_bin(band); i < band_first_bin(band) + band_bin_count(band); ++i) {
            // A band with codebook 0 parses back as all-zero magnitudes, whatever the record holds
            // for its bins.
            const int32_t magnitude = want.codebook[band] == 0 ? 0 : want.magnitude[i];
            ASSERT_EQ(got.magnitude[i], magnitude) << "bin " << i;
            // A zero only keeps its sign in raw bands.
            if (magnitude != 0 || want.codebook[band] >= 6) {
              ASSERT_EQ(got.sign[i], want.sign[i]) << "bin " << i;
            }
          }
        }
      }
      for (int band = 0; band < BAND_COUNT; ++band) {
        // The record may hold any nonzero flag; the parsed flag is 0 or 1.
        ASSERT_EQ(parsed.ms_flags[band], coding.ms_flags[band] != 0 ? 1 : 0);
        ms_seen += coding.ms_flags[band] != 0;
      }
    }
  }
  // The material exercises filters, mid/side bands and raw codebooks.
  EXPECT_GT(filters_seen, 0);
  // These counts are summed over all six inputs and all twelve blocks.
  EXPECT_GT(ms_seen, 0);
  EXPECT_GT(raw_seen, 0);
}

TEST_F(FrameEncoderTest, SilentPairWritesOnlySideInformation) {
  std::vector<uint8_t> payload(PAYLOAD_CAPACITY);
  const std::vector<int16_t> zeros(BLOCK_LENGTH, 0);
  for (int block = 0; block < 2; ++block) {
    BitWriter writer = bitwriter_create(payload.data(), PAYLOAD_CAPACITY);
    static PairCoding coding;
    // Both channels read the same zero buffer at channel index 2, and the fixture's state carries
    // over from block 0 to block 1.
    encode_channel_pair(state.get(), &writer, zeros.data(), zeros.data(), BLOCK_LENGTH, 2, &coding);
    EXPECT_EQ(coding.filter_order[0], 0);
    EXPECT_EQ(coding.filter_order[1], 0);
    for (int ch = 0; ch < 2; ++ch) {
      for (int band = 0; band < BAND_COUNT; ++band) {
        EXPECT_EQ(coding.channel[ch].codebook[band], 0);
        // Even silent bands keep scalefactors at or above -100.
        EXPECT_GE(coding.channel[ch].scalefactor[band], -100);
      }
    }
    // Silent channels at the quiet floor are within 2 dB of each other, so
    // every band is flagged mid/side.
    for (int band = 0; band < BAND_COUNT; ++band) EXPECT_EQ(coding.ms_flags[band], 1);
    // 2 filter bits, 25 flags, and per channel 8 + 24 scalefactor-difference
    // bits (precisions differ between bands) + 4 + 24 one-bit codebook
    // differences at least.
    EXPECT_GE(writer.bit_count, 2 + 25 + 2 * (8 + 24 + 4 + 24));
  }
}

}  // namespace
