/* The zolvan plugin: the type finder, zolvanparse, zolvandec and zolvanenc.
 *
 * Copyright (c) 2026 The Zolvan developers.
 * SPDX-License-Identifier: BSD-2-Clause */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <gst/gst.h>

#include "zolvandec.h"
#include "zolvanenc.h"
#include "zolvanparse.h"
#include "zolvantypefind.h"

static gboolean
plugin_init (GstPlugin * plugin)
{
  gboolean ok = TRUE;

  ok &= gst_zolvan_typefind_register (plugin);
  ok &= GST_ELEMENT_REGISTER (zolvanparse, plugin);
  ok &= GST_ELEMENT_REGISTER (zolvandec, plugin);
  ok &= GST_ELEMENT_REGISTER (zolvanenc, plugin);
  return ok;
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, zolvan,
    "Zolvan perceptual audio codec: type finder, parser, decoder and encoder",
    plugin_init, ZOLVAN_PLUGIN_VERSION, "BSD", "zolvan", "Unknown package origin")
