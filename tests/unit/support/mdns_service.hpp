#pragma once
// The service that the responder's tests, fuzzer and benchmark advertise:
// one instance of the program's service type on host "Studio-PC", port 50505.

#include <optional>
#include <string>
#include <utility>

#include "net/mdns/engine.hpp"

namespace tw::test {

// instance: the raw instance label (its dots and backslashes are escaped in
// the full name). address: nothing for each interface's own addresses.
inline net::mdns::Service studio_service(std::string instance = "Studio PC",
                                         std::optional<net::IpAddress> address = std::nullopt) {
  net::mdns::Service s;
  s.service_type = "_tamblewick._udp.local.";
  for (const char c : instance) {
    if (c == '.' || c == '\\') s.full_name += '\\';
    s.full_name += c;
  }
  s.full_name += "." + s.service_type;
  s.instance = std::move(instance);
  s.host_label = "Studio-PC";
  s.port = 50505;
  s.address = address;
  return s;
}

}  // namespace tw::test
