/* Copyright (c) 2026 The Zolvan developers.
 * SPDX-License-Identifier: BSD-2-Clause */
#ifndef GST_ZOLVAN_DEC_H
#define GST_ZOLVAN_DEC_H

#include <gst/audio/gstaudiodecoder.h>

/* Declares the final GObject type behind zolvandec and its element registration, with C linkage
   when included from C++. */
G_BEGIN_DECLS

#define GST_TYPE_ZOLVAN_DEC (gst_zolvan_dec_get_type ())
G_DECLARE_FINAL_TYPE (GstZolvanDec, gst_zolvan_dec, GST, ZOLVAN_DEC, GstAudioDecoder)
GST_ELEMENT_REGISTER_DECLARE (zolvandec);

G_END_DECLS

#endif
