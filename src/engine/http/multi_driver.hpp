#pragma once

#include "base/result.hpp"
#include "base/route.hpp"
#include "engine/http/curl_handles.hpp"
#include "engine/http/multi_loop.hpp"
#include "engine/http/socket_owners.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brisklane::engine {

// One transfer of many driven together on the calling thread: an easy handle with the options
// every transfer of the working-conditions test shares. It leaves the driver before its handle is
// freed, so it may be dropped at any time; a transfer dropped mid-way closes its connection.
class MultiTransfer {
public:
    // A GET of `url` when `body` is empty, else a POST of `body_size` bytes pulled from it. A
    // fresh transfer opens a connection of its own and never gives it to another.
    struct Setup {
        std::string url;
        std::vector<std::string> headers; // whole lines, "name: value"
        NetworkRoute route {};
        bool fresh = false;
        std::function<std::size_t(std::span<std::byte>)> body; // returns 0 at the body's end
        std::uint64_t body_size = 0;
    };

    // Not copied or moved: libcurl keeps a pointer to it for its callbacks.
    MultiTransfer(const MultiTransfer&) = delete;
    MultiTransfer& operator=(const MultiTransfer&) = delete;
    ~MultiTransfer();

    // Bytes of the answer's body received so far.
    [[nodiscard]] std::uint64_t received() const { return m_received; }
    // The connection's socket while it is open.
    [[nodiscard]] std::optional<int> socket() const;
    // A time libcurl stamped on the transfer, in microseconds from its start.
    [[nodiscard]] std::optional<std::int64_t> stamp(CURLINFO info) const;
    [[nodiscard]] std::optional<long> port(CURLINFO info) const;

private:
    friend class MultiDriver;
    MultiTransfer() = default;

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t on_upload(char* data, std::size_t size, std::size_t count, void* user);

    CURLM* m_multi = nullptr;
    // Before the handle, so that it still takes the close of a connection the handle drops.
    OpenedSocket m_socket;
    CurlEasy m_easy;
    CurlHeaders m_headers;
    std::function<std::size_t(std::span<std::byte>)> m_body;
    std::uint64_t m_body_size = 0;
    std::uint64_t m_body_left = 0; // of the request now going out
    std::uint64_t m_received = 0;
    bool m_ended = false; // the library reported the transfer done
};

// A transfer that has ended: why, in the run's failure words, or none for a 2xx answer in full.
struct EndedTransfer {
    MultiTransfer* transfer = nullptr;
    std::optional<std::string> failure;
};

// libcurl's multi interface: many transfers at once, each moving whenever `drive` runs.
class MultiDriver {
public:
    explicit MultiDriver(MultiCalls calls = {});

    [[nodiscard]] bool ok() const { return m_loop.ok(); }

    // A new transfer, already under way; a failure is the reason the library gave.
    [[nodiscard]] Result<std::unique_ptr<MultiTransfer>> start(const MultiTransfer::Setup& setup);
    // Sends the same request again on the same connection, once the transfer ended.
    [[nodiscard]] Result<> restart(MultiTransfer& transfer, const std::string& url);

    // Moves every transfer for at most `wait` and returns those that ended meanwhile. A failure
    // says that the library could not move them at all; nothing will move after it.
    [[nodiscard]] Result<std::vector<EndedTransfer>> drive(std::chrono::milliseconds wait);

private:
    [[nodiscard]] bool set_options(MultiTransfer& transfer, const MultiTransfer::Setup& setup);
    [[nodiscard]] bool set_body(MultiTransfer& transfer, const MultiTransfer::Setup& setup);
    [[nodiscard]] Result<> perform(std::vector<EndedTransfer>& ended);

    // Before the multi handle, so that it is still there while the handle's cleanup closes the
    // cached connections; on the heap, so that its address survives a move of the driver.
    std::unique_ptr<SocketOwners> m_owners;
    MultiLoop m_loop;
};

} // namespace brisklane::engine
