/*
 * Keeps one progress line shared by several files. Each coding thread adds its units and frames
 * through progress_add, which asks the line to redraw. advance redraws at most once per
 * REDRAW_INTERVAL, and only on a terminal. compose turns every file's counters into the percent,
 * audio time, speed and time left, while draw and wipe track the width now shown so that a shorter
 * text covers the old one. A mutex guards each draw, so that print_above and finish can put whole
 * lines between redraws from other threads.
 */
#include "programs/progress.h"

#include <unistd.h>

#include <algorithm>

namespace {

// A speed or time left from an elapsed time this short means nothing.
constexpr double MIN_ELAPSED_SECONDS = 1e-3;

}  // namespace

void progress_add(FileProgress* progress, uint64_t units, uint64_t frames) {
  if (progress == nullptr) return;
  progress->done += units;
  progress->frames += frames;
  if (progress->line) progress->line->advance();
}

std::string format_duration(double seconds) {
  if (seconds < 0) seconds = 0;
  char text[48];
  // Example: 125.37 s gives 1253 tenths, shown as 2:05.3; from 3600 s on the other branch is
  // taken, so 3725 s shows as 1:02:05.
  if (seconds < 3600) {
    // Tenths, rounded down, so that 59.96 s does not show as 0:60.0.
    const uint64_t tenths = static_cast<uint64_t>(seconds * 10);
    std::snprintf(text, sizeof text, "%llu:%02llu.%llu", static_cast<unsigned long long>(tenths / 600),
                  static_cast<unsigned long long>(tenths / 10 % 60), static_cast<unsigned long long>(tenths % 10));
  } else {
    const uint64_t whole = static_cast<uint64_t>(seconds);
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(whole / 3600),
                  static_cast<unsigned long long>(whole / 60 % 60), static_cast<unsigned long long>(whole % 60));
  }
  return text;
}

ProgressLine::ProgressLine(FILE* out, size_t file_count)
    : out_(out), terminal_(isatty(fileno(out)) != 0), files_(file_count) {
  // Each file points back to this line so that progress_add can reach advance.
  for (FileProgress& file : files_) file.line = this;
  start_ = std::chrono::steady_clock::now();
  last_draw_ = start_;
}

double ProgressLine::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

std::string ProgressLine::compose(double elapsed, bool final) const {
  // The fraction done over the files whose size is known, and the audio
  // time over all of them.
  double weighted_done = 0;
  double weight_known = 0;
  bool all_known = true;
  double audio_seconds = 0;
  size_t finished = 0;
  for (const FileProgress& file : files_) {
    const uint64_t total = file.total;
    const uint32_t rate = file.sample_rate;
    if (file.finished) finished += 1;
    // Audio time counts every file whose rate is known, finished or not.
    if (rate > 0) audio_seconds += static_cast<double>(file.frames) / rate;
    if (file.finished) {
      weighted_done += static_cast<double>(file.weight);
      weight_known += static_cast<double>(file.weight);
    } else if (file.length_unknown) {
      all_known = false;
    } else {
      // A file not yet begun counts as not done.
      if (total > 0) {
        // done is capped at total, so a file that reads past its size counts as whole. Example:
        // weight 100 with 30 of 60 units done adds 50.
        weighted_done += static_cast<double>(file.weight) * std::min(1.0, static_cast<double>(file.done) / total);
      }
      weight_known += static_cast<double>(file.weight);
    }
  }
  // The floor on the elapsed time keeps the speed and the time left finite at the very start.
  const double seconds = std::max(elapsed, MIN_ELAPSED_SECONDS);
  const double speed = audio_seconds / seconds;
  std::string line;
  char part[96];
  const bool percent_known = all_known && weight_known > 0;
  const double fraction = percent_known ? weighted_done / weight_known : 0;
  if (percent_known) {
    std::snprintf(part, sizeof part, "[%5.1f%%] ", 100 * fraction);
    line += part;
  }
  if (files_.size() > 1) {
    std::snprintf(part, sizeof part, "%zu of %zu files, ", finished, files_.size());
    line += part;
  }
  line += format_duration(audio_seconds);
  line += final ? " done in " : " done";
  if (final) line += format_duration(elapsed);
  std::snprintf(part, sizeof part, ", %.1fx real time", speed);
  line += part;
  if (!final && percent_known && fraction > 0) {
    line += ", ";
    // The time left extends the pace so far: 25% done after 10 s gives 10 × 0.75 / 0.25 = 30 s.
    line += format_duration(seconds * (1 - fraction) / fraction);
    line += " left";
  }
  return line;
}

void ProgressLine::draw(const std::string& text) {
  // Blanks cover what is left of a longer line drawn before.
  std::string shown = "\r";
  shown += text;
  // When the new text is shorter, blanks cover the old tail. The text is then written again so
  // that the cursor ends right after it.
  if (drawn_width_ > text.size()) {
    shown.append(drawn_width_ - text.size(), ' ');
    shown += '\r';
    shown += text;
  }
  std::fputs(shown.c_str(), out_);
  std::fflush(out_);
  drawn_width_ = text.size();
}

void ProgressLine::wipe() {
  if (drawn_width_ == 0) return;
  std::string blank = "\r";
  blank.append(drawn_width_, ' ');
  blank += '\r';
  std::fputs(blank.c_str(), out_);
  std::fflush(out_);
  drawn_width_ = 0;
}

void ProgressLine::advance() {
  // Off a terminal no interim line is drawn; only finish writes.
  if (!terminal_) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Redraws asked for by several threads are thinned here, under the lock, to at most one per
  // interval.
  if (now - last_draw_ < REDRAW_INTERVAL) return;
  last_draw_ = now;
  draw(compose(elapsed(), false));
}

void ProgressLine::print_above(FILE* stream, const std::string& text) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The width is kept before wipe sets it to zero, so the line is drawn again only if one was
  // showing.
  const size_t width = drawn_width_;
  wipe();
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
  if (width > 0) draw(compose(elapsed(), false));
}

void ProgressLine::finish() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // On a terminal the final text overwrites the last interim line; elsewhere it is written once,
  // as a plain line.
  if (terminal_) draw(compose(elapsed(), true));
  else std::fputs(compose(elapsed(), true).c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
  // With the width at zero, a later print_above prints without wiping or redrawing.
  drawn_width_ = 0;
}
