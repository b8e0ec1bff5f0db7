#pragma once
// The system's error numbers that tests expect, one definition per platform
// (the POSIX errno values, or Winsock's for sockets on Windows).

namespace tw::test {

extern const int kAddressInUse;  // binding a port another socket holds

}  // namespace tw::test
