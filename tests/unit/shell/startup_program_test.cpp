// The real program started as a user starts it: its start-up failures, a
// headless run against a private sound server and a second copy beside it.
// Each runs in a network namespace of its own so that port 50505 is never
// shared with another test or a running copy. Needs root (unshare and ip);
// skipped where that is not allowed.
#include <gtest/gtest.h>

#include <string>

#include "run_program.hpp"
#include "temp_dir.hpp"
#include "app/fatal.hpp"

namespace tw {
namespace {

const std::string kProgram = TW_PROGRAM_PATH;
const std::string kTools = TW_TOOLS_DIR;
const std::string kRuns = TW_SHELL_TEST_DIR "/startup_runs.sh";

bool own_network_allowed() {
  return test::run_program("/usr/bin/unshare", {"-n", "/bin/true"}).status == 0;
}

// What the program wrote in one run.
struct Outcome {
  std::string status;  // exit status as text; empty when it did not end
  std::string out;
  std::string err;
};

// Runs one case of startup_runs.sh in a new network namespace; the files it
// leaves are read back from dir.
void run_case(const std::string& name, const test::TempDir& dir) {
  const auto r = test::run_program("/usr/bin/unshare", {"-n", kRuns, name, dir.path().string(), kProgram, kTools});
  EXPECT_EQ(r.status, 0) << name << ": " << r.out << r.err;
}

Outcome outcome(const test::TempDir& dir, const std::string& suffix = "") {
  auto text = [&](const std::string& name) { return test::read_file(dir / (name + suffix)); };
  std::string status = text("status");
  while (!status.empty() && status.back() == '\n') status.pop_back();
  return {status, text("out"), text("err")};
}

TEST(ProgramStartUp, PortTakenEndsThroughTheFatalPathBeforeTheRecordFile) {
  if (!own_network_allowed()) GTEST_SKIP() << "cannot make a network namespace here (unshare -n refused)";
  test::TempDir dir;
  run_case("port_taken", dir);
  const Outcome o = outcome(dir);
  EXPECT_EQ(o.status, "1");
  EXPECT_EQ(o.err, "Can't listen on UDP port 50505: Address already in use (os error 98). Is Tamblewick already running?\n");
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "rec.f32"));
}

TEST(ProgramStartUp, NoAudioOutputEndsThroughTheFatalPath) {
  if (!own_network_allowed()) GTEST_SKIP() << "cannot make a network namespace here (unshare -n refused)";
  test::TempDir dir;
  run_case("no_sound_server", dir);
  const Outcome o = outcome(dir);
  EXPECT_EQ(o.status, "1");
  EXPECT_EQ(o.err, "Audio output failed: no audio output device\n");
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(std::filesystem::exists(dir / "rec.f32")) << "the socket and the record file came first";
}

TEST(ProgramStartUp, HeadlessMeasureRunAndASecondCopyBesideIt) {
  if (!own_network_allowed()) GTEST_SKIP() << "cannot make a network namespace here (unshare -n refused)";
  if (test::run_program("/bin/sh", {"-c", "command -v pulseaudio && command -v pactl"}).status != 0)
    GTEST_SKIP() << "needs pulseaudio and pactl";
  test::TempDir dir;
  run_case("headless_measure", dir);

  const Outcome first = outcome(dir);
  EXPECT_EQ(first.err, "");
  const std::string start_lines =
      "output: Null Output @ 48000 Hz, 2 ch, buffer 128 frames\n"
      "listening on udp :50505 as \"STUDIO-PC\"  [measure mode: clicks every 1 s]\n";
  EXPECT_EQ(first.out.substr(0, start_lines.size()), start_lines) << first.out;
  EXPECT_NE(first.out.find("\nphone 9f3a2c \xE2\x86\x92 slot 0 from 127.0.0.1: "), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("\n[0] pkts/s "), std::string::npos) << first.out;
  EXPECT_FALSE(std::filesystem::exists(dir / "appdata" / "Tamblewick")) << "a headless run saves nothing";

  const Outcome second = outcome(dir, "2");
  EXPECT_EQ(second.status, "1");
  EXPECT_EQ(second.err,
            "Can't listen on UDP port 50505: Address already in use (os error 98). Is Tamblewick already running?\n");
  EXPECT_EQ(second.out, "");
}

TEST(FatalError, WritesTheMessageAndEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal_error("Audio output failed: no default output device", nullptr), testing::ExitedWithCode(1),
              "^Audio output failed: no default output device\n$");
}

}  // namespace
}  // namespace tw
