// Inputs per second of a fuzz target on given inputs, in one process: each
// file is run once to warm up, then again and again for the given time.
// Linked with the target and libFuzzer's hooks in place of its main, so the
// figure holds the same instrumentation as a fuzzing run, without the file
// reading and copying that `-runs=N file` adds to every run.
//
// Usage: rate_<name> <seconds per input> <file>...
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <seconds per input> <file>...\n", argv[0]);
    return 2;
  }
  const double seconds = std::strtod(argv[1], nullptr);
  using Clock = std::chrono::steady_clock;
  double total_us = 0.0;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(input.data(), input.size());
    long runs = 0;
    const auto start = Clock::now();
    double elapsed = 0.0;
    do {
      for (int k = 0; k < 10; ++k) LLVMFuzzerTestOneInput(input.data(), input.size());
      runs += 10;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    const double us = elapsed * 1e6 / static_cast<double>(runs);
    total_us += us;
    std::string name = argv[i];
    name = name.substr(name.find_last_of('/') + 1);
    std::printf("  %-24s %9.1f us/input %9.0f inputs/s  (%zu bytes)\n", name.c_str(), us, 1e6 / us, input.size());
  }
  const double mean = total_us / (argc - 2);
  std::printf("  %-24s %9.1f us/input %9.0f inputs/s\n", "mean", mean, 1e6 / mean);
  return 0;
}
