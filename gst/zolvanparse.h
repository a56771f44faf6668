/* Copyright (c) 2026 The Zolvan developers.
 * SPDX-License-Identifier: BSD-2-Clause */
#ifndef GST_ZOLVAN_PARSE_H
#define GST_ZOLVAN_PARSE_H

#include <gst/base/gstbaseparse.h>

/* Gives C linkage under C++ to the final GstBaseParse type, whose instance struct, holding its
   block index, is defined in zolvanparse.c. */
G_BEGIN_DECLS

#define GST_TYPE_ZOLVAN_PARSE (gst_zolvan_parse_get_type ())
G_DECLARE_FINAL_TYPE (GstZolvanParse, gst_zolvan_parse, GST, ZOLVAN_PARSE, GstBaseParse)
GST_ELEMENT_REGISTER_DECLARE (zolvanparse);

G_END_DECLS

#endif
