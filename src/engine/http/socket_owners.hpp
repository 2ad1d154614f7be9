#pragma once

#include <curl/curl.h>

#include <optional>
#include <unordered_map>
#include <vector>

namespace brisklane::engine {

class SocketOwners;

// The socket a transfer opened, while it is open. libcurl 7.88 names a transfer's socket only
// once the transfer is over, so the transfer learns it as libcurl opens it. Not copied or moved:
// the registry points at it until it goes.
class OpenedSocket {
public:
    OpenedSocket() = default;
    OpenedSocket(const OpenedSocket&) = delete;
    OpenedSocket& operator=(const OpenedSocket&) = delete;
    ~OpenedSocket();

    [[nodiscard]] std::optional<curl_socket_t> get() const;

private:
    friend class SocketOwners;
    SocketOwners* m_owners = nullptr;
    curl_socket_t m_socket = CURL_SOCKET_BAD;
};

// Every socket that the transfers of one multi handle opened and libcurl has not closed yet, each
// with the transfer that opened it while that transfer lives. libcurl's connection cache outlives
// the transfers (it is emptied only when its handle is), so a connection may close after its
// opener is gone: the close looks the owner up here rather than trusting a pointer. The registry
// must outlive every handle whose connections it watches, since their clean-up closes them.
class SocketOwners {
public:
    SocketOwners() = default;
    SocketOwners(const SocketOwners&) = delete;
    SocketOwners& operator=(const SocketOwners&) = delete;

    // Has libcurl open and close the sockets of `easy` through the registry, as `opener`'s. False
    // when libcurl refuses the callbacks.
    [[nodiscard]] bool watch(CURL* easy, OpenedSocket& opener);

    // The sockets open now, whichever transfer opened them and whichever uses them now.
    [[nodiscard]] std::vector<curl_socket_t> open_sockets() const;

private:
    friend class OpenedSocket;
    static curl_socket_t open(void* user, curlsocktype purpose, curl_sockaddr* address);
    static int close(void* user, curl_socket_t socket);
    void forget(const OpenedSocket& opener);

    // The opener is null once it has gone; the socket stays open in libcurl's cache.
    std::unordered_map<curl_socket_t, OpenedSocket*> m_by_socket;
};

} // namespace brisklane::engine
