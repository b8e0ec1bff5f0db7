// Start-up of the program; the subsystems live in tamblewick_core.
#include <string>
#include <vector>

#include "shell/offline.hpp"
#include "shell/options.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const tw::Options options = tw::Options::parse(args);

  // The offline mode runs alone: nothing else is built or started.
  if (options.process_paths) {
    return tw::process_file(options.process_paths->first, options.process_paths->second, options.gain);
  }
  return 0;
}
