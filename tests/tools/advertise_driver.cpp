// Starts service advertising as start-up does, under the name given, and
// withdraws it when a line (or the end) comes on standard input, as shutdown
// does. For the end-to-end tests in network namespaces.
//
//   tw-advertise NAME
#include <cstdio>
#include <iostream>
#include <string>

#include "app/advertise.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tw-advertise NAME\n");
    return 2;
  }
  auto responder = tw::start_advertising(argv[1], stdout);
  std::printf("%s\n", responder ? "started" : "not started");
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  if (responder) tw::stop_advertising(std::move(responder), argv[1]);
  std::printf("stopped\n");
  return 0;
}
