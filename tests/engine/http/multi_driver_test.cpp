#include "engine/http/multi_driver.hpp"
#include "support/in_process_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brisklane::engine {
namespace {

using namespace std::chrono_literals;

CURLMcode perform_out_of_memory(CURLM*, int*)
{
    return CURLM_OUT_OF_MEMORY;
}

CURLMcode poll_unrecoverable(CURLM*, curl_waitfd*, unsigned int, int, int*)
{
    return CURLM_UNRECOVERABLE_POLL;
}

// A library that can no longer perform or wait moves nothing: a drive that went on regardless
// would spin through the whole direction, and the stage would report a capacity of 0 and no
// error. The first drive ends with the reason instead.
TEST(MultiDriver, ALibraryThatCannotMoveTheTransfersEndsTheDriveWithItsReason)
{
    struct Case {
        const char* name;
        MultiCalls calls;
        std::string_view failure;
    };
    const Case cases[] = {
        { "a failing wait", { .poll = poll_unrecoverable },
            "the HTTP library could not wait for the network (Unrecoverable error in select/poll)" },
        { "a failing perform", { .perform = perform_out_of_memory },
            "the HTTP library could not move its transfers (Out of memory)" },
    };
    server::ServeSettings settings;
    settings.max_bytes = 100'000'000;
    test::InProcessServer server(settings);
    ASSERT_TRUE(server.started());
    for (const auto& [name, calls, failure] : cases) {
        SCOPED_TRACE(name);
        MultiDriver driver(calls);
        ASSERT_TRUE(driver.ok());
        MultiTransfer::Setup setup;
        setup.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/__down?bytes=100000000";
        auto transfer = driver.start(setup);
        ASSERT_TRUE(transfer) << transfer.error();
        const auto driven = driver.drive(20ms);
        ASSERT_FALSE(driven) << "the drive went on as if the transfers had moved";
        EXPECT_EQ(driven.error(), failure);
    }
}

// A transfer that ended well leaves its connection in the driver's cache, which closes it only when
// the driver goes, after the transfer itself was dropped. Closing it must not reach into the dropped
// transfer: the sanitizer builds see such a read.
TEST(MultiDriver, AConnectionThatOutlivesItsTransferClosesWithoutIt)
{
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
        auto driven = driver.drive(50ms);
        ASSERT_TRUE(driven) << driven.error();
        for (const auto& done : *driven) {
            EXPECT_EQ(done.failure, std::nullopt);
            ended = ended || done.transfer == transfer->get();
        }
    }
    EXPECT_EQ((*transfer)->received(), 1000U);
    EXPECT_TRUE((*transfer)->socket().has_value()) << "the connection closed with its transfer";
    transfer->reset();
}

// An upload given up mid-way must not go on sending after it: its connection is reset, and the
// bytes still queued in the sending socket are dropped. The peer here accepts and never reads, so
// the queued bytes could never leave and an orderly close would never reach it.
TEST(MultiDriver, AnUploadDroppedMidWayResetsItsConnection)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    MultiDriver driver;
    MultiTransfer::Setup setup;
    setup.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/__up";
    setup.headers = { "Expect:" };
    setup.body_size = 1'000'000'000;
    setup.body = [](std::span<std::byte> buffer) {
        std::fill(buffer.begin(), buffer.end(), std::byte { 'x' });
        return buffer.size();
    };
    auto transfer = driver.start(setup);
    ASSERT_TRUE(transfer) << transfer.error();
    int peer = -1;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; peer < 0;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the upload never connected";
        ASSERT_TRUE(driver.drive(10ms));
        pollfd waiting { listener, POLLIN, 0 };
        if (::poll(&waiting, 1, 0) == 1) peer = ::accept(listener, nullptr, nullptr);
    }
    // Until the peer's window is shut and bytes wait in the sending socket.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the upload never filled the peer";
        ASSERT_TRUE(driver.drive(10ms));
        int unread = 0;
        ASSERT_EQ(::ioctl(peer, FIONREAD, &unread), 0);
        const auto driven = driver.drive(50ms);
        ASSERT_TRUE(driven) << driven.error();
        if (unread > 0 && driven->empty() && (*transfer)->socket()) {
            int unsent = 0;
            if (::ioctl(*(*transfer)->socket(), SIOCOUTQ, &unsent) == 0 && unsent > 0) break;
        }
    }
    transfer->reset();
    pollfd ended { peer, POLLRDHUP, 0 };
    EXPECT_EQ(::poll(&ended, 1, 5000), 1) << "the connection is still open after its transfer was dropped";
    EXPECT_NE(ended.revents & (POLLERR | POLLHUP), 0) << "the connection was not reset";
    ::close(peer);
    ::close(listener);
}

} // namespace
} // namespace brisklane::engine
