#pragma once

#include "base/result.hpp"
#include "base/time_span.hpp"
#include "engine/http/curl_handles.hpp"

#include <curl/curl.h>

#include <functional>

namespace brisklane::engine {

// The two calls of libcurl's that move a multi handle's transfers. A test puts failing ones in
// their place, since a real handle fails them only when the system does.
struct MultiCalls {
    CURLMcode (*perform)(CURLM* multi, int* running) = curl_multi_perform;
    CURLMcode (*poll)(CURLM* multi, curl_waitfd* extra, unsigned int extra_count, int timeout_ms, int* ready)
        = curl_multi_poll;
};

// A transfer that libcurl reports over: what was set as its CURLOPT_PRIVATE, and its result.
using OnEnded = std::function<void(void* owner, CURLcode result)>;

// A multi handle and the one way the program moves its transfers, whichever driver asks: a
// perform that hands over the transfers it ended, then a wait in the kernel for their sockets.
// A failure of either call says which failed; the driver ends what it drives with it, since
// nothing moves any more and waiting on would spin through the caller's whole time.
class MultiLoop {
public:
    explicit MultiLoop(MultiCalls calls = {});

    [[nodiscard]] bool ok() const { return m_multi != nullptr; }
    [[nodiscard]] CURLM* handle() const { return m_multi.get(); }

    // Does the socket work that is due, without waiting, then hands every transfer that ended
    // meanwhile to `ended`.
    [[nodiscard]] Result<> perform(const OnEnded& ended);

    // Sleeps until a socket of a transfer is ready or `most` has passed.
    [[nodiscard]] Result<> wait(Span most);

private:
    MultiCalls m_calls;
    CurlMulti m_multi;
};

} // namespace brisklane::engine
