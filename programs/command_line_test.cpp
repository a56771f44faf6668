// The command line of both programs as a user meets it: help, version,
// usage errors, quiet runs, options among the file names, the refusal to
// overwrite a file to keep, the reasons for failures on standard error,
// standard input and output, and the decoder's dots on a terminal.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/test_support.h"
#include "zolvan.h"

namespace {

const std::string ENCODER = ZOLVAN_ENCODER_PATH;
const std::string DECODER = ZOLVAN_DECODER_PATH;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A WAVE_FORMAT_EXTENSIBLE image of integer PCM: the 40-byte fmt chunk
// with its 22-byte extension (valid bits, channel mask, sub-format GUID).
Bytes extensible_image(uint16_t channels, uint32_t rate, uint16_t bits, const Bytes& data) {
  Bytes fmt = fmt_body(0xFFFE, channels, rate, bits);
  put_le16(&fmt, 22);
  put_le16(&fmt, bits);
  put_le32(&fmt, 0);
  const uint8_t pcm_guid[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  fmt.insert(fmt.end(), pcm_guid, pcm_guid + 16);
  return riff_image({{"fmt ", fmt}, {"data", data}});
}

struct Program {
  std::string path;
  std::string name;
  std::vector<std::string> options;  // every long option its help lists
};

const Program PROGRAMS[] = {
    {ENCODER,
     "zolvan",
     {"--bitrate", "--extensible", "--force", "--gapless", "--help", "--jobs", "--multiple", "--output-dir",
      "--progress", "--quiet", "--tuned", "--version"}},
    {DECODER,
     "zolvandec",
     {"--force", "--gapless", "--help", "--jobs", "--multiple", "--output-dir", "--progress", "--quiet",
      "--version"}},
};

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    // A 1.5-second stereo input and its stream: each program's valid input.
    std::vector<int16_t> samples(2 * 12000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
    write_file(path("in.wav"), wave16_image(2, 8000, samples));
    const CommandResult r = run_command({ENCODER, path("in.wav"), path("in.zlv")});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Every regular file of the test's folder with its bytes.
  std::map<std::string, Bytes> folder_contents() const {
    std::map<std::string, Bytes> contents;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return contents;
    while (dirent* entry = readdir(d)) {
      struct stat st;
      const std::string name = path(entry->d_name);
      if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) contents[entry->d_name] = read_file(name);
    }
    closedir(d);
    return contents;
  }
  // The valid input of the program.
  std::string input_of(const Program& p) const { return p.path == ENCODER ? path("in.wav") : path("in.zlv"); }
  std::string dir_;
};

TEST_F(CommandLine, HelpAndVersion) {
  for (const Program& p : PROGRAMS) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, {"--help"}, {input_of(p), path("out"), "--help"}, {"-qh"}}) {
      std::vector<std::string> argv = {p.path};
      argv.insert(argv.end(), args.begin(), args.end());
      const CommandResult r = run_command(argv);
      EXPECT_EQ(r.status, 0) << p.name;
      const std::string usage = "Usage: " + p.name + " [options] file [outfile]\n";
      EXPECT_EQ(text(r.out).substr(0, usage.size()), usage) << p.name;
      for (const std::string& option : p.options)
        EXPECT_NE(text(r.out).find(option), std::string::npos) << p.name << " help lacks " << option;
      EXPECT_EQ(r.err, "");
    }
    for (const char* option : {"-V", "--version"}) {
      const CommandResult r = run_command({p.path, option, input_of(p), path("out")});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(text(r.out), p.name + " " + zolvan_version() + "\nstream version " +
                                 std::to_string(ZOLVAN_STREAM_VERSION) + " (ZV1)\n");
      EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(file_exists(path("out"))) << p.name;
  }
}

// A usage error is one line on standard error, status 1 and nothing
// written, wherever the bad option stands.
TEST_F(CommandLine, UsageErrors) {
  struct Case {
    std::vector<std::string> args;  // "IN" is the program's valid input
    std::string error;
  };
  const Case cases[] = {
      {{"--bogus", "IN", "OUT"}, "unknown option '--bogus'"},
      {{"IN", "OUT", "-x"}, "unknown option '-x'"},
      {{"-qz", "IN", "OUT"}, "unknown option '-z'"},
      {{"IN", "-o", "OUT"}, "unknown option '-o'"},
      {{"--quiet=1", "IN", "OUT"}, "option '--quiet' takes no value"},
      {{"IN", "OUT", "--forc"}, "unknown option '--forc'"},
  };
  for (const Program& p : PROGRAMS) {
    for (const Case& c : cases) {
      std::vector<std::string> argv = {p.path};
      for (const std::string& a : c.args) argv.push_back(a == "IN" ? input_of(p) : a == "OUT" ? path("out") : a);
      const CommandResult r = run_command(argv);
      EXPECT_EQ(r.status, 1) << p.name << " " << c.error;
      EXPECT_EQ(text(r.out), "");
      EXPECT_EQ(r.err, p.name + ": " + c.error + "; see '" + p.name + " --help'\n");
      EXPECT_FALSE(file_exists(path("out"))) << p.name << " " << c.error;
    }
  }
}

TEST_F(CommandLine, QuietShowsErrorsOnly) {
  // The decoder's run uses --gapless: without it, the missing end of the
  // source is noted on standard error.
  const CommandResult gapless = run_command({ENCODER, "--gapless", path("in.wav"), path("g.zlv")});
  ASSERT_EQ(gapless.status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::string missing = path("missing");
  const Case cases[] = {
      {{ENCODER, "-q", path("in.wav"), path("q.zlv")}, 0, ""},
      {{DECODER, path("g.zlv"), path("q.wav"), "--quiet", "--gapless"}, 0, ""},
      {{ENCODER, "-q", missing},
       1,
       "Error opening file handle\nError : Not able to open input file " + missing + ".\n"},
      {{DECODER, "-q", missing}, 1, "Error : Not able to open input file " + missing + ".\n"},
      {{ENCODER, "-q"}, 1, "\nUsage : zolvan <file> [outfile]\n        Processes file.\n"},
  };
  for (const Case& c : cases) {
    const CommandResult r = run_command(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(text(r.out), c.out);
    if (c.status == 0) EXPECT_EQ(r.err, "");
    else EXPECT_NE(r.err, "");
  }
  // Quiet changes the console only.
  EXPECT_EQ(read_file(path("q.zlv")), read_file(path("in.zlv")));
}

// Options may stand anywhere; "--" makes a name that begins with '-' a
// file name. The outputs equal those of runs without options.
TEST_F(CommandLine, OptionsAmongFileNames) {
  write_file(path("-dash.wav"), read_file(path("in.wav")));
  const std::vector<std::vector<std::string>> runs = {
      {ENCODER, "-q", path("in.wav"), path("a.zlv")},
      {ENCODER, path("in.wav"), "-q", path("b.zlv")},
      {ENCODER, path("in.wav"), path("c.zlv"), "-q"},
  };
  for (const std::vector<std::string>& args : runs) EXPECT_EQ(run_command(args).status, 0);
  for (const char* name : {"a.zlv", "b.zlv", "c.zlv"}) EXPECT_EQ(read_file(path(name)), read_file(path("in.zlv")));
  // A relative name that begins with '-', run in the folder.
  const CommandResult dash = run_shell("cd '" + dir_ + "' && '" + ENCODER + "' -q -- -dash.wav");
  EXPECT_EQ(dash.status, 0) << dash.err;
  EXPECT_EQ(read_file(path("-dash.wav.zlv")), read_file(path("in.zlv")));
}

// --tuned changes the coding, not the container: the same header, other
// records, and the decoder gives back as many samples as from the default.
TEST_F(CommandLine, TunedStreamDecodesLikeTheDefault) {
  ASSERT_EQ(run_command({ENCODER, "-q", "--tuned", path("in.wav"), path("t.zlv")}).status, 0);
  const Bytes tuned = read_file(path("t.zlv"));
  const Bytes plain = read_file(path("in.zlv"));
  ASSERT_GE(tuned.size(), 13u);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 13, tuned.begin()));
  EXPECT_NE(tuned, plain);
  ASSERT_EQ(run_command({DECODER, "-q", path("t.zlv"), path("t.wav")}).status, 0);
  ASSERT_EQ(run_command({DECODER, "-q", path("in.zlv"), path("p.wav")}).status, 0);
  EXPECT_EQ(read_file(path("t.wav")).size(), read_file(path("p.wav")).size());
}

// An existing output is replaced only when it is empty or holds what the
// program writes (a stream for zolvan, a WAVE file for zolvandec); anything
// else (the other program's kind, RF64 and RIFX WAVE files, FLAC, Ogg, MP3,
// text, a file that cannot be read) is kept unless --force is given. A
// refusal leaves every file of the folder as it was.
TEST_F(CommandLine, OverwriteRefusalAndForce) {
  ASSERT_EQ(run_shell("command -v sox").status, 0) << "sox is missing (bash scripts/install_deps.sh sox)";
  ASSERT_EQ(run_shell("sox '" + path("in.wav") + "' '" + path("in.flac") + "' && sox '" + path("in.wav") + "' '" +
                      path("in.ogg") + "'")
                .status,
            0);
  const Bytes wave = read_file(path("in.wav"));
  const Bytes stream = read_file(path("in.zlv"));
  // A WAVE image under another RIFF-like signature.
  const auto resigned = [&](const char* id) {
    Bytes bytes = wave;
    std::copy(id, id + 4, bytes.begin());
    return bytes;
  };
  struct Existing {
    const char* what;
    Bytes bytes;
    const char* kind;  // as the refusal names it
  };
  const Existing existing[] = {
      {"wave", wave, "holds a WAVE file"},
      {"rf64", resigned("RF64"), "holds a WAVE file"},
      {"rifx", resigned("RIFX"), "holds a WAVE file"},
      {"stream", stream, "holds a Zolvan stream"},
      {"flac", read_file(path("in.flac")), "holds a FLAC file"},
      {"ogg", read_file(path("in.ogg")), "holds an Ogg file"},
      {"mp3", {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0, 0xFF, 0xFB, 0x90, 0x64}, "holds an MP3 file"},
      {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, nullptr},
      {"empty", {}, nullptr},
  };
  for (const Program& p : PROGRAMS) {
    const bool encoder = p.path == ENCODER;
    for (const Existing& e : existing) {
      for (bool force : {false, true}) {
        const std::string out = path("existing");
        write_file(out, e.bytes);
        const auto before = folder_contents();
        std::vector<std::string> argv = {p.path, input_of(p), out};
        if (force) argv.push_back("-f");
        const CommandResult r = run_command(argv);
        const std::string own = encoder ? "stream" : "wave";
        const std::string what = e.what;
        const bool replaceable =
            what == own || (!encoder && (what == "rf64" || what == "rifx")) || what == "empty";
        const std::string where = p.name + " over " + e.what + (force ? " with -f" : "");
        if (!replaceable && !force) {
          EXPECT_EQ(r.status, 1) << where;
          EXPECT_EQ(folder_contents(), before) << where;
          const std::string kind = e.kind    ? e.kind
                                   : encoder ? "is not empty and holds no Zolvan stream"
                                             : "is not empty and holds no WAVE file";
          EXPECT_EQ(r.err, p.name + ": " + out + " " + kind + "; not overwritten (use --force to overwrite it)\n")
              << where;
          EXPECT_EQ(text(r.out).find("coding..."), std::string::npos) << where;
        } else {
          EXPECT_EQ(r.status, 0) << where << "\n" << r.err;
          const Bytes written = read_file(out);
          EXPECT_EQ(text(Bytes(written.begin(), written.begin() + std::min<size_t>(4, written.size()))),
                    encoder ? std::string("ZV1\0", 4) : "RIFF")
              << where;
        }
      }
    }
    // A file that cannot be read cannot be judged: it is kept too (not for
    // root, who reads every file).
    if (geteuid() != 0) {
      const std::string out = path("unreadable");
      write_file(out, {'s', 'e', 'c', 'r', 'e', 't'});
      ASSERT_EQ(chmod(out.c_str(), 0200), 0);
      const CommandResult r = run_command({p.path, input_of(p), out});
      EXPECT_EQ(r.status, 1) << p.name;
      EXPECT_EQ(r.err, p.name + ": cannot read " + out +
                           " to see what it holds: Permission denied; not overwritten (use --force to overwrite it)\n");
      ASSERT_EQ(chmod(out.c_str(), 0600), 0);
      EXPECT_EQ(read_file(out), Bytes({'s', 'e', 'c', 'r', 'e', 't'})) << p.name;
      std::remove(out.c_str());
    }
  }
}

// zolvan *.wav in a folder of WAVE files names the second one as the
// output: it is kept.
TEST_F(CommandLine, WildcardOverSeveralWaveFilesKeepsThem) {
  const Bytes wave = read_file(path("in.wav"));
  for (const char* name : {"a.wav", "b.wav", "c.wav"}) write_file(path(name), wave);
  const CommandResult r = run_shell("cd '" + dir_ + "' && '" + ENCODER + "' a.wav b.wav c.wav");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(path("b.wav")), wave);
  EXPECT_EQ(read_file(path("c.wav")), wave);
  EXPECT_NE(r.err.find("b.wav holds a WAVE file"), std::string::npos) << r.err;
}

// Every failure that prints its fixed line on standard output also says on
// standard error what failed and why (standard output is checked by the
// programs' own tests).
TEST_F(CommandLine, ReasonsOnStandardError) {
  write_file(path("garbage"), Bytes(100, 'x'));
  write_file(path("nine.wav"), wave_image(9, 44100, 16, Bytes(9 * 2 * 10)));
  write_file(path("extensible.wav"), extensible_image(2, 44100, 16, Bytes(40)));
  write_file(path("unknown.wav"), riff_image({{"fmt ", fmt_body(1, 2, 44100, 16)}}, 0xFFFFFFFF));
  {
    Bytes unknown = read_file(path("unknown.wav"));
    put_id(&unknown, "data");
    put_le32(&unknown, 0xFFFFFFFF);
    unknown.resize(unknown.size() + 400);
    write_file(path("unknown.wav"), unknown);
  }
  write_file(path("three.zlv"), {'Z', 'V', '1'});
  write_file(path("magic.zlv"), {'Z', 'V', '2', 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
  write_file(path("version.zlv"), {'Z', 'V', '1', 1, 2, 0, 0, 0, 0, 0, 0, 0, 0});
  write_file(path("nine.zlv"), {'Z', 'V', '1', 0, 9, 0, 0, 0, 0, 0, 0, 0, 0});
  const std::string missing = path("missing");
  const std::string no_dir = path("no/such/dir/out");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<Case> cases = {
      {{ENCODER}, "zolvan: no input file named; see 'zolvan --help'\n"},
      {{ENCODER, missing}, "zolvan: " + missing + ": cannot open: No such file or directory\n"},
      {{ENCODER, path("garbage")}, "zolvan: " + path("garbage") + ": not a RIFF file\n"},
      {{ENCODER, path("nine.wav")}, "zolvan: " + path("nine.wav") + ": 9 channels: 1 to 8\n"},
      {{ENCODER, path("extensible.wav")},
       "zolvan: " + path("extensible.wav") +
           ": format tag 0xFFFE (WAVE_FORMAT_EXTENSIBLE) is not plain PCM or float; use --extensible to accept it, "
           "or convert it with: sox " + path("extensible.wav") + " -t wavpcm plain.wav\n"},
      {{ENCODER, path("unknown.wav")},
       "zolvan: " + path("unknown.wav") +
           ": \"data\" chunk size written as unknown (0xFFFFFFFF), as streaming writers do; read it as standard "
           "input to take it to its end: zolvan - " + path("unknown.wav") + ".zlv < " + path("unknown.wav") + "\n"},
      {{ENCODER, "-", path("x.zlv")}, "zolvan: standard input: the input is empty\n"},
      {{ENCODER, path("in.wav"), no_dir}, "zolvan: cannot create " + no_dir + ": No such file or directory\n"},
      {{ENCODER, path("in.wav"), path("in.wav")},
       "zolvan: writing " + path("in.wav") + " would destroy the input before it is read\n"},
      {{DECODER}, "zolvandec: no input file named; see 'zolvandec --help'\n"},
      {{DECODER, missing}, "zolvandec: cannot open " + missing + ": No such file or directory\n"},
      {{DECODER, path("three.zlv")}, "zolvandec: " + path("three.zlv") + " is no Zolvan stream: it holds only 3 bytes\n"},
      {{DECODER, path("magic.zlv")},
       "zolvandec: " + path("magic.zlv") + " is no Zolvan stream: it does not begin with ZV1\n"},
      {{DECODER, path("version.zlv")},
       "zolvandec: " + path("version.zlv") + " has stream version 1; this program decodes version 0\n"},
      {{DECODER, path("nine.zlv")}, "zolvandec: " + path("nine.zlv") + " declares 9 channels; 1 to 8 can be decoded\n"},
      {{DECODER, path("in.zlv"), no_dir}, "zolvandec: cannot create " + no_dir + ": No such file or directory\n"},
  };
  if (file_exists("/dev/full")) {
    cases.push_back({{ENCODER, path("in.wav"), "/dev/full"},
                     "zolvan: writing /dev/full failed: No space left on device\n"});
  }
  for (const Case& c : cases) {
    const CommandResult r = run_command(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
}

// The stream on standard output ("-" or a name of the same file) is the
// file's stream byte for byte, with the console text on standard error.
TEST_F(CommandLine, EncoderToStandardOutput) {
  const CommandResult file_run = run_command({ENCODER, path("in.wav"), path("file.zlv")});
  ASSERT_EQ(file_run.status, 0);
  for (const char* out : {"-", "/dev/stdout"}) {
    const CommandResult r = run_command({ENCODER, path("in.wav"), out});
    EXPECT_EQ(r.status, 0) << out;
    EXPECT_EQ(r.out, read_file(path("file.zlv"))) << out;
    EXPECT_EQ(r.err, text(file_run.out)) << out;
  }
}

// The stream read from standard input decodes as from its file.
TEST_F(CommandLine, DecoderFromStandardInput) {
  const CommandResult file_run = run_command({DECODER, path("in.zlv"), path("file.wav")});
  ASSERT_EQ(file_run.status, 0);
  const CommandResult r = run_command({DECODER, "-", path("piped.wav")}, path("in.zlv"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path("piped.wav")), read_file(path("file.wav")));
  EXPECT_EQ(text(r.out), text(file_run.out));
}

// On a terminal the decoder ends its line of dots; elsewhere its standard
// output is as it always was.
TEST_F(CommandLine, DecoderEndsDotsOnTerminal) {
  std::vector<int16_t> samples(45 * 1024, 100);
  write_file(path("long.wav"), wave16_image(1, 44100, samples));
  ASSERT_EQ(run_command({ENCODER, "-q", path("long.wav"), path("long.zlv")}).status, 0);
  const CommandResult piped = run_command({DECODER, path("long.zlv"), path("a.wav")});
  ASSERT_EQ(piped.status, 0);
  ASSERT_EQ(text(piped.out).back(), '.');
  const CommandResult terminal = run_on_terminal({DECODER, path("long.zlv"), path("b.wav")});
  EXPECT_EQ(terminal.status, 0);
  EXPECT_EQ(text(terminal.out), text(piped.out) + "\n");
}

}  // namespace
