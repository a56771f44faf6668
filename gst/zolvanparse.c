/* zolvanparse: frames a Zolvan stream, one block's records per frame.
 *
 * The stream has no sync word: a block's extent is known only from the
 * record lengths of the blocks before it. The parser keeps an index of
 * every block met (byte offset, and the noise state decoding has at its
 * start, which a walker follows without decoding audio). In pull mode it
 * walks the whole stream once at the start, so that the duration is known
 * and every seek lands on a block edge from the index; in push mode it
 * frames the stream in order, and resynchronises after a byte seek only at
 * blocks it has met.
 *
 * Block n carries the time n * 1024 / rate and its noise state (a
 * GstZolvanNoiseMeta). Decoding gives the input one block late, so block n
 * decodes to the source's frames of block n - 1: zolvandec gives each
 * block's output the time of the block before, and a seek to time t
 * starts at the block whose time span holds t, the pre-roll that the
 * decoder needs before the block that holds t's samples.
 *
 * Copyright (c) 2026 The Zolvan developers.
 * SPDX-License-Identifier: BSD-2-Clause */
#include "zolvanparse.h"

#include <string.h>
#include <zolvan.h>

#include "zolvancaps.h"
#include "zolvanmeta.h"

GST_DEBUG_CATEGORY_STATIC (zolvanparse_debug);
#define GST_CAT_DEFAULT zolvanparse_debug

/* The fewest bytes of a block: one record length per channel pair. */
#define RECORD_MIN_BYTES(self) ((guint) (((self)->info.channels + 1) / 2 * 2))

/* Blocks between the seek points handed to the base class's index (about
 * 1.5 s at 44.1 kHz). Every block in it would cost tens of bytes of the
 * base class's index per block, which a hostile stream of 2-byte blocks
 * turns into gigabytes; the parser's own index stays complete, and an
 * accurate seek decodes on from the seek point before its target. */
#define SEEK_POINT_BLOCKS 64

/* Bytes pulled at once by the walk in pull mode. */
#define WALK_CHUNK_BYTES (1 << 20)

struct _GstZolvanParse
{
  GstBaseParse parent;

  gboolean have_header;
  gboolean header_sent;
  guint8 header[ZOLVAN_HEADER_BYTES];
  zolvan_stream_info info;
  guint64 declared;             /* frames the header declares, G_MAXUINT64 when unknown */
  zolvan_walker *walker;

  /* The index: offset and noise state of each block met, in order; the
   * frontier is where the next block, not yet met, begins. */
  GArray *offsets;              /* guint64 */
  GArray *noise;                /* guint32 */
  guint64 frontier;
  guint32 frontier_noise;
  gboolean walked;              /* the whole stream is indexed */
};

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS (ZOLVAN_MEDIA_TYPE));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS (ZOLVAN_MEDIA_TYPE ", parsed = (boolean) true, "
        "channels = (int) [ 1, 8 ], rate = (int) [ 1, MAX ]"));

G_DEFINE_TYPE (GstZolvanParse, gst_zolvan_parse, GST_TYPE_BASE_PARSE);
GST_ELEMENT_REGISTER_DEFINE_WITH_CODE (zolvanparse, "zolvanparse", GST_RANK_PRIMARY + 1,
    GST_TYPE_ZOLVAN_PARSE, GST_DEBUG_CATEGORY_INIT (zolvanparse_debug, "zolvanparse", 0,
        "Zolvan stream parser"));

static void
index_clear (GstZolvanParse * self)
{
  g_array_set_size (self->offsets, 0);
  g_array_set_size (self->noise, 0);
  self->frontier = ZOLVAN_HEADER_BYTES;
  self->frontier_noise = ZOLVAN_NOISE_START;
  self->walked = FALSE;
}

static gboolean
gst_zolvan_parse_start (GstBaseParse * parse)
{
  GstZolvanParse *self = GST_ZOLVAN_PARSE (parse);

  self->have_header = FALSE;
  self->header_sent = FALSE;
  index_clear (self);
  gst_base_parse_set_min_frame_size (parse, ZOLVAN_HEADER_BYTES);
  return TRUE;
}

static gboolean
gst_zolvan_parse_stop (GstBaseParse * parse)
{
  GstZolvanParse *self = GST_ZOLVAN_PARSE (parse);

  zolvan_walker_destroy (self->walker);
  self->walker = NULL;
  return TRUE;
}

static GstClockTime
block_time (const GstZolvanParse * self, guint64 block)
{
  return gst_util_uint64_scale (block * ZOLVAN_BLOCK_FRAMES, GST_SECOND, self->info.sample_rate);
}

/* Adds the block at the frontier, of `bytes` bytes, ending with noise
 * state `noise_after`. */
static void
index_append (GstZolvanParse * self, gsize bytes, guint32 noise_after)
{
  g_array_append_val (self->offsets, self->frontier);
  g_array_append_val (self->noise, self->frontier_noise);
  self->frontier += bytes;
  self->frontier_noise = noise_after;
}

/* The position of the first indexed block at or after offset. */
static guint
index_find (const GstZolvanParse * self, guint64 offset)
{
  guint lo = 0, hi = self->offsets->len;

  while (lo < hi) {
    guint mid = lo + (hi - lo) / 2;
    if (g_array_index (self->offsets, guint64, mid) < offset)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

/* The decoded length: the header's count, else the blocks after the delay
 * block; GST_CLOCK_TIME_NONE while unknown. */
static void
update_duration (GstZolvanParse * self)
{
  guint64 frames;

  if (self->declared != G_MAXUINT64)
    frames = self->declared;
  else if (self->walked)
    frames = self->offsets->len > 0 ? (guint64) (self->offsets->len - 1) * ZOLVAN_BLOCK_FRAMES : 0;
  else
    return;
  if (self->walked && self->declared != G_MAXUINT64) {
    /* A stream coded without its gapless block, or cut short, ends sooner. */
    guint64 have = self->offsets->len > 0 ? (guint64) (self->offsets->len - 1) * ZOLVAN_BLOCK_FRAMES : 0;
    frames = MIN (frames, have);
  }
  gst_base_parse_set_duration (GST_BASE_PARSE (self), GST_FORMAT_TIME,
      gst_util_uint64_scale (frames, GST_SECOND, self->info.sample_rate), 0);
}

/* Pull mode: walks the stream from the frontier to its end, indexing every
 * whole block. A read error stops the walk; blocks are then met in order. */
static void
walk_stream (GstZolvanParse * self)
{
  GstBaseParse *parse = GST_BASE_PARSE (self);
  GstPad *sinkpad = GST_BASE_PARSE_SINK_PAD (parse);
  guint want = WALK_CHUNK_BYTES;

  GST_DEBUG_OBJECT (self, "walking the stream from byte %" G_GUINT64_FORMAT, self->frontier);
  while (!self->walked) {
    GstBuffer *buf = NULL;
    GstMapInfo map;
    gsize pos = 0;
    gboolean short_read;
    GstFlowReturn ret = gst_pad_pull_range (sinkpad, self->frontier, want, &buf);

    if (ret == GST_FLOW_EOS) {
      self->walked = TRUE;
      break;
    }
    if (ret != GST_FLOW_OK) {
      GST_DEBUG_OBJECT (self, "walk stopped at %" G_GUINT64_FORMAT ": %s", self->frontier,
          gst_flow_get_name (ret));
      return;
    }
    gst_buffer_map (buf, &map, GST_MAP_READ);
    short_read = map.size < want;
    while (TRUE) {
      gsize bytes = 0;
      guint32 noise = self->frontier_noise;
      int status = zolvan_walker_block (self->walker, map.data + pos, map.size - pos, &bytes, &noise);
      if (status != ZOLVAN_OK) {
        if (short_read)
          self->walked = TRUE;    /* the stream ends inside this block */
        else if (pos == 0)
          want = MAX (want, (guint) bytes);
        break;
      }
      if (self->offsets->len % SEEK_POINT_BLOCKS == 0)
        gst_base_parse_add_index_entry (parse, self->frontier,
            block_time (self, self->offsets->len), TRUE, TRUE);
      index_append (self, bytes, noise);
      pos += bytes;
    }
    gst_buffer_unmap (buf, &map);
    gst_buffer_unref (buf);
  }
  GST_DEBUG_OBJECT (self, "walked %u blocks", self->offsets->len);
}

static GstFlowReturn
handle_header (GstZolvanParse * self, GstBaseParseFrame * frame, const guint8 * data)
{
  GstBaseParse *parse = GST_BASE_PARSE (self);
  GstBuffer *header;
  GstCaps *caps;
  GValue array = G_VALUE_INIT, value = G_VALUE_INIT;
  int status = zolvan_read_header (data, ZOLVAN_HEADER_BYTES, &self->info);

  if (status != ZOLVAN_OK || self->info.sample_rate == 0 || self->info.sample_rate > G_MAXINT) {
    GST_ELEMENT_ERROR (self, STREAM, DECODE, (NULL), ("unusable stream header: %s",
            status != ZOLVAN_OK ? zolvan_strerror (status) : "sample rate out of range"));
    return GST_FLOW_ERROR;
  }
  memcpy (self->header, data, ZOLVAN_HEADER_BYTES);
  self->declared = self->info.sample_count == ZOLVAN_UNKNOWN_LENGTH ? G_MAXUINT64
      : self->info.sample_count / (guint32) self->info.channels;
  zolvan_walker_destroy (self->walker);
  self->walker = zolvan_walker_create (self->info.channels, NULL);
  if (self->walker == NULL) {
    GST_ELEMENT_ERROR (self, RESOURCE, FAILED, (NULL), ("out of memory"));
    return GST_FLOW_ERROR;
  }
  self->have_header = TRUE;

  header = gst_buffer_new_memdup (data, ZOLVAN_HEADER_BYTES);
  GST_BUFFER_FLAG_SET (header, GST_BUFFER_FLAG_HEADER);
  g_value_init (&array, GST_TYPE_ARRAY);
  g_value_init (&value, GST_TYPE_BUFFER);
  gst_value_set_buffer (&value, header);
  gst_value_array_append_value (&array, &value);
  caps = gst_caps_new_simple (ZOLVAN_MEDIA_TYPE, "parsed", G_TYPE_BOOLEAN, TRUE,
      "channels", G_TYPE_INT, self->info.channels, "rate", G_TYPE_INT, (gint) self->info.sample_rate, NULL);
  gst_structure_take_value (gst_caps_get_structure (caps, 0), "streamheader", &array);
  g_value_unset (&value);
  gst_pad_set_caps (GST_BASE_PARSE_SRC_PAD (parse), caps);
  gst_caps_unref (caps);

  gst_base_parse_set_frame_rate (parse, self->info.sample_rate, ZOLVAN_BLOCK_FRAMES, 0, 0);
  /* Each block is decodable once its noise state is known: every frame is
   * a key frame for the index. */
  gst_base_parse_set_has_timing_info (parse, TRUE);

  if (GST_PAD_MODE (GST_BASE_PARSE_SINK_PAD (parse)) == GST_PAD_MODE_PULL)
    walk_stream (self);
  update_duration (self);

  frame->out_buffer = header;
  GST_BUFFER_PTS (header) = 0;
  GST_BUFFER_DURATION (header) = 0;
  self->header_sent = TRUE;
  gst_base_parse_set_min_frame_size (parse, RECORD_MIN_BYTES (self));
  return gst_base_parse_finish_frame (parse, frame, ZOLVAN_HEADER_BYTES);
}

static GstFlowReturn
gst_zolvan_parse_handle_frame (GstBaseParse * parse, GstBaseParseFrame * frame, gint * skipsize)
{
  GstZolvanParse *self = GST_ZOLVAN_PARSE (parse);
  guint64 offset = GST_BUFFER_OFFSET (frame->buffer);
  GstFlowReturn ret = GST_FLOW_OK;
  GstMapInfo map;
  guint block;
  guint32 noise;
  gsize bytes = 0;
  int status;

  gst_buffer_map (frame->buffer, &map, GST_MAP_READ);
  if (!self->have_header) {
    if (offset != 0 || map.size < ZOLVAN_HEADER_BYTES) {
      GST_ELEMENT_ERROR (self, STREAM, DECODE, (NULL), ("the stream does not start with its header"));
      ret = GST_FLOW_ERROR;
      goto done;
    }
    {
      guint8 header[ZOLVAN_HEADER_BYTES];
      memcpy (header, map.data, sizeof header);
      gst_buffer_unmap (frame->buffer, &map);
      return handle_header (self, frame, header);
    }
  }
  if (offset < ZOLVAN_HEADER_BYTES) {
    /* Back at the start (a seek to 0): the header is not framed again. */
    *skipsize = (gint) (ZOLVAN_HEADER_BYTES - offset);
    goto done;
  }

  /* Which block starts here: an indexed one, the one at the frontier, or
   * none (a byte seek into the middle of a block). */
  block = index_find (self, offset);
  if (block < self->offsets->len && g_array_index (self->offsets, guint64, block) == offset) {
    noise = g_array_index (self->noise, guint32, block);
  } else if (offset == self->frontier && !self->walked) {
    block = self->offsets->len;
    noise = self->frontier_noise;
  } else if (block < self->offsets->len) {
    *skipsize = (gint) MIN (g_array_index (self->offsets, guint64, block) - offset, G_MAXINT);
    GST_DEBUG_OBJECT (self, "resynchronising: %d bytes to the next known block", *skipsize);
    goto done;
  } else if (offset < self->frontier) {
    /* In the stream's cut-short tail: nothing more to frame. */
    *skipsize = (gint) MIN (map.size, G_MAXINT);
    goto done;
  } else {
    GST_ELEMENT_ERROR (self, STREAM, DEMUX, (NULL),
        ("cannot find a block edge at byte %" G_GUINT64_FORMAT
            ": the stream's blocks are known only up to byte %" G_GUINT64_FORMAT, offset, self->frontier));
    ret = GST_FLOW_ERROR;
    goto done;
  }

  {
    guint32 noise_after = noise;
    status = zolvan_walker_block (self->walker, map.data, map.size, &bytes, &noise_after);
    if (status != ZOLVAN_OK) {
      if (GST_BASE_PARSE_DRAINING (parse)) {
        /* A last block cut short is dropped, as zolvandec drops it. */
        GST_ELEMENT_WARNING (self, STREAM, DECODE, (NULL),
            ("the stream ends inside a block at byte %" G_GUINT64_FORMAT, offset));
        *skipsize = (gint) MIN (map.size, G_MAXINT);
        if (block == self->offsets->len)
          self->walked = TRUE;
      } else {
        gst_base_parse_set_min_frame_size (parse, (guint) bytes);
      }
      goto done;
    }
    if (block == self->offsets->len)
      index_append (self, bytes, noise_after);
  }
  gst_base_parse_set_min_frame_size (parse, RECORD_MIN_BYTES (self));

  frame->out_buffer = gst_buffer_copy_region (frame->buffer, GST_BUFFER_COPY_ALL, 0, bytes);
  GST_BUFFER_PTS (frame->out_buffer) = block_time (self, block);
  GST_BUFFER_DTS (frame->out_buffer) = GST_BUFFER_PTS (frame->out_buffer);
  GST_BUFFER_DURATION (frame->out_buffer) = block_time (self, block + 1) - block_time (self, block);
  GST_BUFFER_OFFSET (frame->out_buffer) = offset;
  gst_buffer_add_zolvan_noise_meta (frame->out_buffer, noise);
  gst_buffer_unmap (frame->buffer, &map);
  return gst_base_parse_finish_frame (parse, frame, (gint) bytes);

done:
  gst_buffer_unmap (frame->buffer, &map);
  return ret;
}

/* In push mode only the blocks met so far can be found again: a seek past
 * them is refused rather than landing inside a block. */
static gboolean
gst_zolvan_parse_src_event (GstBaseParse * parse, GstEvent * event)
{
  GstZolvanParse *self = GST_ZOLVAN_PARSE (parse);

  if (GST_EVENT_TYPE (event) == GST_EVENT_SEEK && self->have_header && !self->walked
      && GST_PAD_MODE (GST_BASE_PARSE_SINK_PAD (parse)) != GST_PAD_MODE_PULL) {
    GstFormat format;
    GstSeekType start_type;
    gint64 start;

    gst_event_parse_seek (event, NULL, &format, NULL, &start_type, &start, NULL, NULL);
    if (format == GST_FORMAT_TIME && start_type == GST_SEEK_TYPE_SET && start >= 0
        && (self->offsets->len == 0 || (guint64) start >= block_time (self, self->offsets->len - 1))) {
      GST_DEBUG_OBJECT (self, "refusing a seek to %" GST_TIME_FORMAT ", past the blocks met",
          GST_TIME_ARGS ((GstClockTime) start));
      gst_event_unref (event);
      return FALSE;
    }
  }
  return GST_BASE_PARSE_CLASS (gst_zolvan_parse_parent_class)->src_event (parse, event);
}

static void
gst_zolvan_parse_finalize (GObject * object)
{
  GstZolvanParse *self = GST_ZOLVAN_PARSE (object);

  zolvan_walker_destroy (self->walker);
  g_array_free (self->offsets, TRUE);
  g_array_free (self->noise, TRUE);
  G_OBJECT_CLASS (gst_zolvan_parse_parent_class)->finalize (object);
}

static void
gst_zolvan_parse_class_init (GstZolvanParseClass * klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBaseParseClass *parse_class = GST_BASE_PARSE_CLASS (klass);

  object_class->finalize = gst_zolvan_parse_finalize;
  parse_class->start = GST_DEBUG_FUNCPTR (gst_zolvan_parse_start);
  parse_class->stop = GST_DEBUG_FUNCPTR (gst_zolvan_parse_stop);
  parse_class->handle_frame = GST_DEBUG_FUNCPTR (gst_zolvan_parse_handle_frame);
  parse_class->src_event = GST_DEBUG_FUNCPTR (gst_zolvan_parse_src_event);

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "Zolvan audio parser",
      "Codec/Parser/Audio", "Frames Zolvan streams into blocks, with sample-exact seeking",
      "The Zolvan developers");
}

static void
gst_zolvan_parse_init (GstZolvanParse * self)
{
  self->offsets = g_array_new (FALSE, FALSE, sizeof (guint64));
  self->noise = g_array_new (FALSE, FALSE, sizeof (guint32));
  index_clear (self);
  GST_PAD_SET_ACCEPT_INTERSECT (GST_BASE_PARSE_SINK_PAD (GST_BASE_PARSE (self)));
  GST_PAD_SET_ACCEPT_TEMPLATE (GST_BASE_PARSE_SINK_PAD (GST_BASE_PARSE (self)));
}
