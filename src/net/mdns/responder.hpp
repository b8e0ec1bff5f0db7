#pragma once
// The DNS-SD responder: a thread of its own with a multicast socket on port
// 5353, taking commands in the order they are given. It sleeps until a
// packet, a command or the next probe or announcement is due.
//
// The commands may be given from any one thread (the main thread); each
// returns at once, saying whether the command was taken.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/mdns/engine.hpp"
#include "net/os.hpp"
#include "util/result.hpp"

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
  static Result<std::unique_ptr<Responder>, std::string> create();
  // Gives the shut-down command unless it was given, without waiting: the
  // thread finishes the commands before it and ends by itself.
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
  // The thread's state, shared by the handle and the thread, so neither
  // waits for the other to let it go.
  class Core;
  explicit Responder(std::shared_ptr<Core> core) noexcept : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace tw::net::mdns
