/* The media type of Zolvan streams, shared by the plugin's parts.
 *
 * Copyright (c) 2026 The Zolvan developers.
 * SPDX-License-Identifier: BSD-2-Clause */
#ifndef GST_ZOLVAN_CAPS_H
#define GST_ZOLVAN_CAPS_H

#define ZOLVAN_MEDIA_TYPE "audio/x-zolvan"

#endif
