/* Copyright (c) 2026 The Zolvan developers.
 * SPDX-License-Identifier: BSD-2-Clause */
#ifndef GST_ZOLVAN_TYPEFIND_H
#define GST_ZOLVAN_TYPEFIND_H

#include <gst/gst.h>

gboolean gst_zolvan_typefind_register (GstPlugin * plugin);

#endif
