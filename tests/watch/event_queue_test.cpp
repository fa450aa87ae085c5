/*
 * Tests the watch event queue. offer returns a Delivery that says whether an event was queued,
 * merged into a waiting event of the same path, refused as closed, or caused a fall-behind that
 * replaces everything waiting with one dirty event of the queue's own path. The receiver takes
 * events with try_next or awaits them with next, and next yields nullopt once every sender is gone
 * and nothing waits. drain takes whatever waits without awaiting.
 */
#include "watch/event_queue.hpp"

#include <gtest/gtest.h>

#include "util/async_test_support.hpp"
#include "watch_test_support.hpp"

namespace trovand::watch {
namespace {

using trovand::testing::IoThreads;
using trovand::testing::sleep_for;
using namespace std::chrono_literals;

// try_next never waits, so the loop stops at the first moment nothing is queued.
std::vector<WatchEvent> drain(EventReceiver& receiver) {
  std::vector<WatchEvent> events;
  while (auto event = receiver.try_next()) events.push_back(std::move(*event));
  return events;
}

TEST(EventQueue, RepeatedEventsOfOnePathWaitAsOneWithTheLastState) {
  auto [sender, receiver] = make_event_queue("/w", 8);
  EXPECT_EQ(sender.offer(WatchEvent::dirty("/w/a")), Delivery::queued);
  EXPECT_EQ(sender.offer(WatchEvent::dirty("/w/b")), Delivery::queued);
  // /w/a still waits, so the deleted state replaces it in place, ahead of /w/b, as the drain
  // shows.
  EXPECT_EQ(sender.offer(WatchEvent::deleted("/w/a")), Delivery::merged);
  EXPECT_EQ(sender.offer(WatchEvent::dirty("/w/b")), Delivery::merged);
  EXPECT_EQ(drain(receiver), (std::vector{WatchEvent::deleted("/w/a"), WatchEvent::dirty("/w/b")}));
  // Taken events no longer absorb new ones.
  EXPECT_EQ(sender.offer(WatchEvent::dirty("/w/a")), Delivery::queued);
  EXPECT_EQ(drain(receiver), (std::vector{WatchEvent::dirty("/w/a")}));
}

TEST(EventQueue, FallingBehindReplacesWhatWaitsWithOneDirtyOfTheOwnPath) {
  auto [sender, receiver] = make_event_queue("/w", 3);
  for (const char* name : {"/w/1", "/w/2", "/w/3"}) EXPECT_EQ(sender.offer(WatchEvent::dirty(name)), Delivery::queued);
  // A fourth distinct path overflows capacity 3, and the three waiting events become one dirty of
  // /w.
  EXPECT_EQ(sender.offer(WatchEvent::dirty("/w/4")), Delivery::fell_behind);
  // What comes later still counts once the subscriber is back.
  EXPECT_EQ(sender.offer(WatchEvent::deleted("/w/5")), Delivery::queued);
  // The own path changes, so the next overflow reports /v instead of /w.
  sender.set_own_path("/v");
  EXPECT_EQ(sender.offer(WatchEvent::dirty("/w/6")), Delivery::queued);
  // The queue already holds the dirty /w, /w/5 and /w/6, which makes 3 items, so /w/7 overflows
  // and leaves only the dirty /v.
  EXPECT_EQ(sender.offer(WatchEvent::dirty("/w/7")), Delivery::fell_behind);
  EXPECT_EQ(drain(receiver), (std::vector{WatchEvent::dirty("/v")}));
}

TEST(EventQueue, EndsOnceEverySenderIsGoneAndWhatWaitedIsTaken) {
  IoThreads io;
  auto [sender, receiver] = make_event_queue("/w", 8);
  io.run([](EventSender sender, EventReceiver receiver) -> util::Awaitable<void> {
    // A sender made from the receiver keeps the queue open after the original is reset.
    auto extra = receiver.make_sender();
    sender.offer(WatchEvent::dirty("/w/a"));
    sender.reset();
    EXPECT_EQ(co_await receiver.next(), WatchEvent::dirty("/w/a"));
    extra.offer(WatchEvent::dirty("/w/b"));
    extra.reset();
    EXPECT_EQ(co_await receiver.next(), WatchEvent::dirty("/w/b"));
    // Both senders are gone and nothing waits, so next reports the end.
    EXPECT_EQ(co_await receiver.next(), std::nullopt);
  }(std::move(sender), std::move(receiver)));
}

TEST(EventQueue, WaitingReceiverIsWokenAndAGoneReceiverRefusesEvents) {
  IoThreads io;
  auto [sender, receiver] = make_event_queue("/w", 8);
  // The thread offers after 20ms, by which time next() below is already waiting and must be woken.
  std::thread offering([sender = sender]() mutable {
    std::this_thread::sleep_for(20ms);
    sender.offer(WatchEvent::deleted("/w/a"));
  });
  EXPECT_EQ(io.run(receiver.next()), WatchEvent::deleted("/w/a"));
  offering.join();
  receiver.close();
  // After close, offer reports closed rather than queuing.
  EXPECT_EQ(sender.offer(WatchEvent::dirty("/w/a")), Delivery::closed);
}

// A subscriber's wait races the end of its client's stream; the losing wait
// must not swallow the next event.
TEST(EventQueue, CancelledWaitLosesNoEvent) {
  IoThreads io;
  auto [sender, receiver] = make_event_queue("/w", 8);
  io.run([](EventSender& sender, EventReceiver& receiver) -> util::Awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    // next() races a 10ms sleep; index 1 means the sleep won and the wait was cancelled.
    auto outcome = co_await (receiver.next() || sleep_for(10ms));
    EXPECT_EQ(outcome.index(), 1u);
    sender.offer(WatchEvent::dirty("/w/a"));
    // The event offered after the cancelled wait still reaches the next call to next().
    EXPECT_EQ(co_await receiver.next(), WatchEvent::dirty("/w/a"));
  }(sender, receiver));
}

}  // namespace
}  // namespace trovand::watch
