/* The type finder for audio/x-zolvan: "ZV1", the version byte, a channel
 * count the decoder takes (1..8) and a nonzero sample rate; the caps carry
 * the channels and the rate.
 *
 * Copyright (c) 2026 The Zolvan developers.
 * SPDX-License-Identifier: BSD-2-Clause */
#include "zolvantypefind.h"

#include <zolvan.h>

#include "zolvancaps.h"

static void
zolvan_type_find (GstTypeFind * tf, G_GNUC_UNUSED gpointer user_data)
{
  const guint8 *data = gst_type_find_peek (tf, 0, ZOLVAN_HEADER_BYTES);
  zolvan_stream_info info;
  GstCaps *caps;

  if (data == NULL)
    return;
  if (zolvan_read_header (data, ZOLVAN_HEADER_BYTES, &info) != ZOLVAN_OK || info.sample_rate == 0
      || info.sample_rate > G_MAXINT)
    return;
  caps = gst_caps_new_simple (ZOLVAN_MEDIA_TYPE, "channels", G_TYPE_INT, info.channels,
      "rate", G_TYPE_INT, (gint) info.sample_rate, NULL);
  /* Three magic bytes and two checked fields: more than a guess, less than a
   * magic of its own length would give. */
  gst_type_find_suggest (tf, GST_TYPE_FIND_NEARLY_CERTAIN, caps);
  gst_caps_unref (caps);
}

gboolean
gst_zolvan_typefind_register (GstPlugin * plugin)
{
  GstCaps *caps = gst_caps_new_empty_simple (ZOLVAN_MEDIA_TYPE);
  gboolean ok = gst_type_find_register (plugin, ZOLVAN_MEDIA_TYPE, GST_RANK_PRIMARY, zolvan_type_find, "zlv",
      caps, NULL, NULL);
  gst_caps_unref (caps);
  return ok;
}
