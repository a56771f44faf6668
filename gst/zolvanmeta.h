/* The noise state a block starts with, carried from zolvanparse to
 * zolvandec on each frame, so that the decoder can restart exactly at the
 * first block after a seek.
 *
 * Copyright (c) 2026 The Zolvan developers.
 * SPDX-License-Identifier: BSD-2-Clause */
#ifndef GST_ZOLVAN_META_H
#define GST_ZOLVAN_META_H

#include <gst/gst.h>

G_BEGIN_DECLS

typedef struct {
  GstMeta meta;
  guint32 noise_state; /* the decoder's noise state at the block's start */
} GstZolvanNoiseMeta;

GType gst_zolvan_noise_meta_api_get_type (void);
const GstMetaInfo *gst_zolvan_noise_meta_get_info (void);

#define GST_ZOLVAN_NOISE_META_API_TYPE (gst_zolvan_noise_meta_api_get_type ())

#define gst_buffer_get_zolvan_noise_meta(buffer) \
  ((GstZolvanNoiseMeta *) gst_buffer_get_meta ((buffer), GST_ZOLVAN_NOISE_META_API_TYPE))

GstZolvanNoiseMeta *gst_buffer_add_zolvan_noise_meta (GstBuffer * buffer, guint32 noise_state);

G_END_DECLS

#endif
