#pragma once

#include "base/time_span.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace brisklane::engine {

struct ResponseState;

// A response whose head has arrived; its body is pulled with read_body_chunk. Releasing it while
// body bytes are still on the wire drops that connection; once they are all in, the connection
// serves the next request. Move-only.
class Response {
public:
    explicit Response(std::unique_ptr<ResponseState> state);
    Response(Response&& other) noexcept;
    Response& operator=(Response&& other) noexcept;
    ~Response();

    [[nodiscard]] int status() const;
    // The first value of a header; names match without regard to case.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;

    // For side requests, which nobody waits on: whether the final head is in, whether the
    // transfer is over (the body too, or a failure), and the time from the request going out on
    // a ready connection to the first byte of the answer, as libcurl stamped them.
    [[nodiscard]] bool head_arrived() const;
    [[nodiscard]] bool ended() const;
    [[nodiscard]] std::optional<Span> request_to_first_byte() const;

    ResponseState& state() { return *m_state; }

private:
    void release() noexcept;

    std::unique_ptr<ResponseState> m_state;
};

} // namespace brisklane::engine
