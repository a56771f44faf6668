// Both programs in batch use: file names past the second, many files per
// command (-m, --output-dir, -j), the progress line, and the commands the
// programs suggest, run as a user would paste them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "programs/progress.h"
#include "tests/test_support.h"

namespace {

const std::string ENCODER = ZOLVAN_ENCODER_PATH;
const std::string DECODER = ZOLVAN_DECODER_PATH;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Every regular file of a folder with its bytes.
std::map<std::string, Bytes> folder_contents(const std::string& dir) {
  std::map<std::string, Bytes> contents;
  DIR* d = opendir(dir.c_str());
  if (!d) return contents;
  while (dirent* entry = readdir(d)) {
    const std::string path = dir + "/" + entry->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) contents[entry->d_name] = read_file(path);
  }
  closedir(d);
  return contents;
}

// The command a reason line suggests: the text after `lead` up to its end
// (or to a closing parenthesis that ends the line).
std::string suggested_command(const std::string& err, const std::string& lead) {
  const size_t at = err.find(lead);
  if (at == std::string::npos) return std::string();
  std::string command = err.substr(at + lead.size());
  command = command.substr(0, command.find('\n'));
  if (!command.empty() && command.back() == ')') command.pop_back();
  return command;
}

struct Program {
  std::string path;
  std::string name;
  std::string in_ext;   // what it reads
  std::string out_ext;  // what it appends to name its output
};

const Program PROGRAMS[] = {
    {ENCODER, "zolvan", ".wav", ".zlv"},
    {DECODER, "zolvandec", ".zlv", ".wav"},
};

class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run_shell("command -v sox").status, 0) << "sox is missing (bash scripts/install_deps.sh sox)";
    dir_ = make_temp_dir();
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // A 1.5-second stereo input of the program (a WAVE file, or its stream),
  // different for each seed; 12 blocks, so no progress dots.
  void make_input(const Program& p, const std::string& name, int seed) {
    std::vector<int16_t> samples(2 * 12000);
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<int16_t>((i * (7919 + 2 * seed)) % 20000 - 10000);
    const Bytes wave = wave16_image(2, 8000, samples);
    if (p.path == ENCODER) {
      write_file(path(name), wave);
      return;
    }
    write_file(path("source.tmp"), wave);
    ASSERT_EQ(run_command({ENCODER, "-q", path("source.tmp"), path(name)}).status, 0);
    std::remove(path("source.tmp").c_str());
  }
  // A shell command line run in the test's folder.
  CommandResult shell(const std::string& command) const { return run_shell("cd '" + dir_ + "' && " + command); }
  std::string dir_;
};

// Without options, names past the second are ignored as they always were,
// now with a note; with any option a third name is refused before anything
// is written, -f included. Standard output and the status of the plain
// cases are those of the two-name run.
TEST_F(Batch, FileNamesPastTheSecond) {
  for (const Program& p : PROGRAMS) {
    const std::string a = "a" + p.in_ext;
    const std::string b = "b" + p.in_ext;
    const std::string c = "c" + p.in_ext;
    make_input(p, a, 1);
    make_input(p, b, 2);
    make_input(p, c, 3);
    // The two-name runs: over an input kind (refused) and into a new file.
    const auto before = folder_contents(dir_);
    const CommandResult refused_two = run_command({p.path, path(a), path(b)});
    const CommandResult written_two = run_command({p.path, path(a), path("new")});
    ASSERT_EQ(refused_two.status, 1);
    ASSERT_EQ(written_two.status, 0);
    const Bytes written = read_file(path("new"));
    std::remove(path("new").c_str());
    ASSERT_EQ(folder_contents(dir_), before);

    struct Case {
      std::vector<std::string> args;
      int status;
      const CommandResult* same_stdout;  // null: nothing on standard output
      std::string err;                   // a part of standard error
    };
    const std::string batch_hint = "to code every file use: " + p.name + " -m " + path(a) + " ";
    const Case cases[] = {
        {{path(a), path(b), path(c)}, 1, &refused_two,
         "ignoring " + path(c) + ": the second file name names the output"},
        {{path(a), path(b), path(c), path("d")}, 1, &refused_two, "not overwritten (" + batch_hint},
        {{path(a), path("new"), path(c)}, 0, &written_two, "ignoring " + path(c)},
        {{"-f", path(a), path(b), path(c)}, 1, nullptr, "third file name " + path(c) + " refused"},
        {{path(a), path(b), path(c), "-q"}, 1, nullptr, "or code every file with: " + p.name + " -q -m "},
        {{"--gapless", path(a), path("new"), path(c)}, 1, nullptr, "third file name"},
    };
    for (const Case& k : cases) {
      std::vector<std::string> argv = {p.path};
      argv.insert(argv.end(), k.args.begin(), k.args.end());
      const CommandResult r = run_command(argv);
      const std::string where = p.name + " " + k.args[0] + " ... " + k.args.back();
      EXPECT_EQ(r.status, k.status) << where << "\n" << r.err;
      EXPECT_EQ(text(r.out), k.same_stdout ? text(k.same_stdout->out) : std::string()) << where;
      EXPECT_NE(r.err.find(k.err), std::string::npos) << where << "\n" << r.err;
      if (k.status == 0) {
        EXPECT_EQ(read_file(path("new")), written) << where;
        std::remove(path("new").c_str());
      }
      EXPECT_EQ(folder_contents(dir_), before) << where;
    }
    // The refused third name is one line.
    const CommandResult r = run_command({p.path, "-q", path(a), path(b), path(c)});
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const auto& [name, bytes] : before) std::remove(path(name).c_str());
  }
}

// Refusals among files of other kinds (FLAC, MP3, text, empty) as a glob
// gives them, with -f too: every file stays byte for byte as it was.
TEST_F(Batch, RefusalsAmongOtherKindsLeaveEveryFile) {
  ASSERT_EQ(shell("sox -n -r 8000 -c 1 song.flac synth 0.2 sine 300").status, 0);
  write_file(path("song.mp3"), {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0, 0xFF, 0xFB, 0x90, 0x64});
  write_file(path("notes.txt"), {'k', 'e', 'e', 'p', '\n'});
  write_file(path("empty.dat"), {});
  for (const Program& p : PROGRAMS) {
    const std::string in = "in" + p.in_ext;
    make_input(p, in, 1);
    const auto before = folder_contents(dir_);
    const std::vector<std::vector<std::string>> runs = {
        {"-f", in, "song.flac", "notes.txt"},
        {"-q", "-f", "song.flac", "song.mp3", "notes.txt", "empty.dat"},
        {in, "song.flac", "notes.txt"},
        {in, "song.mp3"},
        {in, "notes.txt"},
        {"song.flac", "song.mp3"},
        {"empty.dat", "notes.txt"},
        {"-f", "-m", "song.flac", "song.mp3", "notes.txt", "empty.dat"},
    };
    for (const std::vector<std::string>& run : runs) {
      std::vector<std::string> argv = {p.path};
      for (const std::string& name : run) argv.push_back(name[0] == '-' ? name : path(name));
      const CommandResult r = run_command(argv);
      std::string shown = p.name;
      for (const std::string& name : run) shown += " " + name;
      EXPECT_EQ(r.status, 1) << shown;
      EXPECT_EQ(folder_contents(dir_), before) << shown << "\n" << r.err;
    }
    std::remove(path(in).c_str());
  }
}

// Five files, one cut short and one whose output cannot be created: the
// four others are coded as by single runs, the fifth is reported, and the
// status is 1. Two at a time gives the same files and lines as one at a
// time.
TEST_F(Batch, ManyFilesOneFailing) {
  for (const Program& p : PROGRAMS) {
    const std::vector<std::string> files = {"f1", "f2", "f3", "f4", "f5"};
    std::vector<std::string> names;
    for (size_t i = 0; i < files.size(); ++i) {
      make_input(p, files[i] + p.in_ext, static_cast<int>(i) + 1);
      names.push_back(path(files[i] + p.in_ext));
    }
    Bytes cut = read_file(names[3]);
    cut.resize(cut.size() * 2 / 3 + 1);
    write_file(names[3], cut);
    std::vector<Bytes> single;
    for (size_t i = 0; i < 4; ++i) {
      ASSERT_EQ(run_command({p.path, "-q", names[i], path("single")}).status, 0) << p.name << " " << i;
      single.push_back(read_file(path("single")));
    }
    std::remove(path("single").c_str());
    const std::string unwritable = names[4] + p.out_ext;

    std::string first_out;
    for (const char* jobs : {"1", "2"}) {
      ASSERT_EQ(mkdir(unwritable.c_str(), 0755), 0);
      std::vector<std::string> argv = {p.path, "-m", "-j", jobs};
      argv.insert(argv.end(), names.begin(), names.end());
      const CommandResult r = run_command(argv);
      const std::string where = p.name + " -j " + jobs;
      EXPECT_EQ(r.status, 1) << where;
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(read_file(names[i] + p.out_ext), single[i]) << where << " file " << i + 1;
        EXPECT_NE(text(r.out).find(names[i] + " -> " + names[i] + p.out_ext + ": "), std::string::npos) << where;
      }
      const std::string summary = p.path == ENCODER ? "5 files: 4 coded, 1 failed" : "5 files: 4 decoded, 1 failed";
      EXPECT_NE(text(r.out).find("\n" + summary + "\n"), std::string::npos)
          << where << "\n" << text(r.out);
      EXPECT_EQ(r.err, p.name + ": cannot create " + unwritable + ": Is a directory\n") << where;
      if (first_out.empty()) first_out = text(r.out);
      else EXPECT_EQ(text(r.out), first_out) << where;
      ASSERT_EQ(rmdir(unwritable.c_str()), 0);
      for (int i = 0; i < 4; ++i) std::remove((names[i] + p.out_ext).c_str());
    }
    for (const std::string& name : names) std::remove(name.c_str());
  }
}

// Every coding option reaches every file of a run: each output equals the
// run of that file alone with the same options.
TEST_F(Batch, OptionsReachEveryFile) {
  const Program& encoder = PROGRAMS[0];
  const Program& decoder = PROGRAMS[1];
  const struct {
    const Program& program;
    std::vector<std::string> options;
  } cases[] = {
      {encoder, {"-b", "96"}},
      {encoder, {"--tuned", "--gapless"}},
      {encoder, {"--tuned", "--quality", "7"}},
      {decoder, {"--gapless"}},
  };
  for (const auto& c : cases) {
    std::string where = c.program.name;
    for (const std::string& option : c.options) where += " " + option;
    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i) {
      names.push_back(path("o" + std::to_string(i) + c.program.in_ext));
      make_input(c.program, "o" + std::to_string(i) + c.program.in_ext, 10 + i);
    }
    std::vector<std::string> argv = {c.program.path, "-q", "-m"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), names.begin(), names.end());
    ASSERT_EQ(run_command(argv).status, 0) << where;
    for (const std::string& name : names) {
      std::vector<std::string> single = {c.program.path, "-q"};
      single.insert(single.end(), c.options.begin(), c.options.end());
      single.insert(single.end(), {name, path("single")});
      ASSERT_EQ(run_command(single).status, 0) << where;
      EXPECT_EQ(read_file(name + c.program.out_ext), read_file(path("single"))) << where << " " << name;
      std::remove(path("single").c_str());
      std::remove((name + c.program.out_ext).c_str());
      std::remove(name.c_str());
    }
  }
}

// --output-dir puts each output in one folder under the input's last name;
// outputs that would meet (the same last name, or another file's input) are
// refused before anything is written, and so is standard input and a
// missing folder.
TEST_F(Batch, OutputFolderAndNamesThatMeet) {
  for (const Program& p : PROGRAMS) {
    ASSERT_EQ(mkdir(path("x").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("y").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    make_input(p, "x/s" + p.in_ext, 1);
    make_input(p, "y/s" + p.in_ext, 2);
    make_input(p, "t" + p.in_ext, 3);
    ASSERT_EQ(run_command({p.path, "-q", path("x/s" + p.in_ext), path("single")}).status, 0);
    const CommandResult r = run_command({p.path, "-q", "--output-dir", path("out"), path("x/s" + p.in_ext),
                                         path("y/s" + p.in_ext)});
    EXPECT_EQ(r.status, 1) << p.name;
    EXPECT_EQ(read_file(path("out/s" + p.in_ext + p.out_ext)), read_file(path("single"))) << p.name;
    EXPECT_EQ(r.err, p.name + ": " + path("y/s" + p.in_ext) + ": " + path("out") + "/s" + p.in_ext + p.out_ext +
                         " is also the output of " + path("x/s" + p.in_ext) + "; not written twice\n")
        << p.name;
    EXPECT_EQ(text(r.out), "") << p.name;

    // t's output is named as the next input: neither is touched.
    write_file(path("t" + p.in_ext + p.out_ext), {'k', 'e', 'e', 'p'});
    const auto before = folder_contents(dir_);
    const CommandResult meet =
        run_command({p.path, "-q", "-f", "-m", path("t" + p.in_ext), path("t" + p.in_ext + p.out_ext)});
    EXPECT_EQ(meet.status, 1);
    EXPECT_NE(meet.err.find(" is also an input of this run; not overwritten"), std::string::npos) << meet.err;
    EXPECT_EQ(folder_contents(dir_), before) << p.name;

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-m", "-"}, {"--output-dir", path("missing"), path("t" + p.in_ext)}, {"-m"},
          {"-m", "-j", "0", path("t" + p.in_ext)}}) {
      std::vector<std::string> argv = {p.path};
      argv.insert(argv.end(), args.begin(), args.end());
      const CommandResult refused = run_command(argv, path("t" + p.in_ext));
      EXPECT_EQ(refused.status, 1) << p.name << " " << args.back();
      EXPECT_NE(refused.err, "") << p.name << " " << args.back();
      EXPECT_EQ(folder_contents(dir_), before) << p.name << " " << args.back();
    }
    ASSERT_EQ(run_shell("rm -rf '" + dir_ + "'/*").status, 0);
  }
}

// The commands in hints run as pasted, for names with blanks and quotes:
// the batch form, reading a file of unknown size as standard input, and
// converting an extensible file with sox, from a file and in a pipe.
TEST_F(Batch, SuggestedCommandsRun) {
  const Program& enc = PROGRAMS[0];
  make_input(enc, "it's one.wav", 1);
  make_input(enc, "two.wav", 2);
  make_input(enc, "-three.wav", 3);
  ASSERT_EQ(shell("'" + ENCODER + "' -q \"it's one.wav\" one.zlv").status, 0);
  const Bytes one = read_file(path("one.zlv"));

  // The batch form, after the second name turned out to be a WAVE file.
  const CommandResult plain = shell("'" + ENCODER + "' \"it's one.wav\" two.wav ./-three.wav");
  EXPECT_EQ(plain.status, 1);
  const std::string batch = suggested_command(plain.err, "not overwritten (to code every file use: ");
  ASSERT_EQ(batch.substr(0, 10), "zolvan -m ") << plain.err;
  EXPECT_EQ(shell("PATH='" + ENCODER.substr(0, ENCODER.rfind('/')) + "':$PATH && " + batch).status, 0) << batch;
  EXPECT_EQ(read_file(path("it's one.wav.zlv")), one);
  EXPECT_TRUE(file_exists(path("two.wav.zlv")));
  EXPECT_TRUE(file_exists(path("-three.wav.zlv")));

  // A data size written as unknown: the hint reads the file as standard
  // input into the output this run would have written.
  Bytes unknown = read_file(path("it's one.wav"));
  unknown[40] = unknown[41] = unknown[42] = unknown[43] = 0xFF;
  write_file(path("un known.wav"), unknown);
  const CommandResult refused = shell("'" + ENCODER + "' -q 'un known.wav' 'un known.zlv'");
  EXPECT_EQ(refused.status, 1);
  const std::string rerun = suggested_command(refused.err, "to take it to its end: ");
  EXPECT_EQ(rerun, "zolvan -q - 'un known.zlv' < 'un known.wav'");
  EXPECT_EQ(shell("PATH='" + ENCODER.substr(0, ENCODER.rfind('/')) + "':$PATH && " + rerun).status, 0);
  EXPECT_EQ(read_file(path("un known.zlv")), one);

  // An extensible file, from a file and through a pipe.
  ASSERT_EQ(shell("sox \"it's one.wav\" -b 24 \"ext it's.wav\"").status, 0);
  ASSERT_EQ(shell("'" + ENCODER + "' -q --extensible \"ext it's.wav\" ext.zlv").status, 0);
  const CommandResult from_file = shell("'" + ENCODER + "' \"ext it's.wav\" x.zlv");
  const std::string convert = suggested_command(from_file.err, "or convert it with: ");
  ASSERT_EQ(convert.substr(0, 4), "sox ") << from_file.err;
  EXPECT_EQ(shell(convert).status, 0) << convert;
  EXPECT_EQ(shell("'" + ENCODER + "' -q plain.wav plain.zlv").status, 0);
  EXPECT_EQ(read_file(path("plain.zlv")), read_file(path("ext.zlv")));

  const CommandResult from_pipe = shell("cat \"ext it's.wav\" | '" + ENCODER + "' -q - p.zlv");
  std::string pipeline = suggested_command(from_pipe.err, "or convert it in the pipe: ... | ");
  ASSERT_EQ(pipeline.substr(0, 4), "sox ") << from_pipe.err;
  EXPECT_EQ(shell("PATH='" + ENCODER.substr(0, ENCODER.rfind('/')) + "':$PATH && cat \"ext it's.wav\" | " + pipeline)
                .status,
            0)
      << pipeline;
  EXPECT_EQ(read_file(path("p.zlv")), read_file(path("ext.zlv")));
}

// --progress: a line on standard error ending in its final form, redrawn
// in place only on a terminal; standard output is that of the run without
// it.
TEST_F(Batch, ProgressLine) {
  make_input(PROGRAMS[0], "in.wav", 1);
  make_input(PROGRAMS[1], "in.zlv", 1);
  make_input(PROGRAMS[0], "in2.wav", 2);
  Bytes unknown = read_file(path("in.wav"));
  unknown[40] = unknown[41] = unknown[42] = unknown[43] = 0xFF;
  write_file(path("unknown.wav"), unknown);
  const std::string time = R"(\d+:\d\d\.\d)";
  const std::string done = R"( done in \d+:\d\d\.\d, \d+\.\dx real time)";
  const std::string percent = R"(\[100\.0%\] )";
  struct Case {
    std::vector<std::string> args;  // the run without --progress
    std::string final_line;         // a pattern
  };
  const Case cases[] = {
      {{ENCODER, path("in.wav"), path("a.zlv")}, percent + "0:01\\.5" + done},
      {{DECODER, path("in.zlv"), path("a.wav")}, percent + "0:01\\.5" + done},
      {{"/bin/sh", "-c", "exec '" + ENCODER + "' - '" + path("b.zlv") + "' < '" + path("unknown.wav") + "'"},
       percent + time + done},
      {{ENCODER, "-m", path("in.wav"), path("in2.wav")}, percent + "2 of 2 files, 0:03\\.0" + done},
  };
  for (const Case& c : cases) {
    const CommandResult plain = run_command(c.args);
    ASSERT_EQ(plain.status, 0) << c.args.back() << plain.err;
    std::vector<std::string> args = c.args;
    if (args[0] == "/bin/sh") args[2].replace(args[2].find("' - '"), 5, "' --progress - '");
    else args.insert(args.begin() + 1, "--progress");
    const CommandResult terminal = run_with_error_on_terminal(args);
    EXPECT_EQ(terminal.status, 0) << c.args.back();
    EXPECT_EQ(text(terminal.out), text(plain.out)) << c.args.back();
    // The last redraw is the final line; only notes may follow it.
    const size_t last_redraw = terminal.err.rfind('\r');
    ASSERT_NE(last_redraw, std::string::npos) << terminal.err;
    EXPECT_TRUE(std::regex_search(terminal.err.substr(last_redraw + 1), std::regex("^" + c.final_line + "\n")))
        << terminal.err;
    const CommandResult piped = run_command(args);
    EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
    EXPECT_TRUE(std::regex_search(piped.err, std::regex("^" + c.final_line + "\n"))) << piped.err;
  }
}

// The records of a stream: where each starts (its length field), in order.
std::vector<size_t> record_starts(const Bytes& stream) {
  std::vector<size_t> starts;
  for (size_t pos = 13; pos + 2 <= stream.size();) {
    starts.push_back(pos);
    pos += 2 + (stream[pos] | stream[pos + 1] << 8);
  }
  return starts;
}

// zolvandec -t: every golden stream is sound; each kind of damage is
// reported at the block and byte where its record starts, with status 1,
// and nothing is written. A stream cut between two blocks is short of its
// sample count.
TEST_F(Batch, TestModeFindsTheFault) {
  std::vector<std::string> golden;
  for (const char* name : {"mix-3ch-24bit.zlv", "music-stereo.zlv", "speech-mono.zlv"})
    golden.push_back(std::string(ZOLVAN_TESTDATA_DIR) + "/" + name);
  std::vector<std::string> argv = {DECODER, "-t", "-j", "2"};
  argv.insert(argv.end(), golden.begin(), golden.end());
  const CommandResult sound = run_command(argv);
  EXPECT_EQ(sound.status, 0) << sound.err;
  EXPECT_EQ(sound.err, "");
  EXPECT_NE(text(sound.out).find("\n3 streams: 3 sound, 0 damaged\n"), std::string::npos) << text(sound.out);

  // The 3-channel stream: two records per block (channels 1 and 2, then 3).
  const Bytes stream = read_file(golden[0]);
  const std::vector<size_t> starts = record_starts(stream);
  ASSERT_EQ(starts.size(), 10u);
  const size_t k = 7;  // the second record of block 3
  const size_t length = stream[starts[k]] | stream[starts[k] + 1] << 8;
  ASSERT_GT(length, 8u);
  const std::string place = "block 3, channel 3, byte " + std::to_string(starts[k]);
  struct Case {
    const char* what;
    Bytes bytes;
    std::string reason;  // after "<file>: damaged at "
  };
  Bytes flipped = stream;
  for (size_t i = 0; i < 4; ++i) flipped[starts[k] + 2 + i] ^= 0xFF;  // the side information first in the payload
  Bytes inserted = stream;
  inserted.insert(inserted.begin() + static_cast<long>(starts[k]), {0x10, 0x00});
  inserted.insert(inserted.begin() + static_cast<long>(starts[k]) + 2, 16, 0xAA);
  const Case cases[] = {
      {"cut inside a length", Bytes(stream.begin(), stream.begin() + static_cast<long>(starts[k]) + 1),
       place + ": the stream is cut short"},
      {"cut inside a payload", Bytes(stream.begin(), stream.begin() + static_cast<long>(starts[k] + 2 + length / 2)),
       place + ": the stream is cut short"},
      {"side information flipped", flipped, place + ": a payload's syntax"},
      {"bytes inserted", inserted, place + ": a payload's syntax"},
      {"cut between blocks", Bytes(stream.begin(), stream.begin() + static_cast<long>(starts[k + 1])),
       "block 4, byte " + std::to_string(starts[k + 1]) +
           ": the stream ends after 4 blocks where its sample count needs 5"},
      {"cut inside the header", Bytes(stream.begin(), stream.begin() + 9), "byte 9: the stream is cut short"},
  };
  for (const Case& c : cases) {
    write_file(path("damaged.zlv"), c.bytes);
    const auto before = folder_contents(dir_);
    const CommandResult r = run_command({DECODER, "-q", "--test", path("damaged.zlv")});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(text(r.out), "") << c.what;
    const std::string lead = "zolvandec: " + path("damaged.zlv") + ": damaged at ";
    EXPECT_EQ(r.err.substr(0, lead.size() + c.reason.size()), lead + c.reason) << c.what << "\n" << r.err;
    EXPECT_EQ(folder_contents(dir_), before) << c.what;
  }
  // From standard input, and an input that cannot be read.
  EXPECT_EQ(run_command({DECODER, "-t", "-"}, golden[1]).status, 0);
  const CommandResult missing = run_command({DECODER, "-t", path("missing.zlv")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "zolvandec: cannot open " + path("missing.zlv") + ": No such file or directory\n");
}

// The line while files are coded: percent and time left only while every
// unfinished file's length can be known (a file not begun counts as not
// done); each file weighs its share.
TEST(ProgressLineText, WhatIsKnownIsShown) {
  struct Case {
    std::vector<uint64_t> weights, done, totals;  // per file; total 0: not begun
    std::vector<bool> unknown;                     // per file: length unknown
    std::string expected;                          // at 2 seconds, 4.0 s of audio done
  };
  const Case cases[] = {
      {{1}, {250}, {1000}, {false}, "[ 25.0%] 0:04.0 done, 2.0x real time, 0:06.0 left"},
      {{1}, {250}, {0}, {true}, "0:04.0 done, 2.0x real time"},
      {{3, 1}, {1000, 0}, {1000, 500}, {false, false}, "[ 75.0%] 0 of 2 files, 0:04.0 done, 2.0x real time, 0:00.6 left"},
      {{3, 1}, {500, 0}, {1000, 0}, {false, false}, "[ 37.5%] 0 of 2 files, 0:04.0 done, 2.0x real time, 0:03.3 left"},
      {{3, 1}, {1000, 0}, {1000, 0}, {false, true}, "0 of 2 files, 0:04.0 done, 2.0x real time"},
  };
  for (const Case& c : cases) {
    ProgressLine line(stderr, c.weights.size());
    for (size_t i = 0; i < c.weights.size(); ++i) {
      line.file(i)->weight = c.weights[i];
      line.file(i)->done = c.done[i];
      line.file(i)->total = c.totals[i];
      line.file(i)->length_unknown = c.unknown[i];
      line.file(i)->sample_rate = 1000;
    }
    line.file(0)->frames = 4000;
    EXPECT_EQ(line.compose(2.0, false), c.expected);
  }
  // A file that reached its end counts as whole, known length or not.
  ProgressLine line(stderr, 1);
  line.file(0)->finished = true;
  line.file(0)->sample_rate = 1000;
  line.file(0)->frames = 61500;
  EXPECT_EQ(line.compose(3700.0, true), "[100.0%] 1:01.5 done in 1:01:40, 0.0x real time");
}

}  // namespace
