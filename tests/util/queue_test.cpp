/*
 * Tests the bounded multi-sender queue and the one-shot channel by running coroutines on
 * IoThreads. Items enter through send or try_send up to a fixed capacity and leave through recv in
 * order. recv yields nullopt once every sender copy is gone and the queued items are taken, and a
 * closed receiver makes sends fail. Several tests spawn a second coroutine that blocks on a full
 * or empty queue, then sleep briefly so it reaches its wait before the main coroutine acts; the
 * checks after each sleep rely on that timing.
 */
#include "util/queue.hpp"

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "util/task.hpp"

namespace trovand::util {
namespace {

using testing::IoThreads;
using testing::sleep_for;
using namespace std::chrono_literals;

TEST(Queue, DeliversInOrderAndDrainsAfterTheLastSenderLeaves) {
  IoThreads io;
  // Capacity 8 holds all three items, so none of the sends below has to wait.
  auto [sender, receiver] = make_queue<int>(8);
  io.run([](QueueSender<int> sender, QueueReceiver<int> receiver) -> Awaitable<void> {
    // Copying a sender makes a second sender, and the queue stays open until both copies are
    // reset.
    auto second = sender;
    EXPECT_TRUE(co_await sender.send(1));
    EXPECT_TRUE(co_await second.send(2));
    EXPECT_TRUE(co_await sender.send(3));
    // With one of two senders reset, the queue is still open and recv keeps delivering.
    sender.reset();
    EXPECT_EQ(co_await receiver.recv(), 1);
    second.reset();  // the queue ends only after its items are taken
    EXPECT_EQ(co_await receiver.recv(), 2);
    EXPECT_EQ(co_await receiver.recv(), 3);
    // Both senders are gone and items 1, 2 and 3 are taken, so recv reports the end with nullopt.
    EXPECT_EQ(co_await receiver.recv(), std::nullopt);
  }(std::move(sender), std::move(receiver)));
}

TEST(Queue, FullQueueMakesSendWaitAndTrySendReportFull) {
  IoThreads io;
  auto [sender, receiver] = make_queue<int>(2);
  io.run([](QueueSender<int> sender, QueueReceiver<int> receiver) -> Awaitable<void> {
    int item = 1;
    EXPECT_EQ(sender.try_send(item), Offer::accepted);
    item = 2;
    EXPECT_EQ(sender.try_send(item), Offer::accepted);
    item = 3;
    // Both slots of the capacity-2 queue are taken, so try_send reports full at once instead of
    // waiting.
    EXPECT_EQ(sender.try_send(item), Offer::full);
    std::atomic<bool> sent{false};
    // The spawned coroutine owns its own sender copy and waits for room for item 3; sent shows the
    // main coroutine when that send has returned.
    auto blocked = spawn(co_await asio::this_coro::executor, [](QueueSender<int> s, std::atomic<bool>& sent) -> Awaitable<void> {
      EXPECT_TRUE(co_await s.send(3));
      sent = true;
    }(sender, sent));
    co_await sleep_for(50ms);
    // Nothing has been taken yet, so the send of 3 must still be waiting after 50ms.
    EXPECT_FALSE(sent);
    // Taking item 1 frees one slot, which lets the blocked send of 3 complete; join then waits for
    // that coroutine to end.
    EXPECT_EQ(co_await receiver.recv(), 1);
    co_await blocked.join();
    EXPECT_TRUE(sent);
    // Item 2 comes out before item 3, so the waiting item is placed behind those already queued.
    EXPECT_EQ(co_await receiver.recv(), 2);
    EXPECT_EQ(co_await receiver.recv(), 3);
  }(std::move(sender), std::move(receiver)));
}

TEST(Queue, DroppedReceiverFailsWaitingAndLaterSendsAndCompletesClosed) {
  IoThreads io;
  // Capacity 1 is filled by the first send, so the spawned send of 2 has to wait for room.
  auto [sender, receiver] = make_queue<int>(1);
  io.run([](QueueSender<int> sender, QueueReceiver<int> receiver) -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    EXPECT_TRUE(co_await sender.send(1));
    std::atomic<int> outcome{-1};
    // outcome stays -1 until the waiting send returns, then holds 1 for true or 0 for false.
    auto waiting = spawn(ex, [](QueueSender<int> s, std::atomic<int>& outcome) -> Awaitable<void> {
      outcome = (co_await s.send(2)) ? 1 : 0;
    }(sender, outcome));
    // closed() must finish once the receiver closes; otherwise the join below never returns.
    auto closed = spawn(ex, [](QueueSender<int> s) -> Awaitable<void> { co_await s.closed(); }(sender));
    co_await sleep_for(20ms);
    // Closing the receiver ends both spawned coroutines: the waiting send returns false and
    // closed() completes.
    receiver.close();
    co_await waiting.join();
    co_await closed.join();
    EXPECT_EQ(outcome, 0);
    // Once closed, send returns false without waiting and try_send reports closed.
    EXPECT_FALSE(co_await sender.send(3));
    int item = 4;
    EXPECT_EQ(sender.try_send(item), Offer::closed);
  }(std::move(sender), std::move(receiver)));
}

TEST(Queue, CancelledWaitsLoseNothingAndCancelledSendsDropTheirItem) {
  IoThreads io;
  auto [sender, receiver] = make_queue<int>(1);
  io.run([](QueueSender<int> sender, QueueReceiver<int> receiver) -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A receiver cancelled while waiting takes nothing with it.
    auto shared_receiver = std::make_shared<QueueReceiver<int>>(std::move(receiver));
    // The reader and the main coroutine share one receiver through the shared_ptr, so it is still
    // usable after the reader is cancelled.
    auto reader = spawn(ex, [](std::shared_ptr<QueueReceiver<int>> r) -> Awaitable<void> {
      co_await r->recv();
      ADD_FAILURE() << "cancelled receive returned";
    }(shared_receiver));
    co_await sleep_for(20ms);
    reader.cancel();
    co_await reader.join();
    // The cancelled recv left the receiver and the empty queue usable, so this send is accepted at
    // once.
    EXPECT_TRUE(co_await sender.send(1));
    // A sender cancelled while waiting for room drops its item.
    auto writer = spawn(ex, [](QueueSender<int> s) -> Awaitable<void> { co_await s.send(2); }(sender));
    co_await sleep_for(20ms);
    writer.cancel();
    co_await writer.join();
    // Item 1 is intact and item 2 never appears: 1 then 3 come out.
    EXPECT_EQ(co_await shared_receiver->recv(), 1);
    EXPECT_TRUE(co_await sender.send(3));
    EXPECT_EQ(co_await shared_receiver->recv(), 3);
  }(std::move(sender), std::move(receiver)));
}

TEST(Queue, AWithdrawnSendQueuesNothingAndAWaitForRoomEndsWhenAnItemIsTaken) {
  IoThreads io;
  auto [sender, receiver] = make_queue<int>(1);
  io.run([](QueueSender<int> sender, QueueReceiver<int> receiver) -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    EXPECT_EQ(co_await sender.send_unless_withdrawn(1), Sent::accepted);
    std::atomic<int> outcome{-1};
    auto waiting = spawn(ex, [](QueueSender<int> s, std::atomic<int>& outcome) -> Awaitable<void> {
      outcome = static_cast<int>(co_await s.send_unless_withdrawn(2));
    }(sender, outcome));
    co_await sleep_for(20ms);
    // Withdrawal ends the send of 2 that is waiting for room with Sent::withdrawn and leaves 2 out
    // of the queue, as the later recvs of 1 and then 3 show.
    sender.withdraw_waiting_sends();
    co_await waiting.join();
    EXPECT_EQ(outcome, static_cast<int>(Sent::withdrawn));

    std::atomic<bool> room{false};
    auto room_waiter = spawn(ex, [](QueueSender<int> s, std::atomic<bool>& room) -> Awaitable<void> {
      // room() waits for free space without sending anything and yields true once the receiver
      // takes an item.
      EXPECT_TRUE(co_await s.room());
      room = true;
    }(sender, room));
    co_await sleep_for(20ms);
    EXPECT_FALSE(room) << "room while the queue is full";
    EXPECT_EQ(co_await receiver.recv(), 1);
    co_await room_waiter.join();
    EXPECT_TRUE(room);
    // Nothing waits: a withdrawal leaves the queued item alone.
    EXPECT_EQ(co_await sender.send_unless_withdrawn(3), Sent::accepted);
    sender.withdraw_waiting_sends();
    EXPECT_EQ(co_await receiver.recv(), 3);

    EXPECT_EQ(co_await sender.send_unless_withdrawn(4), Sent::accepted);
    // The queue is full with item 4, so room() waits; closing the receiver then ends it with
    // false.
    auto left_waiting = spawn(ex, [](QueueSender<int> s) -> Awaitable<void> { EXPECT_FALSE(co_await s.room()); }(sender));
    co_await sleep_for(20ms);
    receiver.close();
    co_await left_waiting.join();
    // After the receiver closes, send_unless_withdrawn reports Sent::closed.
    EXPECT_EQ(co_await sender.send_unless_withdrawn(5), Sent::closed);
  }(std::move(sender), std::move(receiver)));
}

TEST(Queue, SendsWithdrawnFromAnotherThreadAreNeitherLostNorDuplicated) {
  // The producer sends the next number again whenever its send was
  // withdrawn; withdrawals race with the receiver's takes on other threads.
  IoThreads io(3);
  constexpr int count = 20000;
  auto [sender, receiver] = make_queue<int>(1);
  std::atomic<bool> done{false};
  auto producer = spawn(io.strand(), [](QueueSender<int> s, std::atomic<bool>& done) -> Awaitable<void> {
    for (int next = 0; next < count;) {
      const auto sent = co_await s.send_unless_withdrawn(next);
      if (sent == Sent::closed) break;
      if (sent == Sent::accepted) ++next;
      // After a withdrawal, next is not advanced, so the same number is retried once room()
      // reports space.
      if (sent == Sent::withdrawn) EXPECT_TRUE(co_await s.room());
    }
    done = true;
  }(sender, done));
  // The withdrawer owns a sender copy and keeps withdrawing until the producer sets done.
  std::thread withdrawer([&, sender = sender]() mutable {
    while (!done) {
      sender.withdraw_waiting_sends();
      std::this_thread::yield();
    }
  });
  // Only the producer's and the withdrawer's copies now keep the queue open.
  sender.reset();
  auto received = io.run([](QueueReceiver<int> r) -> Awaitable<int> {
    int expected = 0;
    // Each item must be the previous one plus one: a lost item shows as a gap, a duplicate as a
    // repeat. After the last item, 19999, expected is 20000.
    while (auto item = co_await r.recv()) {
      EXPECT_EQ(*item, expected);
      expected = *item + 1;
    }
    co_return expected;
  }(std::move(receiver)));
  withdrawer.join();
  EXPECT_EQ(received, count);
}

TEST(Queue, ManyProducersOnSeveralThreadsKeepTheirOwnOrder) {
  IoThreads io(2);
  constexpr int producers = 4;
  constexpr int per_producer = 5000;
  // Capacity 16 is far below 20000 items, so producers often wait for room.
  auto [sender, receiver] = make_queue<std::pair<int, int>>(16);
  for (int p = 0; p < producers; ++p) {
    spawn(io.strand(), [](QueueSender<std::pair<int, int>> s, int p) -> Awaitable<void> {
      for (int i = 0; i < per_producer; ++i) co_await s.send({p, i});
    }(sender, p));
  }
  // The queue ends only when all four producers finish and their copies are destroyed.
  sender.reset();
  auto received = io.run([](QueueReceiver<std::pair<int, int>> r) -> Awaitable<int> {
    std::map<int, int> next;
    int total = 0;
    while (auto item = co_await r.recv()) {
      // next[p] starts at 0 through map defaulting; each producer's i must match its own count so
      // far, while producers may interleave freely.
      EXPECT_EQ(item->second, next[item->first]++);
      ++total;
    }
    co_return total;
  }(std::move(receiver)));
  // 4 producers times 5000 items gives 20000 received.
  EXPECT_EQ(received, producers * per_producer);
}

TEST(OneShot, DeliversOneValueOrNothingWhenTheSenderIsDropped) {
  IoThreads io;
  io.run([]() -> Awaitable<void> {
    auto [sender, receiver] = make_oneshot<std::string>();
    // This send is not awaited and reports success as a bool.
    EXPECT_TRUE(sender.send("value"));
    EXPECT_EQ(co_await receiver.recv(), "value");
    auto [dropped, waiting] = make_oneshot<std::string>();
    { auto gone = std::move(dropped); }
    EXPECT_EQ(co_await waiting.recv(), std::nullopt);
  }());
}

}  // namespace
}  // namespace trovand::util
