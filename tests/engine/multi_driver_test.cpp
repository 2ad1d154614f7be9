#include "engine/http_client.hpp"
#include "engine/multi_driver.hpp"
#include "support/in_process_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace brisklane::engine {
namespace {

using namespace std::chrono_literals;

// A transfer that ended well leaves its connection in the driver's cache, which closes it only when
// the driver goes, after the transfer itself was dropped. Closing it must not reach into the dropped
// transfer: the sanitizer builds see such a read.
TEST(MultiDriver, AConnectionThatOutlivesItsTransferClosesWithoutIt)
{
    const CurlGlobal curl;
    server::ServeSettings settings;
    settings.max_bytes = 1000;
    test::InProcessServer server(settings);
    ASSERT_TRUE(server.started());
    MultiDriver driver;
    ASSERT_TRUE(driver.ok());
    MultiTransfer::Setup setup;
    setup.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/__down?bytes=1000";
    auto transfer = driver.start(setup);
    ASSERT_TRUE(transfer) << transfer.error();
    bool ended = false;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; !ended;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the transfer never ended";
        for (const auto& done : driver.drive(50ms)) {
            EXPECT_EQ(done.failure, std::nullopt);
            ended = ended || done.transfer == transfer->get();
        }
    }
    EXPECT_EQ((*transfer)->received(), 1000U);
    EXPECT_TRUE((*transfer)->socket().has_value()) << "the connection closed with its transfer";
    transfer->reset();
}

} // namespace
} // namespace brisklane::engine
