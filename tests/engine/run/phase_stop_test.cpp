#include "support/phase_rigs.hpp"
#include "support/poll_until.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <variant>

namespace brisklane::engine {
namespace {

using namespace std::chrono_literals;

// Runs one request of `rig` on a thread of its own, presses Stop once `body_flowing` holds, and
// expects the request to end as cancelled long before its body could have.
template<class Rig, class Flowing>
void expect_stop_ends_the_request(Rig& rig, std::uint64_t size, Flowing body_flowing)
{
    auto outcome = std::async(std::launch::async, [&rig, size] { return rig.request(size); });
    ASSERT_TRUE(test::poll_until(body_flowing));
    rig.cancel.set();
    const Instant stopped = Clock::now();
    ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
    // One read or one pull of at most 64 KiB lies between the flag and the end.
    EXPECT_LT(Clock::now() - stopped, 5s);
    const auto result = outcome.get();
    ASSERT_TRUE(std::holds_alternative<RequestFailed>(result));
    EXPECT_EQ(std::get<RequestFailed>(result).text, cancelled_text);
}

TEST(TransferPhases, StopDuringABodyEndsTheRequestPromptly)
{
    {
        SCOPED_TRACE("download of an endless, slow body");
        test::DownloadRig rig("/__down");
        test::Reply slow;
        slow.endless = true;
        slow.chunk_bytes = 16'384;
        slow.chunk_delay = 20ms;
        rig.server.script({ slow });
        // A live report with bytes in it shows the body is flowing.
        const auto flowing = [&rig] {
            auto received = rig.channel.second.try_recv();
            const auto* event = std::get_if<TestEvent>(&received);
            const auto* report = event ? std::get_if<ProgressReport>(event) : nullptr;
            return report != nullptr && report->snapshot.bytes > 0;
        };
        expect_stop_ends_the_request(rig, 1'000'000'000'000, flowing);
    }
    {
        SCOPED_TRACE("upload of a body far larger than the budget allows");
        test::UploadRig rig("/__up");
        // Once the server has the connection the body is on its way.
        expect_stop_ends_the_request(
            rig, 20'000'000'000, [&rig] { return rig.server.connections_accepted() > 0; });
    }
}

} // namespace
} // namespace brisklane::engine
