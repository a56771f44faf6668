/* zolvanenc: codes 16-bit or float samples into a Zolvan stream, byte for
 * byte the stream zolvan writes for the same 16-bit samples.
 *
 * The base class hands over blocks of 1024 frames (the last one shorter),
 * each of which completes one block of the stream, so every output buffer
 * is one block's records with its input's time. The header goes out first
 * with the unknown length; at the end, when downstream can seek (a file),
 * a byte segment at offset 0 and the header with the true count rewrite it,
 * as wavenc rewrites its header.
 *
 * Copyright (c) 2026 The Zolvan developers.
 * SPDX-License-Identifier: BSD-2-Clause */
#include "zolvanenc.h"

#include <gst/audio/audio.h>
#include <string.h>
#include <zolvan.h>

#include "zolvancaps.h"

GST_DEBUG_CATEGORY_STATIC (zolvanenc_debug);
#define GST_CAT_DEFAULT zolvanenc_debug

/* Property ids; PROP_0 fills the value 0, which GObject does not accept as a property id. */
enum
{
  PROP_0,
  PROP_BITRATE,
  PROP_TUNED,
  PROP_GAPLESS,
};

/* A bitrate of 0 keeps the library's built-in rate, since set_format calls
   zolvan_encoder_set_bitrate only for a nonzero value; gapless is on unless turned off. */
#define DEFAULT_BITRATE 0
#define DEFAULT_TUNED FALSE
#define DEFAULT_GAPLESS TRUE

/* encoder exists from a successful set_format until stop; is_float picks the write call for the
   negotiated format; finished marks that the drain has run, after which no more input is coded. */
struct _GstZolvanEnc
{
  GstAudioEncoder parent;

  /* Properties, read when the stream starts. */
  gint bitrate;
  gboolean tuned;
  gboolean gapless;

  zolvan_encoder *encoder;
  gboolean is_float;
  gboolean finished;
};

/* Only interleaved native-endian S16 or F32, with one to eight channels, reach handle_frame. */
static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("audio/x-raw, format = (string) { " GST_AUDIO_NE (S16) ", " GST_AUDIO_NE (F32) " }, "
        "layout = (string) interleaved, rate = (int) [ 1, MAX ], channels = (int) [ 1, 8 ]"));

/* set_format fills in the exact channels and rate and adds the header as streamheader. */
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS (ZOLVAN_MEDIA_TYPE ", channels = (int) [ 1, 8 ], rate = (int) [ 1, MAX ]"));

G_DEFINE_TYPE (GstZolvanEnc, gst_zolvan_enc, GST_TYPE_AUDIO_ENCODER);
GST_ELEMENT_REGISTER_DEFINE_WITH_CODE (zolvanenc, "zolvanenc", GST_RANK_SECONDARY,
    GST_TYPE_ZOLVAN_ENC, GST_DEBUG_CATEGORY_INIT (zolvanenc_debug, "zolvanenc", 0, "Zolvan encoder"));

static gboolean
gst_zolvan_enc_stop (GstAudioEncoder * enc)
{
  GstZolvanEnc *self = GST_ZOLVAN_ENC (enc);

  zolvan_encoder_destroy (self->encoder);
  self->encoder = NULL;
  return TRUE;
}

static gboolean
gst_zolvan_enc_set_format (GstAudioEncoder * enc, GstAudioInfo * info)
{
  GstZolvanEnc *self = GST_ZOLVAN_ENC (enc);
  guint8 header[ZOLVAN_HEADER_BYTES];
  GstBuffer *header_buffer;
  GstCaps *caps;
  GValue array = G_VALUE_INIT, value = G_VALUE_INIT;
  gint channels = GST_AUDIO_INFO_CHANNELS (info), rate = GST_AUDIO_INFO_RATE (info);
  int status = ZOLVAN_OK;
  gint bitrate, min_kbps = 0, max_kbps = 0;
  gboolean tuned;

  /* A second format would need a new header, but the first one is already out with its channels
     and rate, so a change within the stream is refused. */
  if (self->encoder != NULL) {
    GST_ELEMENT_ERROR (self, CORE, NEGOTIATION, (NULL), ("the format cannot change within a stream"));
    return FALSE;
  }
  /* The properties are copied under the object lock, which set_property also takes, and read once
     here; later changes apply to the next stream. */
  GST_OBJECT_LOCK (self);
  bitrate = self->bitrate;
  tuned = self->tuned;
  GST_OBJECT_UNLOCK (self);

  /* The true length is not known yet; the unknown length goes into the first header and
     rewrite_header replaces it at the end. */
  self->encoder = zolvan_encoder_create (channels, (uint32_t) rate, ZOLVAN_UNKNOWN_LENGTH, &status);
  if (self->encoder == NULL) {
    GST_ELEMENT_ERROR (self, LIBRARY, INIT, (NULL), ("cannot start the stream: %s", zolvan_strerror (status)));
    return FALSE;
  }
  /* A rejected rate is reported with the range the library gives for these channels and rate, and
     the encoder is dropped so that encoder stays NULL after a failure. */
  if (bitrate != 0 && zolvan_encoder_set_bitrate (self->encoder, bitrate) != ZOLVAN_OK) {
    zolvan_bitrate_range (channels, (uint32_t) rate, &min_kbps, &max_kbps);
    GST_ELEMENT_ERROR (self, LIBRARY, SETTINGS, (NULL),
        ("bitrate %d kbit/s is out of range for %d channels at %d Hz (%d..%d)", bitrate, channels, rate,
            min_kbps, max_kbps));
    zolvan_encoder_destroy (self->encoder);
    self->encoder = NULL;
    return FALSE;
  }
  if (tuned)
    zolvan_encoder_set_tuned (self->encoder, 1);
  /* By the sink template, any format that is not F32 is S16. */
  self->is_float = GST_AUDIO_INFO_FORMAT (info) == GST_AUDIO_FORMAT_F32;
  self->finished = FALSE;

  /* The same HEADER-flagged buffer goes into the caps' streamheader array, where zolvandec's
     set_format can open the stream, and to the base class, which sends it ahead of the first
     block. */
  zolvan_encoder_header (self->encoder, header);
  header_buffer = gst_buffer_new_memdup (header, sizeof header);
  GST_BUFFER_FLAG_SET (header_buffer, GST_BUFFER_FLAG_HEADER);
  g_value_init (&array, GST_TYPE_ARRAY);
  g_value_init (&value, GST_TYPE_BUFFER);
  gst_value_set_buffer (&value, header_buffer);
  gst_value_array_append_value (&array, &value);
  g_value_unset (&value);
  caps = gst_caps_new_simple (ZOLVAN_MEDIA_TYPE, "channels", G_TYPE_INT, channels, "rate", G_TYPE_INT, rate, NULL);
  /* take_value moves the array into the caps, so it is not unset here. */
  gst_structure_take_value (gst_caps_get_structure (caps, 0), "streamheader", &array);
  gst_audio_encoder_set_headers (enc, g_list_append (NULL, header_buffer));

  /* One block in, one block out; the decoder gives the input a block late. */
  gst_audio_encoder_set_frame_samples_min (enc, ZOLVAN_BLOCK_FRAMES);
  /* Equal minimum and maximum make the base class pass exactly 1024 frames per call; with hard_min
     off a shorter last piece still comes through; frame_max 1 hands over at most one block at a
     time. */
  gst_audio_encoder_set_frame_samples_max (enc, ZOLVAN_BLOCK_FRAMES);
  gst_audio_encoder_set_hard_min (enc, FALSE);
  gst_audio_encoder_set_frame_max (enc, 1);
  {
    /* One block of latency; at 48000 Hz it is 1024 * 10^9 / 48000 = 21333333 ns, rounded down. */
    GstClockTime delay = gst_util_uint64_scale (ZOLVAN_BLOCK_FRAMES, GST_SECOND, rate);
    gst_audio_encoder_set_latency (enc, delay, delay);
  }
  {
    gboolean ok = gst_audio_encoder_set_output_format (enc, caps);
    gst_caps_unref (caps);
    return ok;
  }
}

/* Copies the records into a buffer from the base class and finishes samples input frames with it,
   so the output takes that input's time; -1 finishes all pending input, and nothing is finished
   when size is 0. */
static GstFlowReturn
push_records (GstZolvanEnc * self, const uint8_t * records, size_t size, gint samples)
{
  GstAudioEncoder *enc = GST_AUDIO_ENCODER (self);
  GstBuffer *out;

  if (size == 0)
    return GST_FLOW_OK;
  out = gst_audio_encoder_allocate_output_buffer (enc, size);
  gst_buffer_fill (out, 0, records, size);
  return gst_audio_encoder_finish_frame (enc, out, samples);
}

/* Puts the header with the true sample count at the stream's start, when
 * downstream can seek there. */
static void
rewrite_header (GstZolvanEnc * self)
{
  GstAudioEncoder *enc = GST_AUDIO_ENCODER (self);
  GstPad *srcpad = GST_AUDIO_ENCODER_SRC_PAD (enc);
  GstQuery *query = gst_query_new_seeking (GST_FORMAT_BYTES);
  gboolean seekable = FALSE;
  guint8 header[ZOLVAN_HEADER_BYTES];
  GstSegment segment;
  GstBuffer *buffer;
  GstFlowReturn ret;

  /* If the peer does not answer the query, seekable stays FALSE and the header keeps the unknown
     length. */
  if (gst_pad_peer_query (srcpad, query))
    gst_query_parse_seeking (query, NULL, &seekable, NULL, NULL);
  gst_query_unref (query);
  if (!seekable) {
    GST_DEBUG_OBJECT (self, "downstream cannot seek: the header keeps the unknown length");
    return;
  }
  zolvan_encoder_final_header (self->encoder, header);
  /* A new byte segment starting at 0 tells a seekable sink to write the next buffer at the start,
     so the header pushed next overwrites the first one in place. */
  gst_segment_init (&segment, GST_FORMAT_BYTES);
  if (!gst_pad_push_event (srcpad, gst_event_new_segment (&segment))) {
    GST_WARNING_OBJECT (self, "downstream refused the seek to the header");
    return;
  }
  buffer = gst_buffer_new_memdup (header, sizeof header);
  GST_BUFFER_FLAG_SET (buffer, GST_BUFFER_FLAG_HEADER);
  ret = gst_pad_push (srcpad, buffer);
  /* A failure is only logged: the stream already written stays complete, with the unknown length
     in its header. */
  if (ret != GST_FLOW_OK)
    GST_WARNING_OBJECT (self, "rewriting the header: %s", gst_flow_get_name (ret));
}

static GstFlowReturn
gst_zolvan_enc_handle_frame (GstAudioEncoder * enc, GstBuffer * buffer)
{
  GstZolvanEnc *self = GST_ZOLVAN_ENC (enc);
  const uint8_t *records = NULL;
  size_t size = 0;
  int status;
  GstFlowReturn ret;

  /* Without a negotiated encoder, or after the drain, a further drain does nothing and any data is
     refused as not negotiated. */
  if (self->encoder == NULL || self->finished)
    return buffer == NULL ? GST_FLOW_OK : GST_FLOW_NOT_NEGOTIATED;

  if (buffer == NULL) {
    gboolean gapless;
    GST_OBJECT_LOCK (self);
    gapless = self->gapless;
    GST_OBJECT_UNLOCK (self);
    status = zolvan_encoder_finish (self->encoder, gapless, &records, &size);
    /* finished is set before the status check so that the drain runs only once even when it fails. */
    self->finished = TRUE;
    if (status != ZOLVAN_OK) {
      GST_ELEMENT_ERROR (self, LIBRARY, ENCODE, (NULL), ("%s", zolvan_strerror (status)));
      return GST_FLOW_ERROR;
    }
    /* The last, partial block (if any) and the gapless block take what
     * input is left. */
    ret = push_records (self, records, size, -1);
    /* The header is rewritten only after the last records have been accepted downstream. */
    if (ret == GST_FLOW_OK)
      rewrite_header (self);
    return ret;
  }

  {
    GstMapInfo map;
    gsize frames;
    const GstAudioInfo *info = gst_audio_encoder_get_audio_info (enc);

    if (!gst_buffer_map (buffer, &map, GST_MAP_READ))
      return GST_FLOW_ERROR;
    /* Bytes per frame cover all channels: 1024 frames of stereo S16 are 4096 bytes, 4 per frame. */
    frames = map.size / (gsize) GST_AUDIO_INFO_BPF (info);
    if (self->is_float)
      status = zolvan_encoder_write_float (self->encoder, (const float *) map.data, frames, &records, &size);
    else
      status = zolvan_encoder_write (self->encoder, (const int16_t *) map.data, frames, &records, &size);
    gst_buffer_unmap (buffer, &map);
    if (status != ZOLVAN_OK) {
      GST_ELEMENT_ERROR (self, LIBRARY, ENCODE, (NULL), ("%s", zolvan_strerror (status)));
      return GST_FLOW_ERROR;
    }
    /* A whole block of input completes a block of the stream; a shorter
     * last one waits for the end. */
    if (size == 0)
      return GST_FLOW_OK;
    /* Each pushed buffer finishes exactly the frames this input held, so its time is that input's
       time. */
    return push_records (self, records, size, (gint) frames);
  }
}

static void
gst_zolvan_enc_set_property (GObject * object, guint prop_id, const GValue * value, GParamSpec * pspec)
{
  GstZolvanEnc *self = GST_ZOLVAN_ENC (object);

  /* The lock pairs with the copies taken in set_format and at the drain, which run on the
     streaming thread while properties may be set from another. */
  GST_OBJECT_LOCK (self);
  switch (prop_id) {
    case PROP_BITRATE:
      self->bitrate = g_value_get_int (value);
      break;
    case PROP_TUNED:
      self->tuned = g_value_get_boolean (value);
      break;
    case PROP_GAPLESS:
      self->gapless = g_value_get_boolean (value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (self);
}

static void
gst_zolvan_enc_get_property (GObject * object, guint prop_id, GValue * value, GParamSpec * pspec)
{
  GstZolvanEnc *self = GST_ZOLVAN_ENC (object);

  GST_OBJECT_LOCK (self);
  switch (prop_id) {
    case PROP_BITRATE:
      g_value_set_int (value, self->bitrate);
      break;
    case PROP_TUNED:
      g_value_set_boolean (value, self->tuned);
      break;
    case PROP_GAPLESS:
      g_value_set_boolean (value, self->gapless);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (self);
}

static void
gst_zolvan_enc_finalize (GObject * object)
{
  zolvan_encoder_destroy (GST_ZOLVAN_ENC (object)->encoder);
  G_OBJECT_CLASS (gst_zolvan_enc_parent_class)->finalize (object);
}

static void
gst_zolvan_enc_class_init (GstZolvanEncClass * klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstAudioEncoderClass *enc_class = GST_AUDIO_ENCODER_CLASS (klass);
  /* MUTABLE_READY lets the properties change only in READY or below; bitrate and tuned are read at
     set_format, gapless at the drain. */
  const GParamFlags flags = G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY;

  object_class->set_property = gst_zolvan_enc_set_property;
  object_class->get_property = gst_zolvan_enc_get_property;
  object_class->finalize = gst_zolvan_enc_finalize;
  enc_class->stop = GST_DEBUG_FUNCPTR (gst_zolvan_enc_stop);
  enc_class->set_format = GST_DEBUG_FUNCPTR (gst_zolvan_enc_set_format);
  enc_class->handle_frame = GST_DEBUG_FUNCPTR (gst_zolvan_enc_handle_frame);

  /* Any nonnegative value is accepted here; it is checked against the channels and rate only in
     set_format. */
  g_object_class_install_property (object_class, PROP_BITRATE,
      g_param_spec_int ("bitrate", "Bit rate",
          "Average bit rate in kbit/s (0 = the built-in rate); as zolvan --bitrate", 0, G_MAXINT,
          DEFAULT_BITRATE, flags));
  g_object_class_install_property (object_class, PROP_TUNED,
      g_param_spec_boolean ("tuned", "Tuned", "Use the tuned strategy; as zolvan --tuned", DEFAULT_TUNED,
          flags));
  g_object_class_install_property (object_class, PROP_GAPLESS,
      g_param_spec_boolean ("gapless", "Gapless",
          "Add the block that lets the decoder give back every input sample; as zolvan --gapless",
          DEFAULT_GAPLESS, flags));

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "Zolvan audio encoder",
      "Codec/Encoder/Audio", "Codes 16-bit or float samples into Zolvan streams",
      "The Zolvan developers");
}

static void
gst_zolvan_enc_init (GstZolvanEnc * self)
{
  self->bitrate = DEFAULT_BITRATE;
  self->tuned = DEFAULT_TUNED;
  self->gapless = DEFAULT_GAPLESS;
}
