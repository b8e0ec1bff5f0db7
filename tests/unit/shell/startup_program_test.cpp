// The real program's start-up failures, each run in a network namespace of
// its own so that its port 50505 never meets another test's or a running
// copy's. Needs root (unshare and ip); skipped where that is not allowed.
#include <gtest/gtest.h>

#include <string>

#include "run_program.hpp"
#include "temp_dir.hpp"
#include "shell/fatal.hpp"

namespace tw {
namespace {

const std::string kProgram = TW_PROGRAM_PATH;
const std::string kNetDriver = TW_NET_DRIVER_PATH;

bool own_network_allowed() {
  return test::run_program("/usr/bin/unshare", {"-n", "/bin/true"}).status == 0;
}

// What one run of the program came to.
struct Outcome {
  std::string status;  // exit status as text, "" when it did not end
  std::string out;
  std::string err;
};

// Runs script with sh in a new network namespace with loopback up; the
// script leaves the program's status, standard output and standard error in
// the files status, out and err of its working folder.
Outcome run_in_own_network(const test::TempDir& dir, const std::string& script) {
  const auto r = test::run_program(
      "/usr/bin/unshare",
      {"-n", "/bin/sh", "-c", "ip link set lo up && cd \"$1\" || exit 9; " + script, "sh", dir.path().string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto text = [&](const char* name) { return test::read_file(dir / name); };
  std::string status = text("status");
  while (!status.empty() && status.back() == '\n') status.pop_back();
  return {status, text("out"), text("err")};
}

// Runs what follows with no sound server it could reach, for at most a
// minute (the program would park for ever if start-up went through).
const std::string kNoSoundServer =
    "mkdir -p home run && printf 'autospawn = no\\n' >client.conf && "
    "timeout 60 env -u DISPLAY HOME=\"$PWD/home\" XDG_RUNTIME_DIR=\"$PWD/run\" PULSE_SERVER=\"unix:$PWD/run/none\" "
    "PULSE_CLIENTCONFIG=\"$PWD/client.conf\" JACK_NO_START_SERVER=1 ";

TEST(ProgramStartUp, SecondCopyCannotListenAndEndsThroughTheFatalPath) {
  if (!own_network_allowed()) GTEST_SKIP() << "cannot make a network namespace here (unshare -n refused)";
  test::TempDir dir;
  // The network half of a running copy holds port 50505 as the program does.
  const std::string script =
      "'" + kNetDriver + "' --port 50505 >driver.out 2>&1 & driver=$!; trap 'kill $driver; wait $driver' EXIT; "
      "i=0; until grep -q ready driver.out; do "
      "  i=$((i+1)); [ $i -lt 3000 ] && kill -0 $driver 2>/dev/null || exit 3; sleep 0.01; "
      "done; " +
      kNoSoundServer + "'" + kProgram + "' --headless --record rec.f32 >out 2>err; echo $? >status";
  const Outcome o = run_in_own_network(dir, script);
  EXPECT_EQ(o.status, "1");
  EXPECT_EQ(o.err, "Can't listen on UDP port 50505: Address already in use (os error 98). Is Tamblewick already running?\n");
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "rec.f32")) << "the record file is opened only after the socket";
}

TEST(ProgramStartUp, NoAudioOutputEndsThroughTheFatalPath) {
  if (!own_network_allowed()) GTEST_SKIP() << "cannot make a network namespace here (unshare -n refused)";
  test::TempDir dir;
  const Outcome o = run_in_own_network(
      dir, kNoSoundServer + "'" + kProgram + "' --headless --record rec.f32 >out 2>err; echo $? >status");
  EXPECT_EQ(o.status, "1");
  const std::string prefix = "Audio output failed: ";
  EXPECT_EQ(o.err.rfind(prefix, 0), 0u) << o.err;
  EXPECT_GT(o.err.size(), prefix.size() + 1) << "the error text follows";
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(std::filesystem::exists(dir / "rec.f32")) << "the socket and the record file came first";
}

TEST(FatalError, WritesTheMessageAndEndsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fatal_error("Audio output failed: no default output device"), testing::ExitedWithCode(1),
              "^Audio output failed: no default output device\n$");
}

}  // namespace
}  // namespace tw
