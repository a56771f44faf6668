/* The noise-state meta: a plain value, copied with the buffer.
 *
 * Copyright (c) 2026 The Zolvan developers.
 * SPDX-License-Identifier: BSD-2-Clause */
#include "zolvanmeta.h"

GType
gst_zolvan_noise_meta_api_get_type (void)
{
  static GType type = 0;
  static const gchar *tags[] = { NULL };

  if (g_once_init_enter (&type)) {
    GType t = gst_meta_api_type_register ("GstZolvanNoiseMetaAPI", tags);
    g_once_init_leave (&type, t);
  }
  return type;
}

static gboolean
noise_meta_init (GstMeta * meta, G_GNUC_UNUSED gpointer params, G_GNUC_UNUSED GstBuffer * buffer)
{
  ((GstZolvanNoiseMeta *) meta)->noise_state = 0;
  return TRUE;
}

/* Copied with the whole buffer only: a part of a block's records has no
 * state of its own. */
static gboolean
noise_meta_transform (GstBuffer * dest, GstMeta * meta, G_GNUC_UNUSED GstBuffer * src, GQuark type, gpointer data)
{
  if (GST_META_TRANSFORM_IS_COPY (type)) {
    GstMetaTransformCopy *copy = data;
    if (copy->region)
      return TRUE;
    gst_buffer_add_zolvan_noise_meta (dest, ((GstZolvanNoiseMeta *) meta)->noise_state);
  }
  return TRUE;
}

const GstMetaInfo *
gst_zolvan_noise_meta_get_info (void)
{
  static const GstMetaInfo *info = NULL;

  if (g_once_init_enter ((GstMetaInfo **) & info)) {
    const GstMetaInfo *i = gst_meta_register (GST_ZOLVAN_NOISE_META_API_TYPE,
        "GstZolvanNoiseMeta", sizeof (GstZolvanNoiseMeta), noise_meta_init, NULL,
        noise_meta_transform);
    g_once_init_leave ((GstMetaInfo **) & info, (GstMetaInfo *) i);
  }
  return info;
}

GstZolvanNoiseMeta *
gst_buffer_add_zolvan_noise_meta (GstBuffer * buffer, guint32 noise_state)
{
  GstZolvanNoiseMeta *meta = (GstZolvanNoiseMeta *) gst_buffer_add_meta (buffer,
      gst_zolvan_noise_meta_get_info (), NULL);
  if (meta)
    meta->noise_state = noise_state;
  return meta;
}
