#pragma once
// Service advertising: the computer's name, and the DNS-SD registration that
// lets phones find this computer without typing an address.
//
// Main thread only.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/os.hpp"
#include "net/packet.hpp"
#include "util/result.hpp"

namespace tw {

// Printed on standard output, with the reason in place of {}, whenever
// advertising cannot be started; the run goes on without it.
inline constexpr std::string_view kAdvertisingFailedLine =
    "Bonjour advertising failed ({}); phones can still connect by IP";

// Used when the computer has no usable name.
inline constexpr std::string_view kFallbackComputerName = "Tamblewick";

// The computer's name as phones and the user see it: COMPUTERNAME when it is
// set and valid UTF-8, else the whole host-name file; either trimmed of
// Unicode white space at both ends. Never empty: "Tamblewick" when the chosen
// text is empty or blank, or when the file cannot be read or is not UTF-8.
std::string computer_name();

// The same with the pieces given: computername is the variable's value
// (nothing when unset), hostname_file the file to fall back on.
std::string computer_name(std::optional<std::string_view> computername,
                          const std::filesystem::path& hostname_file);

// The service record registered with the responder, and how each value
// reaches the phones.
struct ServiceAdvertisement {
  static constexpr std::string_view kServiceType = "_tamblewick._udp.local.";
  static constexpr std::uint16_t kPort = net::kVoicePort;
  static constexpr std::uint32_t kHostTtl = 120;    // seconds: SRV and address records
  static constexpr std::uint32_t kOtherTtl = 4500;  // seconds: PTR and TXT records

  std::string service_type{kServiceType};
  std::string instance_name;  // the computer name, unchanged
  // instance_name with "." and "\" escaped by a backslash, ".", service_type.
  std::string full_name;
  // The computer name with every code point other than A-Z, a-z and 0-9
  // turned into one hyphen.
  std::string host_label;
  std::string host_name;  // host_label + ".local."
  std::uint16_t port = kPort;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  // Nothing: the responder fills in the addresses of its interfaces.
  std::optional<net::IpAddress> address;
  std::uint32_t host_ttl = kHostTtl;
  std::uint32_t other_ttl = kOtherTtl;
};

// The escaped instance name followed by the service type.
std::string service_full_name(std::string_view computer_name);
std::string service_host_label(std::string_view computer_name);
// All values for computer_name; address as the local-address probe gave it.
ServiceAdvertisement make_advertisement(std::string_view computer_name, std::optional<net::IpAddress> address);

// The responder operations advertising gives, each true when the command
// was taken. The real one is the multicast DNS responder; tests give their
// own. unregister_and_wait waits at most 1 s for the unregister's reply.
// Releasing it stops the responder's thread.
class ResponderCommands {
 public:
  virtual ~ResponderCommands() = default;
  virtual bool disable_all_interfaces() = 0;
  virtual bool enable_interface_with(const net::IpAddress& address) = 0;
  virtual bool register_service(const ServiceAdvertisement& ad) = 0;
  virtual bool unregister_and_wait(const std::string& full_name) = 0;
  virtual bool shut_down() = 0;
};

// What start_advertising needs from the system.
struct AdvertisingSystem {
  // The responder, or the error text when it cannot be created.
  std::function<Result<std::unique_ptr<ResponderCommands>, std::string>()> create_responder;
  std::function<std::optional<net::IpAddress>()> local_ip_address;
};
// The multicast DNS responder and the local-address probe.
AdvertisingSystem default_advertising_system();

// Starts the responder and registers the service under name: the running
// responder, for stop_advertising. When that cannot be done, prints the
// advertising-failure line on out and returns nothing; the run goes on
// either way.
std::unique_ptr<ResponderCommands> start_advertising(std::string_view name, std::FILE* out = stdout);
std::unique_ptr<ResponderCommands> start_advertising_with(std::string_view name, std::FILE* out,
                                                          const AdvertisingSystem& system);

// Withdraws the service registered under name (waiting at most 1 s for the
// responder to confirm) and shuts the responder down.
void stop_advertising(std::unique_ptr<ResponderCommands> responder, std::string_view name);

}  // namespace tw
