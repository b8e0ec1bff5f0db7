/*
 * Checks that wait_for returns nothing when no reply arrives in time, and otherwise returns the
 * value completed from another thread, which later waits still see.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/mdns/responder.hpp"

namespace tw::net::mdns {
namespace {

using namespace std::chrono_literals;

TEST(MdnsReply, WaitEndsWithTheReplyOrWithoutOne) {
  Reply none;
  EXPECT_FALSE(none.wait_for(20ms));

  Reply given;
  std::thread t([&] { given.complete(false); });
  EXPECT_EQ(given.wait_for(10s), false);
  t.join();
  EXPECT_EQ(given.wait_for(0ms), false) << "a reply stays";
}

}  // namespace
}  // namespace tw::net::mdns
