/* Seeks a playing pipeline (filesrc ! decodebin ! appsink) to 20 frames
 * with ACCURATE | FLUSH and checks that the first buffer after each seek
 * starts at the target's time with the target's samples, as the reading
 * layer's linear reading gives them.
 * Usage: gst_seek_test <stream.zlv> (with the plugin on GST_PLUGIN_PATH).
 *
 * Copyright (c) 2026 The Zolvan developers.
 * SPDX-License-Identifier: BSD-2-Clause */
#include <gst/app/gstappsink.h>
#include <gst/audio/audio.h>
#include <gst/gst.h>
#include <stdio.h>
#include <string.h>
#include <zolvan.h>

/* Twenty targets: five fixed edge cases, then fifteen spread over the stream by a formula taken
   modulo the length. */
#define SEEKS 20

static int
fail (const char *what)
{
  fprintf (stderr, "gst_seek_test: %s\n", what);
  return 1;
}

int
main (int argc, char **argv)
{
  zolvan_file *file;
  zolvan_stream_info info;
  gint16 *linear;
  gint64 length, frames_read;
  int error = 0, failures = 0;
  gchar *description, *escaped;
  GstElement *pipeline, *sink;
  GError *gerror = NULL;
  guint64 targets[SEEKS];

  gst_init (&argc, &argv);
  if (argc != 2)
    return fail ("usage: gst_seek_test <stream.zlv>");

  /* The reference: the whole linear reading. */
  file = zolvan_file_open_path (argv[1], &error);
  if (file == NULL)
    return fail (zolvan_strerror (error));
  zolvan_file_info (file, &info);
  length = zolvan_file_length (file);
  /* Four blocks are needed so that the fixed target 3 * ZOLVAN_BLOCK_FRAMES + 1 falls inside the
     stream. */
  if (length < 4 * ZOLVAN_BLOCK_FRAMES)
    return fail ("the stream is too short for the test");
  linear = g_new (gint16, (gsize) length * (gsize) info.channels);
  frames_read = zolvan_file_read (file, linear, (size_t) length);
  zolvan_file_close (file);
  if (frames_read != length)
    return fail ("the linear reading is short");

  /* Block edges, their neighbours, the last frame, and frames between. */
  targets[0] = 0;
  targets[1] = ZOLVAN_BLOCK_FRAMES - 1;
  targets[2] = ZOLVAN_BLOCK_FRAMES;
  targets[3] = 3 * ZOLVAN_BLOCK_FRAMES + 1;
  targets[4] = (guint64) length - 1;
  /* For i = 5 the formula gives 5 * 7919 * 131 + 25 * 613 = 5202270, taken modulo the length, so
     every target lies in 0 .. length - 1. */
  for (int i = 5; i < SEEKS; ++i)
    targets[i] = (guint64) ((i * 7919 * 131 + i * i * 613) % length);

  /* Escaped so that quotes or backslashes in the path cannot break the quoted location. */
  escaped = g_strescape (argv[1], NULL);
  /* The caps force native-endian 16-bit samples, the reference's layout, so buffers compare byte
     for byte; sync=false skips waiting on the clock. */
  description = g_strdup_printf ("filesrc location=\"%s\" ! decodebin ! "
      "appsink name=sink sync=false caps=audio/x-raw,format=%s", escaped, GST_AUDIO_NE (S16));
  pipeline = gst_parse_launch (description, &gerror);
  g_free (description);
  g_free (escaped);
  if (pipeline == NULL)
    return fail (gerror->message);
  sink = gst_bin_get_by_name (GST_BIN (pipeline), "sink");
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  if (gst_element_get_state (pipeline, NULL, NULL, 10 * GST_SECOND) != GST_STATE_CHANGE_SUCCESS)
    return fail ("the pipeline does not start");

  for (int i = 0; i < SEEKS; ++i) {
    /* The time below is rounded up: frame 1023 at 44100 Hz starts at 23197278.9 ns, so time is
       23197279. */
    guint64 frame = targets[i];
    /* The earliest time whose frame is `frame`. */
    GstClockTime time = gst_util_uint64_scale_int_ceil (frame, GST_SECOND, (gint) info.sample_rate);
    GstSample *sample;
    GstBuffer *buffer;
    GstMapInfo map;
    gsize frames;
    guint64 available = (guint64) length - frame;

    /* FLUSH drops what the pipeline holds, so the next sample comes from after the seek; ACCURATE
       asks for output to begin exactly at time. */
    if (!gst_element_seek_simple (pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE, time)) {
      fprintf (stderr, "seek %d to frame %" G_GUINT64_FORMAT ": refused\n", i, frame);
      ++failures;
      continue;
    }
    /* NULL after ten seconds without data or at the end of the stream; the loop then moves on to
       the next target. */
    sample = gst_app_sink_try_pull_sample (GST_APP_SINK (sink), 10 * GST_SECOND);
    if (sample == NULL) {
      fprintf (stderr, "seek %d to frame %" G_GUINT64_FORMAT ": no buffer\n", i, frame);
      ++failures;
      continue;
    }
    buffer = gst_sample_get_buffer (sample);
    gst_buffer_map (buffer, &map, GST_MAP_READ);
    frames = map.size / (sizeof (gint16) * (gsize) info.channels);
    /* The time must match to the nanosecond; then the samples must be nonempty, fit before the
       end, and equal the reference from the target frame for every byte the buffer holds. */
    if (GST_BUFFER_PTS (buffer) != time) {
      fprintf (stderr, "seek %d to frame %" G_GUINT64_FORMAT ": buffer at %" GST_TIME_FORMAT
          ", not %" GST_TIME_FORMAT "\n", i, frame, GST_TIME_ARGS (GST_BUFFER_PTS (buffer)), GST_TIME_ARGS (time));
      ++failures;
    } else if (frames == 0 || frames > available
        || memcmp (map.data, linear + frame * (guint64) info.channels, map.size) != 0) {
      fprintf (stderr, "seek %d to frame %" G_GUINT64_FORMAT ": %" G_GSIZE_FORMAT
          " frames that differ from the linear reading\n", i, frame, frames);
      ++failures;
    }
    gst_buffer_unmap (buffer, &map);
    gst_sample_unref (sample);
  }

  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (sink);
  gst_object_unref (pipeline);
  g_free (linear);
  /* Every target is tried before the exit status reports a failure. */
  if (failures > 0)
    return fail ("seeks gave wrong buffers");
  printf ("gst_seek_test: %d seeks exact\n", SEEKS);
  return 0;
}
