#include "app/advertise.hpp"

#include <chrono>
#include <cstdlib>

#include "net/address.hpp"
#include "net/mdns/responder.hpp"

#include "util/console.hpp"
#include "util/environment.hpp"
#include "util/file_io.hpp"
#include "util/utf8.hpp"

namespace tw {
namespace {

void print_failure(std::FILE* out, std::string_view why) {
  const std::size_t at = kAdvertisingFailedLine.find("{}");
  std::string line(kAdvertisingFailedLine.substr(0, at));
  line += why;
  line += kAdvertisingFailedLine.substr(at + 2);
  write_line(out, line);
}

net::mdns::Service to_service(const ServiceAdvertisement& ad) {
  net::mdns::Service s;
  s.instance = ad.instance_name;
  s.service_type = ad.service_type;
  s.full_name = ad.full_name;
  s.host_label = ad.host_label;
  s.port = ad.port;
  s.priority = ad.priority;
  s.weight = ad.weight;
  s.address = ad.address;
  s.host_ttl = ad.host_ttl;
  s.other_ttl = ad.other_ttl;
  return s;
}

constexpr std::string_view kNotDelivered = "the responder has stopped";

std::string trimmed_or_fallback(std::string_view text) {
  const std::string_view name = trim_white_space(text);
  return std::string(name.empty() ? kFallbackComputerName : name);
}

}  // namespace

std::string computer_name() {
  const std::optional<std::string> value = environment_text("COMPUTERNAME");
  return computer_name(value ? std::optional<std::string_view>(*value) : std::nullopt, hostname_file());
}

std::string computer_name(std::optional<std::string_view> computername,
                          const std::filesystem::path& hostname_file) {
  if (computername && is_valid_utf8(*computername)) return trimmed_or_fallback(*computername);
  const Result<std::string> file = read_whole_file(hostname_file);
  if (!file || !is_valid_utf8(file.value())) return std::string(kFallbackComputerName);
  return trimmed_or_fallback(file.value());
}

std::string service_full_name(std::string_view computer_name) {
  std::string full;
  for (char c : computer_name) {
    if (c == '.' || c == '\\') full += '\\';
    full += c;
  }
  full += '.';
  full += ServiceAdvertisement::kServiceType;
  return full;
}

std::string service_host_label(std::string_view computer_name) {
  std::string label;
  while (!computer_name.empty()) {
    const auto cp = first_code_point(computer_name);
    // A byte that starts no well-formed sequence counts as one character.
    const std::size_t length = cp ? cp->length : 1;
    const char c = computer_name.front();
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    label += kept ? c : '-';
    computer_name.remove_prefix(length);
  }
  return label;
}

ServiceAdvertisement make_advertisement(std::string_view computer_name, std::optional<net::IpAddress> address) {
  ServiceAdvertisement ad;
  ad.instance_name = std::string(computer_name);
  ad.full_name = service_full_name(computer_name);
  ad.host_label = service_host_label(computer_name);
  ad.host_name = ad.host_label + ".local.";
  ad.address = address;
  return ad;
}

class MdnsCommands final : public ResponderCommands {
 public:
  explicit MdnsCommands(std::unique_ptr<net::mdns::Responder> r) : responder_(std::move(r)) {}
  bool disable_all_interfaces() override { return responder_->disable_all_interfaces(); }
  bool enable_interface_with(const net::IpAddress& a) override { return responder_->enable_interface_with(a); }
  bool register_service(const ServiceAdvertisement& ad) override {
    return responder_->register_service(to_service(ad));
  }
  bool unregister_and_wait(const std::string& full_name) override {
    auto reply = std::make_shared<net::mdns::Reply>();
    if (!responder_->unregister(full_name, reply)) return false;
    reply->wait_for(std::chrono::seconds(1));
    return true;
  }
  bool shut_down() override { return responder_->shut_down(std::make_shared<net::mdns::Reply>()); }

 private:
  std::unique_ptr<net::mdns::Responder> responder_;
};

AdvertisingSystem default_advertising_system() {
  AdvertisingSystem system;
  system.create_responder = []() -> Result<std::unique_ptr<ResponderCommands>, std::string> {
    auto created = net::mdns::Responder::create();
    if (!created) return std::move(created).error();
    return std::make_unique<MdnsCommands>(std::move(created).value());
  };
  system.local_ip_address = [] { return net::local_ip_address(); };
  return system;
}

std::unique_ptr<ResponderCommands> start_advertising(std::string_view name, std::FILE* out) {
  return start_advertising_with(name, out, default_advertising_system());
}

std::unique_ptr<ResponderCommands> start_advertising_with(std::string_view name, std::FILE* out,
                                                          const AdvertisingSystem& system) {
  auto created = system.create_responder();
  if (!created) {
    print_failure(out, created.error());
    return nullptr;
  }
  auto responder = std::move(created).value();
  // Asked only once the responder runs.
  const std::optional<net::IpAddress> address = system.local_ip_address();
  if (address && (!responder->disable_all_interfaces() || !responder->enable_interface_with(*address))) {
    print_failure(out, kNotDelivered);
    return nullptr;
  }
  if (!responder->register_service(make_advertisement(name, address))) {
    print_failure(out, kNotDelivered);
    return nullptr;
  }
  return responder;
}

void stop_advertising(std::unique_ptr<ResponderCommands> responder, std::string_view name) {
  if (!responder) return;
  responder->unregister_and_wait(service_full_name(name));
  responder->shut_down();
}

}  // namespace tw
