#include "net/mdns/responder.hpp"

#include <algorithm>
#include <deque>
#include <random>
#include <thread>

namespace tw::net::mdns {
namespace {

const IpAddress kGroup = IpAddress::v4(224, 0, 0, 251);

Millis now_ms() {
  return static_cast<Millis>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The interfaces that can carry multicast DNS, with their IPv4 and IPv6
// addresses.
std::vector<NetInterface> usable(std::vector<NetInterface> all) {
  std::erase_if(all, [](const NetInterface& i) {
    return i.loopback || !i.multicast ||
           std::ranges::none_of(i.addresses, [](const auto& a) { return a.address.family == IpAddress::Family::v4; });
  });
  return all;
}

// Every address this machine holds, on any interface.
std::vector<IpAddress> own_addresses(const std::vector<NetInterface>& all) {
  std::vector<IpAddress> out;
  for (const NetInterface& i : all)
    for (const auto& a : i.addresses) out.push_back(a.address);
  return out;
}

// How old the list of this machine's addresses may be when a packet is
// judged (addresses come and go, an IPv6 link-local one a moment after its
// interface).
constexpr Millis kOwnAddressesAge = 2000;

Interface engine_interface(const NetInterface& ni) {
  Interface i;
  i.index = ni.index;
  for (const auto& a : ni.addresses) i.nets.push_back({a.address, a.prefix});
  return i;
}

}  // namespace

void Reply::complete(bool ok) {
  {
    std::lock_guard lock(mutex_);
    value_ = ok;
  }
  cv_.notify_all();
}

std::optional<bool> Reply::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return value_.has_value(); });
  return value_;
}

namespace {

class SocketSender final : public Sender {
 public:
  explicit SocketSender(MulticastSocket& s) : socket_(s) {}
  void send(std::uint32_t interface, const std::optional<Endpoint>& to, std::span<const std::byte> packet) override {
    Endpoint group;
    group.address = kGroup;
    group.port = kPort;
    socket_.send_to(packet, to ? *to : group, interface);
  }

 private:
  MulticastSocket& socket_;
};

}  // namespace

class Responder::Core {
 public:
  Core(MulticastSocket socket, Waker waker)
      : socket_(std::move(socket)), waker_(std::move(waker)), sender_(socket_), engine_(sender_) {}

  struct DisableAll {};
  struct Enable {
    IpAddress address;
  };
  struct Register {
    Service service;
  };
  struct Unregister {
    std::string full_name;
    std::shared_ptr<Reply> reply;
  };
  struct ShutDown {
    std::shared_ptr<Reply> reply;
  };
  using Command = std::variant<DisableAll, Enable, Register, Unregister, ShutDown>;

  // Any thread: queues the command and wakes the responder thread.
  bool give(Command c);
  // The responder thread's loop, until a shut-down.
  void run();

 private:
  bool apply(Command& c, Millis now);
  void set_interfaces(std::vector<NetInterface> interfaces);

  MulticastSocket socket_;
  Waker waker_;
  SocketSender sender_;
  Engine engine_;
  std::vector<NetInterface> joined_;
  std::optional<Millis> own_addresses_at_;
  bool interfaces_chosen_ = false;  // by a command, or all at the first registration
  std::mutex mutex_;
  std::deque<Command> commands_;
  bool stopped_ = false;  // no more commands taken
};

Result<std::unique_ptr<Responder>, std::string> Responder::create() {
  auto socket = MulticastSocket::open_v4(kPort);
  if (!socket) return "can't open UDP port 5353: " + socket.error().text();
  auto waker = Waker::create();
  if (!waker) return waker.error().text();
  auto core = std::make_shared<Core>(std::move(socket).value(), std::move(waker).value());
  std::thread([core] { core->run(); }).detach();
  return std::unique_ptr<Responder>(new Responder(std::move(core)));
}

Responder::~Responder() { core_->give(Core::ShutDown{nullptr}); }

bool Responder::Core::give(Command c) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    if (std::holds_alternative<ShutDown>(c)) stopped_ = true;
    commands_.push_back(std::move(c));
  }
  waker_.wake();
  return true;
}

bool Responder::disable_all_interfaces() { return core_->give(Core::DisableAll{}); }
bool Responder::enable_interface_with(const IpAddress& address) { return core_->give(Core::Enable{address}); }
bool Responder::register_service(const Service& service) { return core_->give(Core::Register{service}); }
bool Responder::unregister(std::string full_name, std::shared_ptr<Reply> reply) {
  return core_->give(Core::Unregister{std::move(full_name), std::move(reply)});
}
bool Responder::shut_down(std::shared_ptr<Reply> reply) { return core_->give(Core::ShutDown{std::move(reply)}); }

// Responder thread: leaves the groups of interfaces no longer used, joins
// the new ones.
void Responder::Core::set_interfaces(std::vector<NetInterface> interfaces) {
  for (const NetInterface& old : joined_)
    if (std::ranges::none_of(interfaces, [&](const NetInterface& i) { return i.index == old.index; }))
      (void)socket_.leave(kGroup, old.index);  // a group left behind costs only traffic
  std::vector<Interface> engine_side;
  std::vector<NetInterface> kept;
  for (const NetInterface& i : interfaces) {
    const bool was = std::ranges::any_of(joined_, [&](const NetInterface& j) { return j.index == i.index; });
    if (!was && !socket_.join(kGroup, i.index)) continue;  // refused: not used
    engine_side.push_back(engine_interface(i));
    kept.push_back(i);
  }
  joined_ = std::move(kept);
  engine_.set_interfaces(std::move(engine_side));
}

bool Responder::Core::apply(Command& c, Millis now) {
  if (std::holds_alternative<DisableAll>(c)) {
    interfaces_chosen_ = true;
    set_interfaces({});
  } else if (auto* e = std::get_if<Enable>(&c)) {
    interfaces_chosen_ = true;
    std::vector<NetInterface> chosen = joined_;
    for (const NetInterface& i : list_interfaces())
      if (std::ranges::any_of(i.addresses, [&](const auto& a) { return a.address == e->address; }))
        chosen.push_back(i);
    set_interfaces(std::move(chosen));
  } else if (auto* r = std::get_if<Register>(&c)) {
    if (!interfaces_chosen_) {
      interfaces_chosen_ = true;
      set_interfaces(usable(list_interfaces()));
    }
    // A random wait of up to 250 ms before the first probe keeps responders
    // started together apart.
    static thread_local std::minstd_rand random(std::random_device{}());
    engine_.add(r->service, now, random() % 251);
  } else if (auto* u = std::get_if<Unregister>(&c)) {
    const bool found = engine_.remove(u->full_name);
    if (u->reply) u->reply->complete(found);
  } else if (auto* s = std::get_if<ShutDown>(&c)) {
    engine_.remove_all();
    if (s->reply) s->reply->complete(true);
    return false;
  }
  return true;
}

void Responder::Core::run() {
  std::array<std::byte, kMaxMessage> buffer{};
  std::optional<Millis> next;
  while (true) {
    std::deque<Command> todo;
    {
      std::lock_guard lock(mutex_);
      todo.swap(commands_);
    }
    for (Command& c : todo)
      if (!apply(c, now_ms())) return;
    next = engine_.run(now_ms());
    int timeout = -1;
    if (next) {
      const Millis now = now_ms();
      timeout = *next > now ? static_cast<int>(std::min<Millis>(*next - now, 60000)) : 0;
    }
    if (socket_.wait(waker_, timeout) != MulticastSocket::Wait::readable) continue;
    const auto got = socket_.receive(buffer);
    if (!got || got->truncated) continue;
    const Millis now = now_ms();
    if (!own_addresses_at_ || now >= *own_addresses_at_ + kOwnAddressesAge) {
      engine_.set_own_addresses(own_addresses(list_interfaces()));
      own_addresses_at_ = now;
    }
    engine_.receive(std::span(buffer).first(got->length), got->from, got->interface, now_ms());
  }
}

}  // namespace tw::net::mdns
