/*
 * Moves a multi handle's transfers in two alternating steps, each turning a libcurl error code
 * into a failed Result. Finished transfers surface only in perform, so a caller has to perform
 * again after every wait.
 */
#include "engine/http/multi_loop.hpp"

#include "engine/http/http_failure.hpp"

#include <algorithm>
#include <chrono>
#include <climits>

namespace brisklane::engine {

MultiLoop::MultiLoop(MultiCalls calls)
    : m_calls(calls)
    , m_multi(curl_multi_init())
{
}

Result<> MultiLoop::perform(const OnEnded& ended)
{
    int running = 0;
    if (const CURLMcode code = m_calls.perform(m_multi.get(), &running); code != CURLM_OK)
        return fail(multi_failure_text(library_perform_failed, code));
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        void* owner = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        // The result is copied out before the call and the message is not touched afterwards,
        // since removing the easy handle would invalidate it.
        if (owner != nullptr) ended(owner, message->data.result);
    }
    return {};
}

Result<> MultiLoop::wait(Span most)
{
    // Rounding up makes 0.4 ms left a 1 ms sleep, not a zero timeout that returns at once;
    // negative spans become 0.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(most).count();
    const int timeout_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(ms, 0, INT_MAX));
    if (const CURLMcode code = m_calls.poll(m_multi.get(), nullptr, 0, timeout_ms, nullptr); code != CURLM_OK)
        return fail(multi_failure_text(library_wait_failed, code));
    return {};
}

} // namespace brisklane::engine
