/* Copyright (c) 2026 The Zolvan developers.
 * SPDX-License-Identifier: BSD-2-Clause */
#ifndef GST_ZOLVAN_ENC_H
#define GST_ZOLVAN_ENC_H

#include <gst/audio/gstaudioencoder.h>

/* Gives the declarations below C linkage under C++; G_DECLARE_FINAL_TYPE makes a GstAudioEncoder
   subclass that cannot be derived from. */
G_BEGIN_DECLS

#define GST_TYPE_ZOLVAN_ENC (gst_zolvan_enc_get_type ())
G_DECLARE_FINAL_TYPE (GstZolvanEnc, gst_zolvan_enc, GST, ZOLVAN_ENC, GstAudioEncoder)
GST_ELEMENT_REGISTER_DECLARE (zolvanenc);

G_END_DECLS

#endif
