/*
 * Runs many HTTP transfers at once on the calling thread through one libcurl multi handle. The
 * driver's start builds a transfer and adds it to the handle, drive moves them all and reports
 * those that ended, and the caller then restarts or destroys each one. libcurl reaches a transfer
 * through raw pointers given to its callbacks, so a transfer must keep its address while attached.
 * Its destructor still uses the driver's multi handle, so transfers must be destroyed before the
 * driver.
 */
#include "engine/http/multi_driver.hpp"

#include "engine/http/easy_options.hpp"
#include "engine/http/http_failure.hpp"
#include "platform/send_tuning.hpp"

#include <algorithm>
#include <utility>

namespace brisklane::engine {

MultiTransfer::~MultiTransfer()
{
    // A transfer dropped mid-way closes its connection, and an upload's queued bytes would still
    // go out after it: on a slow uplink with a deep buffer they kept the link busy for a second
    // after the stage had ended, under whatever the user measured next.
    if (const auto open = m_socket.get(); !m_ended && open) platform::discard_unsent_on_close(*open);
    // The pointer is null when start failed before adding the handle or when a restart failed, and
    // there is nothing to remove then. Removal has to happen here, before the member destructors
    // free the easy handle.
    if (m_multi != nullptr && m_easy) curl_multi_remove_handle(m_multi, m_easy.get());
}

std::optional<int> MultiTransfer::socket() const
{
    const auto open = m_socket.get();
    if (!open) return std::nullopt;
    return static_cast<int>(*open);
}

// The info must be one whose value is a curl_off_t, such as CURLINFO_STARTTRANSFER_TIME_T, because
// libcurl writes through the pointer by that type. A negative value gives nothing, while zero is
// passed on.
std::optional<std::int64_t> MultiTransfer::stamp(CURLINFO info) const
{
    curl_off_t value = 0;
    if (curl_easy_getinfo(m_easy.get(), info, &value) != CURLE_OK || value < 0) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// Needs an info with a long value, such as CURLINFO_LOCAL_PORT. Zero or less counts as no port.
std::optional<long> MultiTransfer::port(CURLINFO info) const
{
    long value = 0;
    if (curl_easy_getinfo(m_easy.get(), info, &value) != CURLE_OK || value <= 0) return std::nullopt;
    return value;
}

// Counts the bytes and drops them. It must return the full size, since libcurl treats any other
// count as a write error. The total is not reset by restart, so it runs on over repeated requests.
std::size_t MultiTransfer::on_body(char*, std::size_t size, std::size_t count, void* user)
{
    static_cast<MultiTransfer*>(user)->m_received += size * count;
    return size * count;
}

// libcurl sends whatever this returns, even past the size the request declared, and the surplus
// would reach the server as the start of the next request on the connection.
std::size_t MultiTransfer::on_upload(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& self = *static_cast<MultiTransfer*>(user);
    // With a 65,536-byte buffer and 1,000 bytes of body left, room is 1,000, so the source is
    // never offered more space than the request still owes.
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, self.m_body_left));
    if (room == 0) return 0;
    // The second limit holds even if the source reports more than it was offered; without it the
    // subtraction below could wrap around.
    const std::size_t n = std::min(room, self.m_body(std::span(reinterpret_cast<std::byte*>(data), room)));
    self.m_body_left -= n;
    return n;
}

MultiDriver::MultiDriver(MultiCalls calls)
    : m_owners(std::make_unique<SocketOwners>())
    , m_loop(calls)
{
}

// A load transfer itself never times out; failures on a busy link show up at the connect.
bool MultiDriver::set_options(MultiTransfer& transfer, const MultiTransfer::Setup& setup)
{
    CURL* easy = transfer.m_easy.get();
    void* self = &transfer;
    // The chain stops at the first refused option. CURLOPT_FAILONERROR makes an answer of 400 or
    // above end with CURLE_HTTP_RETURNED_ERROR, which perform relies on. libcurl does not copy the
    // header list, so the transfer owns it.
    bool set = set_transfer_options(easy, setup.url.c_str(), setup.route)
        && set_option(easy, CURLOPT_USERAGENT, "Brisklane") && set_option(easy, CURLOPT_FAILONERROR, 1L)
        && set_option(easy, CURLOPT_HTTPHEADER, transfer.m_headers.get())
        && set_option(easy, CURLOPT_WRITEFUNCTION, &MultiTransfer::on_body)
        && set_option(easy, CURLOPT_WRITEDATA, self)
        && set_option(easy, CURLOPT_PRIVATE, self)
        // A self probe asks the socket of a transfer under way.
        && m_owners->watch(easy, transfer.m_socket);
    // The first option avoids cached connections and the second closes this one after use. Both
    // stay set on the handle across a restart.
    if (setup.fresh)
        set = set && set_option(easy, CURLOPT_FRESH_CONNECT, 1L)
            && set_option(easy, CURLOPT_FORBID_REUSE, 1L);
    return set;
}

// Without a body the handle keeps libcurl's default, a GET. The source is copied into the transfer
// because libcurl pulls from it after start has returned, and the full size is kept so that
// restart can refill the count.
bool MultiDriver::set_body(MultiTransfer& transfer, const MultiTransfer::Setup& setup)
{
    if (!setup.body) return true;
    transfer.m_body = setup.body;
    transfer.m_body_size = setup.body_size;
    transfer.m_body_left = setup.body_size;
    CURL* easy = transfer.m_easy.get();
    return set_option(easy, CURLOPT_POST, 1L)
        && set_option(easy, CURLOPT_READFUNCTION, &MultiTransfer::on_upload)
        && set_option(easy, CURLOPT_READDATA, static_cast<void*>(&transfer))
        && set_option(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(setup.body_size));
}

Result<std::unique_ptr<MultiTransfer>> MultiDriver::start(const MultiTransfer::Setup& setup)
{
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<MultiTransfer> transfer(new MultiTransfer());
    transfer->m_easy.reset(curl_easy_init());
    if (!transfer->m_easy) return fail(std::string(library_out_of_memory));
    // The list must be complete before set_options hands its head to libcurl.
    for (const auto& line : setup.headers)
        if (!append_header(transfer->m_headers, line)) return fail(std::string(library_out_of_memory));
    if (!set_options(*transfer, setup) || !set_body(*transfer, setup))
        return fail(std::string(library_refused_option));
    if (curl_multi_add_handle(m_loop.handle(), transfer->m_easy.get()) != CURLM_OK)
        return fail(std::string(library_start_failed));
    // Set only once the handle was added, so that the destructor of a failed start removes
    // nothing.
    transfer->m_multi = m_loop.handle();
    return transfer;
}

Result<> MultiDriver::restart(MultiTransfer& transfer, const std::string& url)
{
    CURL* easy = transfer.m_easy.get();
    // A finished handle runs again only after it is removed and added anew. The pointer stays null
    // in between, so a failure below leaves a transfer that can still be destroyed.
    curl_multi_remove_handle(m_loop.handle(), easy);
    transfer.m_multi = nullptr;
    transfer.m_ended = false;
    // Only the count is refilled; the source is not rewound and must be able to supply the whole
    // size again.
    transfer.m_body_left = transfer.m_body_size;
    if (!set_option(easy, CURLOPT_URL, url.c_str())
        || curl_multi_add_handle(m_loop.handle(), easy) != CURLM_OK)
        return fail(std::string(library_start_failed));
    transfer.m_multi = m_loop.handle();
    return {};
}

Result<> MultiDriver::perform(std::vector<EndedTransfer>& ended)
{
    return m_loop.perform([&ended](void* owner, CURLcode result) {
        auto& transfer = *static_cast<MultiTransfer*>(owner);
        // Tells the destructor that nothing was cut short, so it leaves the socket's unsent data
        // alone.
        transfer.m_ended = true;
        EndedTransfer end { &transfer, std::nullopt };
        // The result code only says that the status was an error, so the number is fetched: 503
        // becomes "HTTP 503 Service Unavailable".
        if (result == CURLE_HTTP_RETURNED_ERROR) {
            long code = 0;
            curl_easy_getinfo(transfer.m_easy.get(), CURLINFO_RESPONSE_CODE, &code);
            end.failure = status_failure_text(static_cast<int>(code));
        } else if (result != CURLE_OK) {
            end.failure = curl_easy_strerror(result);
        }
        ended.push_back(std::move(end));
    });
}

Result<std::vector<EndedTransfer>> MultiDriver::drive(std::chrono::milliseconds wait)
{
    std::vector<EndedTransfer> ended;
    // The first pass gets newly added transfers going before the wait, and the second handles what
    // arrived during it. A failure at any step returns the error alone, without the endings
    // collected so far.
    if (auto performed = perform(ended); !performed) return fail(std::move(performed).error());
    if (auto waited = m_loop.wait(wait); !waited) return fail(std::move(waited).error());
    if (auto performed = perform(ended); !performed) return fail(std::move(performed).error());
    return ended;
}

} // namespace brisklane::engine
