#pragma once

#include "platform/memory_file.hpp"
#include "server/tls.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

struct ssl_st;

namespace brisklane::server {

// The client's own TCP connection, spoken to either in plain HTTP or through TLS on the very same
// descriptor: every socket option, deadline and pace a session sets acts on what the client is
// connected to, whichever way it speaks. Every call is non-blocking: one that cannot go on now
// fails with would_block, and `wanted` names the readiness it waits for. Beast's synchronous
// reads and writes take it as their stream.
//
// TLS is OpenSSL on the descriptor itself rather than Asio's TLS stream: that stream keeps two
// record buffers of its own per connection, zeroed, for as long as the connection lives, and its
// synchronous calls lose bytes on a socket that would block.
class ClientStream {
public:
    using socket_type = boost::asio::ip::tcp::socket;
    using wait_type = socket_type::wait_type;

    explicit ClientStream(socket_type socket);
    ClientStream(const ClientStream&) = delete;
    ClientStream& operator=(const ClientStream&) = delete;

    socket_type& socket() { return m_socket; }
    bool secure() const { return m_tls != nullptr; }

    // Speaks TLS with `context` from now on, once `handshake` is done; false when OpenSSL cannot
    // give the connection its state.
    bool use_tls(const TlsContext& context);

    enum class Handshake {
        Done,
        Waiting, // the socket is not ready: wait as `wanted` says, and call again
        NotTls, // the client spoke plain HTTP; the stream now speaks plain HTTP with it
        Failed,
    };
    Handshake handshake();

    // The readiness the last call that failed with would_block waits for; `otherwise` for a plain
    // connection, where a read waits to read and a write to write.
    wait_type wanted(wait_type otherwise) const { return m_tls ? m_wants : otherwise; }

    // Bytes received and not yet read (over TLS, still encrypted in part, so about as many).
    std::size_t available();

    // Sends up to `count` bytes of `file` from `offset`: from the kernel's pages over plain HTTP,
    // encrypted from the file's mapping over TLS.
    platform::FileSend send_file_part(
        const platform::MemoryFile& file, std::uint64_t offset, std::size_t count);

    // Gives back the TLS record buffers unless they hold bytes; they come back with the next read
    // or write. Of use before a long wait.
    void release_buffers();

    // Tells the client that nothing more comes: a TLS close_notify, then the end of the TCP stream.
    void end_output();

    // Beast's SyncReadStream and SyncWriteStream.
    template<class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& error)
    {
        for (const auto buffer : boost::beast::buffers_range_ref(buffers))
            if (buffer.size() > 0) return read_into(buffer, error);
        error = {};
        return 0;
    }

    template<class Buffers>
    std::size_t read_some(const Buffers& buffers)
    {
        boost::system::error_code error;
        const auto got = read_some(buffers, error);
        if (error) throw boost::system::system_error(error);
        return got;
    }

    // Writes the buffers in turn while the socket takes them; what went out, with no error, once
    // some of it did.
    template<class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& error)
    {
        // A head comes as a buffer for each field: over plain TCP they go in one gathering send
        // rather than a system call each.
        if (!m_tls) return m_socket.write_some(buffers, error);
        // Over TLS each write is a record and a send of its own, so the small buffers are gathered
        // into one record; a buffer of a record's size or more (a body) goes as it is.
        std::array<char, tls_record_bytes> gathered;
        std::size_t used = 0;
        for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
            if (buffer.size() == 0) continue;
            if (used == 0 && buffer.size() >= gathered.size()) return write_from(buffer, error);
            const auto taken = std::min(buffer.size(), gathered.size() - used);
            std::memcpy(gathered.data() + used, buffer.data(), taken);
            used += taken;
            if (used == gathered.size()) break;
        }
        error = {};
        return used == 0 ? 0 : write_from(boost::asio::buffer(gathered.data(), used), error);
    }

    template<class Buffers>
    std::size_t write_some(const Buffers& buffers)
    {
        boost::system::error_code error;
        const auto sent = write_some(buffers, error);
        if (error) throw boost::system::system_error(error);
        return sent;
    }

private:
    // The most plaintext one TLS record carries.
    static constexpr std::size_t tls_record_bytes = 16 * 1024;

    struct FreeTls {
        void operator()(ssl_st* tls) const noexcept;
    };

    std::size_t read_into(boost::asio::mutable_buffer buffer, boost::system::error_code& error);
    std::size_t write_from(boost::asio::const_buffer buffer, boost::system::error_code& error);
    // What an OpenSSL call that returned `result` failed with; would_block sets `m_wants`.
    boost::system::error_code tls_failure(int result);

    socket_type m_socket;
    // Kept while the connection lives: the context's callbacks belong to the object Asio wraps it in.
    TlsContext m_context;
    std::unique_ptr<ssl_st, FreeTls> m_tls;
    // Set once OpenSSL reported a fatal error, after which the connection must not be shut down
    // through it.
    bool m_broken = false;
    // Whether the first byte from the client was seen to open a TLS record.
    bool m_hello_seen = false;
    wait_type m_wants = socket_type::wait_read;
};

} // namespace brisklane::server
