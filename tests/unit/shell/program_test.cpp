// The real program, run as a user runs it: command-line handling and the
// offline process mode, with the output checked by readers that share no code
// with the program (sox and a small struct-based Python reader).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_program.hpp"
#include "app/options.hpp"
#include "temp_dir.hpp"
#include "voice/dsp.hpp"

namespace tw {
namespace {

// Both paths are macros set at compile time.
const std::string kProgram = TW_PROGRAM_PATH;
const std::string kWavReader = std::string(TW_E2E_DIR) + "/wav_header.py";

// The usage text, followed by one line feed, on standard output.
const std::string kUsage = std::string(UsageText) + "\n";

// What the program must write: the chain run over blocks of 64 samples.
std::vector<float> expected_output(std::vector<float> samples, std::optional<float> gain) {
  // Settings start at their defaults; the gain is stored into volume only when one is given.
  VoiceSettings settings;
  if (gain) VoiceSettings::store(settings.volume, *gain);
  VoiceChain chain;
  LevelMeter meter;
  // The chain runs in 64-sample blocks, with a shorter last block: 1002 samples make 15 full
  // blocks and one of 42.
  for (std::size_t at = 0; at < samples.size(); at += 64)
    chain.process(samples.data() + at, std::min<std::size_t>(64, samples.size() - at), settings, meter);
  // The samples were taken by value, processed in place, and returned.
  return samples;
}

struct WavView {
  std::map<std::string, std::string> fields;
  std::vector<double> samples;
};

WavView read_wav(const std::filesystem::path& p) {
  WavView w;
  // Single quotes keep paths with spaces as one shell word. Each output line has the form
  // key=value.
  std::istringstream lines(test::shell_output("python3 '" + kWavReader + "' '" + p.string() + "'"));
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // "sample" lines repeat, so they are gathered in order; every other key is kept once.
    if (key == "sample")
      w.samples.push_back(std::strtod(value.c_str(), nullptr));
    else
      w.fields[key] = value;
  }
  return w;
}

std::string sox_info(const std::filesystem::path& p, const char* what) {
  // sox's standard error is dropped, and trailing newlines and spaces are trimmed.
  std::string s = test::shell_output(std::string("sox --i ") + what + " '" + p.string() + "' 2>/dev/null");
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The same parsing rules as the Options tests, through the real binary. Every case prints the
// usage on standard output and nothing on standard error.
TEST(ProgramCommandLine, UsageTextAndExitStatus) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"-h"}, 0},
      {{"--help"}, 0},
      {{"--headless", "--help"}, 0},
      {{"--bogus"}, 2},
      {{"-x"}, 2},
      {{"--gain=3"}, 2},
      {{"--GAIN", "3"}, 2},
      {{""}, 2},
      {{"--"}, 2},
      {{"-help"}, 2},
      {{"--HELP"}, 2},
      {{"--measure", "--bogus", "--help"}, 2},
  };
  for (const auto& c : cases) {
    const auto r = test::run_program(kProgram, c.args);
    const std::string name = c.args.back();
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.out, kUsage) << name;
    EXPECT_EQ(r.err, "") << name;
  }
}

// Every option the synopsis names is one the program takes, with the
// argument the synopsis shows, and has its own line of explanation.
TEST(ProgramCommandLine, UsageNamesEachOptionItTakes) {
  const std::string_view usage = UsageText;
  // The first line of the usage is the synopsis; each bracketed item there is one option followed
  // by the names of its arguments.
  const std::string_view synopsis = usage.substr(0, usage.find('\n'));
  ASSERT_EQ(synopsis.rfind("usage: tamble-wick ", 0), 0u);
  std::size_t options = 0;
  for (std::size_t at = synopsis.find('['); at != std::string_view::npos; at = synopsis.find('[', at + 1)) {
    // The text between this '[' and the next ']'.
    const std::string_view item = synopsis.substr(at + 1, synopsis.find(']', at) - at - 1);
    std::vector<std::string> args;
    std::istringstream words{std::string(item)};
    for (std::string w; words >> w;) args.push_back(w);
    SCOPED_TRACE(std::string(item));
    ASSERT_FALSE(args.empty());
    // Arguments the synopsis names by what they are: give each a value of that kind.
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "frames") args[i] = "256";
      if (args[i] == "ms" || args[i] == "dB") args[i] = "3";
    }
    const OptionsOutcome outcome = Options::read(args);
    EXPECT_TRUE(outcome.options.has_value()) << "exit status " << outcome.exit_status;
    // Each option's explanation line is indented by two spaces and followed by a space.
    EXPECT_NE(usage.find("\n  " + args[0] + " "), std::string_view::npos) << "no line explains " << args[0];
    ++options;
  }
  // At least one option must be found, or the loop above checked nothing.
  EXPECT_GT(options, 0u);
}

// Each test gets a fresh temporary directory with in_ and out_ paths inside it.
class ProgramOffline : public ::testing::Test {
 protected:
  void SetUp() override {
    in_ = dir_ / "in.f32";
    out_ = dir_ / "out.wav";
  }
  // tail adds raw bytes after the samples, so the file size need not be a multiple of 4.
  void write_input(const std::vector<float>& samples, std::string_view tail = {}) {
    test::write_file(in_, test::raw_bytes(samples) + std::string(tail));
  }
  test::ProgramResult run(std::vector<std::string> args) { return test::run_program(kProgram, args); }

  test::TempDir dir_;
  std::filesystem::path in_, out_;
};

TEST_F(ProgramOffline, WritesTheProcessedSamplesAsAFloatWav) {
  // Loud enough to open the gate and make the limiter work, with a few
  // values the chain must pass through unchanged in kind.
  std::vector<float> input;
  // A sine with a 0.5 spike on every 13th sample, then ±3.0 at the end.
  for (int i = 0; i < 1000; ++i)
    input.push_back(0.9f * std::sin(static_cast<float>(i) * 0.07f) + ((i % 13) == 0 ? 0.5f : 0.0f));
  input.push_back(3.0f);
  input.push_back(-3.0f);
  for (const std::optional<float> gain : {std::optional<float>(), std::optional<float>(12.0f)}) {
    write_input(input, "\x01\x02");  // two stray bytes at the end are ignored
    std::vector<std::string> args = {"--process", in_.string(), out_.string()};
    // The gain goes before --process; the default shows as volume 6 dB.
    if (gain) args.insert(args.begin(), {"--gain", "12"});
    const auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "wrote " + out_.string() + ": 1002 samples, volume " + (gain ? "12" : "6") +
                         " dB, gate -50 dB, level 0.6\n");

    const WavView w = read_wav(out_);
    EXPECT_EQ(w.fields.at("riff"), "RIFF");
    EXPECT_EQ(w.fields.at("form"), "WAVE");
    EXPECT_EQ(w.fields.at("chunks"), "fmt ,data");
    // 44 header bytes and 4 bytes per float sample: 1002 samples give a data size of 4008, a RIFF
    // size of 4044 and a file size of 4052.
    EXPECT_EQ(w.fields.at("riff_size"), std::to_string(36 + 4 * 1002));
    EXPECT_EQ(w.fields.at("file_size"), std::to_string(44 + 4 * 1002));
    EXPECT_EQ(w.fields.at("fmt_size"), "16");
    // Format 3 is IEEE float in WAV; the byte rate is 48000 × 4.
    EXPECT_EQ(w.fields.at("format"), "3");
    EXPECT_EQ(w.fields.at("channels"), "1");
    EXPECT_EQ(w.fields.at("rate"), "48000");
    EXPECT_EQ(w.fields.at("byte_rate"), "192000");
    EXPECT_EQ(w.fields.at("block_align"), "4");
    EXPECT_EQ(w.fields.at("bits"), "32");
    EXPECT_EQ(w.fields.at("data_offset"), "44");
    EXPECT_EQ(w.fields.at("data_size"), std::to_string(4 * 1002));

    const std::vector<float> want = expected_output(input, gain);
    ASSERT_EQ(w.samples.size(), want.size());
    std::size_t mismatches = 0;
    // Samples are compared exactly, and mismatches are counted so a bad run fails once, not 1002
    // times.
    for (std::size_t i = 0; i < want.size(); ++i) mismatches += w.samples[i] != static_cast<double>(want[i]);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_NE(want, input);  // the chain did change the signal

    // sox reads the file independently of the Python reader.
    EXPECT_EQ(sox_info(out_, "-r"), "48000");
    EXPECT_EQ(sox_info(out_, "-c"), "1");
    EXPECT_EQ(sox_info(out_, "-s"), "1002");
    EXPECT_EQ(sox_info(out_, "-e"), "Floating Point PCM");
  }
}

// Trailing bytes short of a whole sample are dropped: 7 bytes give 1 sample, and 3 bytes give an
// empty but valid file.
TEST_F(ProgramOffline, ShortInputs) {
  const struct {
    std::size_t bytes;
    std::size_t samples;
  } cases[] = {{0, 0}, {1, 0}, {3, 0}, {4, 1}, {7, 1}, {130 * 4, 130}};
  for (const auto& c : cases) {
    std::string bytes(c.bytes, '\0');
    for (std::size_t i = 0; i < c.bytes; ++i) bytes[i] = static_cast<char>(i % 4 == 3 ? 0x3e : 0x11);
    test::write_file(in_, bytes);
    const auto r = run({"--process", in_.string(), out_.string()});
    ASSERT_EQ(r.status, 0) << c.bytes;
    EXPECT_EQ(r.out, "wrote " + out_.string() + ": " + std::to_string(c.samples) +
                         " samples, volume 6 dB, gate -50 dB, level 0.6\n");
    const WavView w = read_wav(out_);
    EXPECT_EQ(w.fields.at("file_size"), std::to_string(44 + 4 * c.samples)) << c.bytes;
    EXPECT_EQ(w.fields.at("riff_size"), std::to_string(36 + 4 * c.samples)) << c.bytes;
    EXPECT_EQ(w.fields.at("data_size"), std::to_string(4 * c.samples)) << c.bytes;
    EXPECT_EQ(w.samples.size(), c.samples);
  }
}

// Gains are printed in the shortest plain decimal, with no exponent. An unparsable second --gain
// falls back to the default 6. NaN prints as "NaN", and -0 keeps its sign.
TEST_F(ProgramOffline, GainTextsInTheSummary) {
  write_input({0.0f});
  const struct {
    std::vector<std::string> gain_args;
    const char* shown;
  } cases[] = {
      {{"--gain", "2.5"}, "2.5"},
      {{"--gain", "3", "--gain", "x"}, "6"},
      {{"--gain", "3", "--gain", "--measure"}, "6"},
      {{"--gain", "1e40"}, "inf"},
      {{"--gain", "-1e40"}, "-inf"},
      {{"--gain", "nan"}, "NaN"},
      {{"--gain", "0.1"}, "0.1"},
      {{"--gain", "-0"}, "-0"},
      {{"--gain", "1e30"}, "1000000000000000000000000000000"},
      {{"--gain", "1e-7"}, "0.0000001"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.gain_args;
    args.insert(args.end(), {"--process", in_.string(), out_.string()});
    const auto r = run(args);
    EXPECT_EQ(r.status, 0) << c.shown;
    EXPECT_EQ(r.out, "wrote " + out_.string() + ": 1 samples, volume " + c.shown + " dB, gate -50 dB, level 0.6\n");
  }
}

TEST_F(ProgramOffline, OnlyTheLastCompleteProcessRunsAndOtherOptionsDoNothing) {
  write_input({0.5f});
  const auto other = dir_ / "other.wav";
  // The first --process names a missing input but is replaced, so it is never read and its output
  // is never made. --record writes no file in this mode.
  const auto r = run({"--process", "missing-a.f32", other.string(), "--measure", "--headless", "--record",
                      (dir_ / "rec.f32").string(), "--process", in_.string(), out_.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("wrote " + out_.string() + ": 1 samples", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(out_));
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "rec.f32"));
}

TEST_F(ProgramOffline, UsageWinsOverProcessAndTouchesNoFile) {
  write_input({0.5f});
  for (const char* last : {"--bogus", "-h"}) {
    const auto r = run({"--process", in_.string(), out_.string(), "--headless", last});
    // Usage comes first with either the unknown argument or help, and the output file is not
    // created.
    EXPECT_EQ(r.status, std::string(last) == "-h" ? 0 : 2);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_FALSE(std::filesystem::exists(out_));
  }
}

// For a missing file, a directory or a missing parent: status 1, "can't read" on standard error,
// an existing output left as is, and no new output created.
TEST_F(ProgramOffline, UnreadableInputTouchesNoOutput) {
  std::filesystem::create_directory(dir_ / "folder");
  test::write_file(out_, "keep me");
  for (const auto& input : {dir_ / "missing.f32", dir_ / "folder", dir_ / "no" / "such" / "file"}) {
    const auto r = run({"--process", input.string(), out_.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "can't read " + input.string() + "\n");
    EXPECT_EQ(test::read_file(out_), "keep me");
  }
  const auto fresh = dir_ / "fresh.wav";
  run({"--process", (dir_ / "missing.f32").string(), fresh.string()});
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

// An input whose size is not known beforehand (a pipe) is read to its end,
// growing the buffer on the way, and gives the same file as a regular one.
TEST_F(ProgramOffline, PipedInputGivesTheSameBytesAsAFile) {
  // 200000 samples make 800000 bytes, far more than a pipe holds, so the reader has to grow its
  // buffer. The regular file's run is the reference.
  std::vector<float> input(200000);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.3f * std::sin(static_cast<float>(i) * 0.01f);
  write_input(input, "\x01\x02\x03");
  ASSERT_EQ(run({"--process", in_.string(), out_.string()}).status, 0);

  const auto fifo = dir_ / "in.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes = test::read_file(in_);
  std::thread writer([&] {
    // Opening a FIFO for writing blocks until some reader opens it.
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    // Writes may be partial, so the loop goes on from where the last one stopped.
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  const auto piped = dir_ / "piped.wav";
  const auto r = run({"--process", fifo.string(), piped.string()});
  // Should the program not have read the pipe to its end, this releases the
  // writer: it drains the pipe until the writer has closed it.
  const int drain = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  char sink[65536];
  // Reads until end of file, which means the writer has closed, or until a hard error. EAGAIN
  // means the writer is still open with nothing queued, so the loop yields and tries again.
  while (drain >= 0) {
    const ssize_t n = ::read(drain, sink, sizeof sink);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n < 0) std::this_thread::yield();
  }
  // Join only after draining, so a writer blocked on a full pipe cannot hang the test.
  writer.join();
  if (drain >= 0) ::close(drain);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "wrote " + piped.string() + ": 200000 samples, volume 6 dB, gate -50 dB, level 0.6\n");
  EXPECT_TRUE(test::read_file(piped) == test::read_file(out_));
}

// The system's message is shown with its error number: missing parent 2, directory 21, parent is a
// file 20.
TEST_F(ProgramOffline, WriteFailuresShowTheSystemsText) {
  write_input({0.5f, 0.25f});
  std::filesystem::create_directory(dir_ / "a-folder");
  const struct {
    std::filesystem::path out;
    const char* err;
  } cases[] = {
      {dir_ / "missing" / "out.wav", "write failed: No such file or directory (os error 2)\n"},
      {dir_ / "a-folder", "write failed: Is a directory (os error 21)\n"},
      {in_ / "out.wav", "write failed: Not a directory (os error 20)\n"},
  };
  for (const auto& c : cases) {
    const auto r = run({"--process", in_.string(), c.out.string()});
    EXPECT_EQ(r.status, 1) << c.out;
    EXPECT_EQ(r.out, "") << c.out;
    EXPECT_EQ(r.err, c.err) << c.out;
  }
}

TEST_F(ProgramOffline, FullDiskIsAWriteFailure) {
  const auto mnt = dir_ / "mnt";
  std::filesystem::create_directory(mnt);
  // Mounting needs privileges; without them the test is skipped.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  // 48000 samples need 192000 bytes against 64 kB of room.
  write_input(std::vector<float>(48000, 0.1f));  // 192 kB of output for 64 kB of room
  const auto r = run({"--process", in_.string(), (mnt / "out.wav").string()});
  ::umount2(mnt.c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "write failed: No space left on device (os error 28)\n");
}

// Paths are printed as given, not normalised: the "./" prefix and the "../" segment stay.
TEST_F(ProgramOffline, PathsArePrintedAsGiven) {
  const auto odd_in = dir_ / "in put ü.f32";
  test::write_file(odd_in, test::raw_bytes({0.1f}));
  const std::string out_rel = "./" + std::filesystem::relative(dir_ / "o ü.wav").string();
  auto r = run({"--process", odd_in.string(), out_rel});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "wrote " + out_rel + ": 1 samples, volume 6 dB, gate -50 dB, level 0.6\n");
  r = run({"--process", "./nope/../nope.f32", out_rel});
  EXPECT_EQ(r.err, "can't read ./nope/../nope.f32\n");
}

}  // namespace
}  // namespace tw
