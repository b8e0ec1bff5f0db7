#include "os_errors.hpp"

#include <winsock2.h>

namespace tw::test {

const int kAddressInUse = WSAEADDRINUSE;

}  // namespace tw::test
