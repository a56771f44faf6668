/* zolvandec: decodes the blocks zolvanparse frames to interleaved 16-bit
 * samples on the source's timeline.
 *
 * Decoding gives the input one block late. Each input frame is held until
 * the next one is decoded: the output of block n finishes frame n - 1 and
 * so takes its time, (n - 1) * 1024 / rate, the time of its samples in the
 * source; the output of the first block after a start or a restart (the
 * delay block, or the pre-roll after a seek) is dropped. The end is
 * clipped at the header's sample count, as zolvandec --gapless does.
 *
 * A frame that starts a run of blocks (the first, or one marked DISCONT
 * after a seek) restarts the decoder with the noise state its
 * GstZolvanNoiseMeta carries, so that the blocks after it decode exactly
 * as in a decoding from the start.
 *
 * Copyright (c) 2026 The Zolvan developers.
 * SPDX-License-Identifier: BSD-2-Clause */
#include "zolvandec.h"

#include <gst/audio/audio.h>
#include <string.h>
#include <zolvan.h>

#include "zolvancaps.h"
#include "zolvanmeta.h"

GST_DEBUG_CATEGORY_STATIC (zolvandec_debug);
#define GST_CAT_DEFAULT zolvandec_debug

struct _GstZolvanDec
{
  GstAudioDecoder parent;

  zolvan_decoder *decoder;
  zolvan_stream_info info;
  guint64 declared;             /* frames the header declares, G_MAXUINT64 when unknown */
  gint16 *block;                /* one decoded block */
  gboolean restart;             /* the next block starts a run */
  gboolean held;                /* a frame waits for the next block's output */
  guint64 held_frame;           /* the source frame its output starts at */
};

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS (ZOLVAN_MEDIA_TYPE ", parsed = (boolean) true, "
        "channels = (int) [ 1, 8 ], rate = (int) [ 1, MAX ]"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("audio/x-raw, format = (string) " GST_AUDIO_NE (S16) ", "
        "layout = (string) interleaved, rate = (int) [ 1, MAX ], channels = (int) [ 1, 8 ]"));

G_DEFINE_TYPE (GstZolvanDec, gst_zolvan_dec, GST_TYPE_AUDIO_DECODER);
GST_ELEMENT_REGISTER_DEFINE_WITH_CODE (zolvandec, "zolvandec", GST_RANK_PRIMARY,
    GST_TYPE_ZOLVAN_DEC, GST_DEBUG_CATEGORY_INIT (zolvandec_debug, "zolvandec", 0, "Zolvan decoder"));

static void
free_decoder (GstZolvanDec * self)
{
  zolvan_decoder_destroy (self->decoder);
  self->decoder = NULL;
  g_free (self->block);
  self->block = NULL;
}

static gboolean
gst_zolvan_dec_start (GstAudioDecoder * dec)
{
  GstZolvanDec *self = GST_ZOLVAN_DEC (dec);

  self->restart = TRUE;
  self->held = FALSE;
  return TRUE;
}

static gboolean
gst_zolvan_dec_stop (GstAudioDecoder * dec)
{
  free_decoder (GST_ZOLVAN_DEC (dec));
  return TRUE;
}

/* A decoder for the stream whose header is the first bytes of buffer; sets
 * the output format. */
static gboolean
open_stream (GstZolvanDec * self, GstBuffer * header)
{
  GstAudioInfo info;
  GstMapInfo map;
  int status = ZOLVAN_ERROR_NOT_A_STREAM;

  free_decoder (self);
  if (gst_buffer_map (header, &map, GST_MAP_READ)) {
    self->decoder = zolvan_decoder_create (map.data, map.size, &self->info, &status);
    gst_buffer_unmap (header, &map);
  }
  if (self->decoder == NULL || self->info.sample_rate == 0 || self->info.sample_rate > G_MAXINT) {
    GST_ELEMENT_ERROR (self, STREAM, DECODE, (NULL), ("unusable stream header: %s",
            self->decoder == NULL ? zolvan_strerror (status) : "sample rate out of range"));
    free_decoder (self);
    return FALSE;
  }
  self->declared = self->info.sample_count == ZOLVAN_UNKNOWN_LENGTH ? G_MAXUINT64
      : self->info.sample_count / (guint32) self->info.channels;
  self->block = g_new (gint16, (gsize) self->info.channels * ZOLVAN_BLOCK_FRAMES);
  self->restart = TRUE;
  self->held = FALSE;

  /* The stream's channels are in the order they were coded; the positions
   * are WAVE's default order for the count, as zolvandec writes them. */
  gst_audio_info_init (&info);
  {
    GstAudioChannelPosition positions[8];
    guint64 mask = gst_audio_channel_get_fallback_mask (self->info.channels);
    if (self->info.channels <= 2 || mask == 0
        || !gst_audio_channel_positions_from_mask (self->info.channels, mask, positions)) {
      gst_audio_info_set_format (&info, GST_AUDIO_FORMAT_S16, (gint) self->info.sample_rate,
          self->info.channels, NULL);
    } else {
      gst_audio_info_set_format (&info, GST_AUDIO_FORMAT_S16, (gint) self->info.sample_rate,
          self->info.channels, positions);
    }
  }
  return gst_audio_decoder_set_output_format (GST_AUDIO_DECODER (self), &info);
}

static gboolean
gst_zolvan_dec_set_format (GstAudioDecoder * dec, GstCaps * caps)
{
  GstZolvanDec *self = GST_ZOLVAN_DEC (dec);
  const GValue *headers = gst_structure_get_value (gst_caps_get_structure (caps, 0), "streamheader");

  if (headers != NULL && GST_VALUE_HOLDS_ARRAY (headers) && gst_value_array_get_size (headers) > 0) {
    const GValue *first = gst_value_array_get_value (headers, 0);
    if (GST_VALUE_HOLDS_BUFFER (first))
      return open_stream (self, gst_value_get_buffer (first));
  }
  /* Else the header comes as the first buffer. */
  return TRUE;
}

static void
gst_zolvan_dec_flush (GstAudioDecoder * dec, G_GNUC_UNUSED gboolean hard)
{
  GstZolvanDec *self = GST_ZOLVAN_DEC (dec);

  /* The base class drops the frames it holds, the held one with them. */
  self->restart = TRUE;
  self->held = FALSE;
}

/* Finishes the held frame with the decoded block's frames up to the
 * stream's declared end. */
static GstFlowReturn
finish_held (GstZolvanDec * self)
{
  GstAudioDecoder *dec = GST_AUDIO_DECODER (self);
  guint64 frames = ZOLVAN_BLOCK_FRAMES;
  GstBuffer *out;

  if (self->declared != G_MAXUINT64)
    frames = self->held_frame >= self->declared ? 0 : MIN (frames, self->declared - self->held_frame);
  if (frames == 0)
    return gst_audio_decoder_finish_frame (dec, NULL, 1);
  out = gst_buffer_new_memdup (self->block, (gsize) frames * (gsize) self->info.channels * sizeof (gint16));
  return gst_audio_decoder_finish_frame (dec, out, 1);
}

static GstFlowReturn
gst_zolvan_dec_handle_frame (GstAudioDecoder * dec, GstBuffer * buffer)
{
  GstZolvanDec *self = GST_ZOLVAN_DEC (dec);
  GstZolvanNoiseMeta *meta;
  GstFlowReturn ret = GST_FLOW_OK;
  GstMapInfo map;
  size_t consumed = 0;
  int ready = 0, status;
  GstClockTime pts;

  if (buffer == NULL) {
    /* Draining: the held frame's samples would come from a block after the
     * last; there are none. */
    if (self->held)
      ret = gst_audio_decoder_finish_frame (dec, NULL, 1);
    self->held = FALSE;
    self->restart = TRUE;
    return ret;
  }

  if (GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_HEADER)) {
    if (self->decoder == NULL && !open_stream (self, buffer))
      return GST_FLOW_NOT_NEGOTIATED;
    /* The header and a held frame, if any, give nothing. */
    ret = gst_audio_decoder_finish_frame (dec, NULL, self->held ? 2 : 1);
    self->held = FALSE;
    self->restart = TRUE;
    return ret;
  }
  if (self->decoder == NULL) {
    GST_ELEMENT_ERROR (self, STREAM, DECODE, (NULL), ("no stream header before the first block"));
    return GST_FLOW_NOT_NEGOTIATED;
  }

  if (self->restart || GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DISCONT)) {
    meta = gst_buffer_get_zolvan_noise_meta (buffer);
    if (self->held)
      ret = gst_audio_decoder_finish_frame (dec, NULL, 1);
    self->held = FALSE;
    zolvan_decoder_restart (self->decoder, meta != NULL ? meta->noise_state : ZOLVAN_NOISE_START);
    self->restart = FALSE;
    if (ret != GST_FLOW_OK)
      return ret;
  }

  if (!gst_buffer_map (buffer, &map, GST_MAP_READ))
    return GST_FLOW_ERROR;
  status = zolvan_decoder_decode (self->decoder, map.data, map.size, &consumed, self->block,
      (size_t) self->info.channels * ZOLVAN_BLOCK_FRAMES, &ready);
  gst_buffer_unmap (buffer, &map);
  if (status != ZOLVAN_OK || !ready || consumed != map.size) {
    /* Not one whole block: the framing is lost; start over at the next. */
    self->restart = TRUE;
    if (self->held)
      gst_audio_decoder_finish_frame (dec, NULL, 1);
    self->held = FALSE;
    GST_AUDIO_DECODER_ERROR (self, 1, STREAM, DECODE, (NULL),
        ("a frame is not one block: %s", status != ZOLVAN_OK ? zolvan_strerror (status) : "wrong size"), ret);
    if (ret == GST_FLOW_OK)
      ret = gst_audio_decoder_finish_frame (dec, NULL, 1);
    return ret;
  }

  if (self->held)
    ret = finish_held (self);
  /* This frame waits for the next block: that block's output is the
   * source's samples from this frame's time on. */
  pts = GST_BUFFER_PTS (buffer);
  self->held_frame = GST_CLOCK_TIME_IS_VALID (pts)
      ? gst_util_uint64_scale_round (pts, self->info.sample_rate, GST_SECOND)
      : (self->held ? self->held_frame + ZOLVAN_BLOCK_FRAMES : 0);
  self->held = TRUE;
  return ret;
}

static void
gst_zolvan_dec_finalize (GObject * object)
{
  free_decoder (GST_ZOLVAN_DEC (object));
  G_OBJECT_CLASS (gst_zolvan_dec_parent_class)->finalize (object);
}

static void
gst_zolvan_dec_class_init (GstZolvanDecClass * klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstAudioDecoderClass *dec_class = GST_AUDIO_DECODER_CLASS (klass);

  object_class->finalize = gst_zolvan_dec_finalize;
  dec_class->start = GST_DEBUG_FUNCPTR (gst_zolvan_dec_start);
  dec_class->stop = GST_DEBUG_FUNCPTR (gst_zolvan_dec_stop);
  dec_class->set_format = GST_DEBUG_FUNCPTR (gst_zolvan_dec_set_format);
  dec_class->handle_frame = GST_DEBUG_FUNCPTR (gst_zolvan_dec_handle_frame);
  dec_class->flush = GST_DEBUG_FUNCPTR (gst_zolvan_dec_flush);

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "Zolvan audio decoder",
      "Codec/Decoder/Audio", "Decodes Zolvan streams to 16-bit samples on the source's timeline",
      "The Zolvan developers");
}

static void
gst_zolvan_dec_init (GstZolvanDec * self)
{
  gst_audio_decoder_set_needs_format (GST_AUDIO_DECODER (self), TRUE);
  gst_audio_decoder_set_use_default_pad_acceptcaps (GST_AUDIO_DECODER (self), TRUE);
  GST_PAD_SET_ACCEPT_TEMPLATE (GST_AUDIO_DECODER_SINK_PAD (self));
}
