/*
 * Checks order, disconnection and waiting by driving both ends of a channel from make_channel. A
 * test drops an end by moving it into a local that dies with its inner block. While a sender
 * lives, an empty queue reads as ChannelEmpty; after the last one it reads as ChannelDisconnected,
 * once the queued items are out.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace brisklane {
namespace {

using namespace std::chrono_literals;

TEST(Channel, KeepsOrderAndTellsEmptyFromDisconnected)
{
    auto [sender, receiver] = make_channel<int>();
    EXPECT_TRUE(std::holds_alternative<ChannelEmpty>(receiver.try_recv()));
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(sender.send(i));
    {
        auto moved = std::move(sender);
        (void)moved;
    } // the only sender is gone, but queued items still come first
    for (int i = 0; i < 100; ++i) {
        auto item = receiver.try_recv();
        ASSERT_TRUE(std::holds_alternative<int>(item));
        EXPECT_EQ(std::get<int>(item), i);
    }
    EXPECT_TRUE(std::holds_alternative<ChannelDisconnected>(receiver.try_recv()));
}

TEST(Channel, DisconnectedOnlyAfterTheLastSender)
{
    auto [sender, receiver] = make_channel<int>();
    // The copy counts as a sender of its own, so dropping the first one must still leave the queue
    // merely empty.
    Sender<int> copy(sender);
    {
        auto gone = std::move(sender);
    }
    EXPECT_TRUE(std::holds_alternative<ChannelEmpty>(receiver.try_recv()));
    {
        auto gone = std::move(copy);
    }
    EXPECT_TRUE(std::holds_alternative<ChannelDisconnected>(receiver.try_recv()));
}

TEST(Channel, SendFailsWithoutBlockingOnceTheReceiverIsGone)
{
    auto [sender, receiver] = make_channel<std::vector<int>>();
    ASSERT_TRUE(sender.send({ 1, 2, 3 }));
    {
        auto gone = std::move(receiver);
    }
    EXPECT_FALSE(sender.send({ 4 }));
    EXPECT_FALSE(sender.send({ 5 }));
}

TEST(Channel, SeveralProducersKeepEachOnesOrder)
{
    constexpr int producers = 4;
    constexpr int per_producer = 5000;
    auto [sender, receiver] = make_channel<std::pair<int, int>>();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([p, tx = sender] {
            for (int i = 0; i < per_producer; ++i)
                (void)tx.send({ p, i });
        });
    {
        // Each thread holds its own copy, so without this drop the receiver would never see
        // ChannelDisconnected, which is how the loop below ends.
        auto gone = std::move(sender);
    }
    std::vector<int> next(producers, 0);
    int total = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        auto item = receiver.recv_for(1s);
        if (std::holds_alternative<ChannelDisconnected>(item)) break;
        if (auto* pair = std::get_if<std::pair<int, int>>(&item)) {
            // next[p] is the number due from producer p. The arrivals (2,0), (0,0), (2,1) pass,
            // since producers may interleave, while (2,1) before (2,0) fails.
            EXPECT_EQ(pair->second, next[static_cast<std::size_t>(pair->first)]++);
            ++total;
        }
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(total, producers * per_producer);
}

TEST(Channel, RecvForWaitsForAnItem)
{
    auto [sender, receiver] = make_channel<int>();
    // The sender dies with the thread's lambda, perhaps before recv_for looks, and 42 must still
    // arrive.
    std::thread producer([tx = std::move(sender)] { (void)tx.send(42); });
    auto item = receiver.recv_for(10s);
    producer.join();
    ASSERT_TRUE(std::holds_alternative<int>(item));
    EXPECT_EQ(std::get<int>(item), 42);
}

} // namespace
} // namespace brisklane
