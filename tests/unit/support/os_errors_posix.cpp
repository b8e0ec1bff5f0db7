#include "os_errors.hpp"

#include <cerrno>

namespace tw::test {

const int kAddressInUse = EADDRINUSE;

}  // namespace tw::test
