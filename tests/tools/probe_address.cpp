// tw-probe-address: prints the local-address probe's result ("none" when it
// finds nothing), for running inside a network namespace.
#include <cstdio>

#include "net/address.hpp"

int main() {
  const auto address = tw::net::local_ip_address();
  std::printf("%s\n", address ? address->to_string().c_str() : "none");
  return 0;
}
