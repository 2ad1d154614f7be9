// A small local peer for the command-line benchmark: GET /__down?bytes=N answers N bytes (or the
// asked range of a large virtual file), POST /__up swallows its body. The bytes come from one
// static block, so the server costs little besides the copying the kernel does anyway.
// It listens on 127.0.0.1, or on the address given as its one argument (a shaped lab link), on a
// port of its choosing, which it prints on its first line.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <httplib.h>
#include <string>

namespace {

constexpr std::size_t block_bytes = 65'536;
constexpr std::uint64_t file_bytes = 1'000'000'000'000; // the range form's "large file"

const std::array<char, block_bytes>& block()
{
    static const std::array<char, block_bytes> bytes = [] {
        std::array<char, block_bytes> b {};
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<char>((i * 131 + 7) & 0xff);
        return b;
    }();
    return bytes;
}

std::uint64_t parse_u64(const std::string& text, std::uint64_t fallback)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : fallback;
}

void serve_bytes(httplib::Response& response, std::uint64_t length)
{
    // httplib waits for a provider that is never asked for anything when the length is 0.
    if (length == 0) {
        response.set_content("", "application/octet-stream");
        return;
    }
    response.set_content_provider(static_cast<std::size_t>(length), "application/octet-stream",
        [](std::size_t offset, std::size_t length_left, httplib::DataSink& sink) {
            (void)offset;
            return sink.write(block().data(), std::min(length_left, block_bytes));
        });
}

} // namespace

int main(int argc, char** argv)
{
    const std::string address = argc > 1 ? argv[1] : "127.0.0.1";
    httplib::Server server;
    server.set_keep_alive_max_count(100'000);
    // httplib writes a head and its body separately; with Nagle's rule the body would wait a
    // delayed acknowledgement from the client, an idle gap that real speed-test servers do not have.
    server.set_tcp_nodelay(true);
    server.Get("/__down", [](const httplib::Request& request, httplib::Response& response) {
        if (request.has_param("bytes")) {
            serve_bytes(response, parse_u64(request.get_param_value("bytes"), 0));
            return;
        }
        // The range form: httplib cuts the asked range out of the announced length itself.
        serve_bytes(response, file_bytes);
    });
    server.Post("/__up",
        [](const httplib::Request&, httplib::Response& response, const httplib::ContentReader& reader) {
            std::uint64_t received = 0;
            reader([&received](const char*, std::size_t length) {
                received += length;
                return true;
            });
            response.set_content(std::to_string(received), "text/plain");
        });
    const int port = server.bind_to_any_port(address);
    if (port <= 0) {
        std::fprintf(stderr, "could not bind %s\n", address.c_str());
        return 1;
    }
    std::printf("%d\n", port);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
