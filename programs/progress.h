// The progress line of --progress: one line on standard error, redrawn in
// place on a terminal, with the percent done, the audio time done, the
// speed as a multiple of real time and the time left; a final line when
// the run ends. Several files coded at once share one line, each file
// weighted by its size.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

class ProgressLine;

// One file's advance, written by the thread that codes it.
struct FileProgress {
  ProgressLine* line = nullptr;
  std::atomic<uint64_t> done{0};         // units done: samples read, or stream bytes taken
  std::atomic<uint64_t> total{0};        // units of the whole file (0 before it is opened)
  std::atomic<bool> length_unknown{false};  // the file's length cannot be known before its end
  std::atomic<uint64_t> frames{0};       // frames of audio done
  std::atomic<uint32_t> sample_rate{0};  // 0 while unknown
  std::atomic<bool> finished{false};
  uint64_t weight = 1;                   // share in a run of several files (the file's size)
};

// Adds units and frames to progress (nothing when it is null) and lets its
// line redraw.
void progress_add(FileProgress* progress, uint64_t units, uint64_t frames);

// A time as m:ss.s, or h:mm:ss from one hour on.
std::string format_duration(double seconds);

class ProgressLine {
 public:
  // A line for file_count files on out (standard error). Updates are drawn
  // only when out is a terminal; the final line is always written.
  ProgressLine(FILE* out, size_t file_count);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  FileProgress* file(size_t index) { return &files_[index]; }

  // Redraws the line when at least REDRAW_INTERVAL has passed since it was
  // last drawn.
  void advance();

  // Prints text (a whole line) on stream without mixing it into the line:
  // the line is wiped first and drawn again after.
  void print_above(FILE* stream, const std::string& text);

  // Replaces the line by the final one and ends it with a newline.
  void finish();

  // The text of the line at `elapsed` seconds; final: the closing form.
  std::string compose(double elapsed, bool final) const;

 private:
  static constexpr std::chrono::milliseconds REDRAW_INTERVAL{250};

  void draw(const std::string& text);
  void wipe();
  double elapsed() const;

  FILE* out_;
  bool terminal_;
  std::deque<FileProgress> files_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  size_t drawn_width_ = 0;  // characters of the line now on the terminal
  std::mutex mutex_;
};
