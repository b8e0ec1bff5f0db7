// The parts of os.hpp that need no system call of their own; each system's
// calls are in os_posix.cpp and os_windows.cpp.
#include "net/os.hpp"

#include <utility>

#include "util/file_io.hpp"

namespace tw::net {

std::string OsError::text() const { return os_error_text(code); }

UdpSocket::~UdpSocket() { close(); }

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, kInvalid);
    family_ = o.family_;
  }
  return *this;
}

}  // namespace tw::net
