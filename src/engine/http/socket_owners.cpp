#include "engine/http/socket_owners.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace brisklane::engine {

OpenedSocket::~OpenedSocket()
{
    if (m_owners != nullptr) m_owners->forget(*this);
}

std::optional<curl_socket_t> OpenedSocket::get() const
{
    if (m_socket == CURL_SOCKET_BAD) return std::nullopt;
    return m_socket;
}

bool SocketOwners::watch(CURL* easy, OpenedSocket& opener)
{
    opener.m_owners = this;
    // The close goes to the registry rather than to the transfer: libcurl keeps the callback with
    // the connection, which may outlive the transfer.
    return curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &SocketOwners::open) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&opener)) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &SocketOwners::close) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this)) == CURLE_OK;
}

std::vector<curl_socket_t> SocketOwners::open_sockets() const
{
    std::vector<curl_socket_t> sockets;
    sockets.reserve(m_by_socket.size());
    for (const auto& entry : m_by_socket)
        sockets.push_back(entry.first);
    return sockets;
}

curl_socket_t SocketOwners::open(void* user, curlsocktype, curl_sockaddr* address)
{
    const curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
    if (socket == CURL_SOCKET_BAD) return socket;
    auto& opener = *static_cast<OpenedSocket*>(user);
    opener.m_socket = socket;
    opener.m_owners->m_by_socket[socket] = &opener;
    return socket;
}

int SocketOwners::close(void* user, curl_socket_t socket)
{
    auto& owners = static_cast<SocketOwners*>(user)->m_by_socket;
    if (const auto found = owners.find(socket); found != owners.end()) {
        OpenedSocket* opener = found->second;
        owners.erase(found);
        // A connect that tries two addresses at once opens a socket for each and closes the
        // loser, which need not be the one opened last: the opener keeps the one still open.
        if (opener != nullptr && opener->m_socket == socket) {
            opener->m_socket = CURL_SOCKET_BAD;
            for (const auto& [other, owner] : owners)
                if (owner == opener) opener->m_socket = other;
        }
    }
    return ::close(socket);
}

void SocketOwners::forget(const OpenedSocket& opener)
{
    for (auto& entry : m_by_socket)
        if (entry.second == &opener) entry.second = nullptr;
}

} // namespace brisklane::engine
