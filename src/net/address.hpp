#pragma once
// The local-address probe: the address of the interface this computer would
// use to reach the internet, found without sending anything.

#include <optional>

#include "net/os.hpp"

namespace tw::net {

// Any thread; blocks only for the socket calls. Nothing when there is no
// route to the internet, when the socket cannot be made, or when the chosen
// address is unspecified or loopback. Sends no datagram.
std::optional<IpAddress> local_ip_address();

}  // namespace tw::net
