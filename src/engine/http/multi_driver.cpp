#include "engine/http/multi_driver.hpp"

#include "engine/http/http_failure.hpp"
#include "engine/http/http_request.hpp"
#include "platform/send_tuning.hpp"

#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace brisklane::engine {

MultiTransfer::~MultiTransfer()
{
    // A transfer dropped mid-way closes its connection, and an upload's queued bytes would still
    // go out after it: on a slow uplink with a deep buffer they kept the link busy for a second
    // after the stage had ended, under whatever the user measured next.
    if (!m_ended && m_socket != CURL_SOCKET_BAD) platform::discard_unsent_on_close(m_socket);
    if (m_multi != nullptr && m_easy) curl_multi_remove_handle(m_multi, m_easy.get());
    if (m_owners == nullptr) return;
    std::erase_if(m_owners->by_socket, [this](const auto& entry) { return entry.second == this; });
}

std::optional<int> MultiTransfer::socket() const
{
    if (m_socket == CURL_SOCKET_BAD) return std::nullopt;
    return static_cast<int>(m_socket);
}

std::optional<std::int64_t> MultiTransfer::stamp(CURLINFO info) const
{
    curl_off_t value = 0;
    if (curl_easy_getinfo(m_easy.get(), info, &value) != CURLE_OK || value < 0) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::optional<long> MultiTransfer::port(CURLINFO info) const
{
    long value = 0;
    if (curl_easy_getinfo(m_easy.get(), info, &value) != CURLE_OK || value <= 0) return std::nullopt;
    return value;
}

MultiDriver::MultiDriver()
    : m_owners(std::make_unique<SocketOwners>())
    , m_multi(curl_multi_init())
{
}

Result<std::unique_ptr<MultiTransfer>> MultiDriver::start(const MultiTransfer::Setup& setup)
{
    std::unique_ptr<MultiTransfer> transfer(new MultiTransfer());
    transfer->m_easy.reset(curl_easy_init());
    CURL* easy = transfer->m_easy.get();
    if (easy == nullptr) return fail(std::string("the HTTP library is out of memory"));
    for (const auto& line : setup.headers)
        if (!append_header(transfer->m_headers, line))
            return fail(std::string("the HTTP library is out of memory"));
    void* self = transfer.get();
    transfer->m_owners = m_owners.get();
    const auto write = +[](char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
        (void)data;
        static_cast<MultiTransfer*>(user)->m_received += size * count;
        return size * count;
    };
    // libcurl names a transfer's socket only once it is over, so the transfer keeps it itself: a
    // self probe asks the socket of a transfer under way.
    const auto opened = +[](void* user, curlsocktype purpose, curl_sockaddr* address) -> curl_socket_t {
        (void)purpose;
        const curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
        if (socket == CURL_SOCKET_BAD) return socket;
        auto* owner = static_cast<MultiTransfer*>(user);
        owner->m_socket = socket;
        owner->m_owners->by_socket[socket] = owner;
        return socket;
    };
    const auto closed = +[](void* user, curl_socket_t socket) -> int {
        auto& owners = static_cast<SocketOwners*>(user)->by_socket;
        if (const auto found = owners.find(socket); found != owners.end()) {
            if (found->second->m_socket == socket) found->second->m_socket = CURL_SOCKET_BAD;
            owners.erase(found);
        }
        return ::close(socket);
    };
    // A load transfer itself never times out; failures on a busy link show up at the connect.
    bool set = set_transfer_options(easy, setup.url.c_str(), setup.route)
        && curl_easy_setopt(easy, CURLOPT_USERAGENT, "Brisklane") == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->m_headers.get()) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_WRITEDATA, self) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_PRIVATE, self) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, opened) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, self) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, closed) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, m_owners.get()) == CURLE_OK;
    if (setup.fresh)
        set = set && curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
    if (setup.body) {
        transfer->m_body = setup.body;
        transfer->m_body_size = setup.body_size;
        transfer->m_body_left = setup.body_size;
        // libcurl sends whatever this returns, even past the size the request declared, and the
        // surplus would reach the server as the start of the next request on the connection.
        const auto read = +[](char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
            auto* owner = static_cast<MultiTransfer*>(user);
            const std::size_t room
                = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, owner->m_body_left));
            if (room == 0) return 0;
            const std::size_t n
                = std::min(room, owner->m_body(std::span(reinterpret_cast<std::byte*>(data), room)));
            owner->m_body_left -= n;
            return n;
        };
        set = set && curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_READFUNCTION, read) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_READDATA, self) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(setup.body_size))
                == CURLE_OK;
    }
    if (!set) return fail(std::string("the HTTP library refused an option"));
    if (curl_multi_add_handle(m_multi.get(), easy) != CURLM_OK)
        return fail(std::string("the HTTP library could not start a transfer"));
    transfer->m_multi = m_multi.get();
    return transfer;
}

Result<> MultiDriver::restart(MultiTransfer& transfer, const std::string& url)
{
    CURL* easy = transfer.m_easy.get();
    curl_multi_remove_handle(m_multi.get(), easy);
    transfer.m_multi = nullptr;
    transfer.m_ended = false;
    transfer.m_body_left = transfer.m_body_size;
    if (curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) != CURLE_OK
        || curl_multi_add_handle(m_multi.get(), easy) != CURLM_OK)
        return fail(std::string("the HTTP library could not start a transfer"));
    transfer.m_multi = m_multi.get();
    return {};
}

std::vector<EndedTransfer> MultiDriver::drive(std::chrono::milliseconds wait)
{
    int running = 0;
    curl_multi_perform(m_multi.get(), &running);
    curl_multi_poll(m_multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    curl_multi_perform(m_multi.get(), &running);
    std::vector<EndedTransfer> ended;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        void* owner = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        EndedTransfer end { static_cast<MultiTransfer*>(owner), std::nullopt };
        end.transfer->m_ended = true;
        if (message->data.result == CURLE_HTTP_RETURNED_ERROR) {
            long code = 0;
            curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &code);
            end.failure = status_failure_text(static_cast<int>(code));
        } else if (message->data.result != CURLE_OK) {
            end.failure = curl_easy_strerror(message->data.result);
        }
        ended.push_back(std::move(end));
    }
    return ended;
}

} // namespace brisklane::engine
