#include "util/store_gate.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace trovand::util {
namespace {

TEST(StoreGate, AStopWaitsForStoresUnderWayAndRefusesNewOnes) {
  auto gate = StoreGate::create();
  auto pass = gate->enter();
  ASSERT_TRUE(pass.has_value());
  gate->close();
  EXPECT_FALSE(gate->enter().has_value());
  EXPECT_EQ(gate->in_progress(), 1u);

  std::atomic<bool> store_done{false};
  auto stop = std::async(std::launch::async, [&] {
    const auto waited_for = gate->wait_until_idle();
    // The store's end happens before the stop goes on.
    EXPECT_TRUE(store_done.load());
    return waited_for;
  });
  // The stop keeps waiting while the store is under way (however soon it began).
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  store_done = true;
  pass.reset();
  EXPECT_LE(stop.get(), 1u);
  EXPECT_EQ(gate->wait_until_idle(), 0u);  // nothing left to wait for
}

TEST(StoreGate, ACancelledCallStopsItsStoreUnlessTheDaemonIsStopping) {
  struct Case {
    const char* label;
    bool stopping;
    bool store_stopped;
  };
  for (const auto& c : {Case{"cancelled by its client", false, true}, Case{"cancelled by the stop", true, false}}) {
    SCOPED_TRACE(c.label);
    auto gate = StoreGate::create();
    std::optional<LifetimeDef> call(std::in_place);
    const auto store = gate->follow_unless_closed(call->handle());
    if (c.stopping) gate->close();
    call.reset();  // the call's end
    EXPECT_EQ(store->handle().is_terminated(), c.store_stopped);
  }
}

}  // namespace
}  // namespace trovand::util
