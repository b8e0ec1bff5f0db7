#pragma once
// The DNS-SD responder: a thread of its own with a multicast socket on port
// 5353, taking commands in the order they are given. It sleeps until a
// packet, a command or the next probe or announcement is due.
//
// The commands may be given from any one thread (the main thread); each
// returns at once, saying whether the command was taken.

#include <condition_variable>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "net/mdns/engine.hpp"
#include "net/os.hpp"

namespace tw::net::mdns {

// Where the responder says that a command is done; any thread may wait.
class Reply {
 public:
  void complete(bool ok);
  // Waits at most timeout for the reply; what it said, or nothing when none
  // came.
  std::optional<bool> wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<bool> value_;
};

class Responder {
 public:
  // Opens port 5353 and starts the thread. Until an interface command says
  // otherwise it works on every interface that can multicast, from the first
  // registration on. The error text when the socket cannot be made.
  static std::variant<std::unique_ptr<Responder>, std::string> create();
  // Stops the thread (after the commands already given) and waits for it.
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Every command returns false when the responder has been shut down.
  bool disable_all_interfaces();
  // Works on the interface that holds address alone from then on; nothing
  // when no interface holds it.
  bool enable_interface_with(const IpAddress& address);
  bool register_service(const Service& service);
  // Withdraws the service registered as full_name (goodbyes for what was
  // announced); reply says true, or false when there was nothing to withdraw.
  bool unregister(std::string full_name, std::shared_ptr<Reply> reply);
  // Withdraws everything, stops the thread; reply completes when it has.
  bool shut_down(std::shared_ptr<Reply> reply);

 private:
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

  Responder(MulticastSocket socket, Waker waker);
  bool give(Command c);
  void run();
  // Applies one command; false after a shut-down.
  bool apply(Command& c, Millis now);
  void set_interfaces(std::vector<NetInterface> interfaces);

  class SocketSender;

  MulticastSocket socket_;
  Waker waker_;
  std::unique_ptr<SocketSender> sender_;
  std::unique_ptr<Engine> engine_;
  std::vector<NetInterface> joined_;
  bool interfaces_chosen_ = false;  // by a command, or all at the first registration
  std::mutex mutex_;
  std::deque<Command> commands_;
  bool stopped_ = false;  // no more commands taken
  std::thread thread_;
};

}  // namespace tw::net::mdns
