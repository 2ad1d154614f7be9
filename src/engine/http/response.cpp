/*
 * Wraps one transfer's state as a move-only response: the accessors read what the callbacks stored
 * or ask libcurl. Destruction and move assignment both go through release, which decides whether
 * the connection can be kept. Apart from release, the methods need a state that has not been moved
 * away.
 */
#include "engine/http/response.hpp"

#include "base/http_text.hpp"
#include "engine/http/client_driver.hpp"
#include "engine/http/transfer.hpp"

#include <curl/curl.h>

#include <chrono>
#include <utility>

namespace brisklane::engine {

Response::Response(std::unique_ptr<ResponseState> state)
    : m_state(std::move(state))
{
}

Response::Response(Response&& other) noexcept = default;

Response& Response::operator=(Response&& other) noexcept
{
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

Response::~Response()
{
    release();
}

void Response::release() noexcept
{
    if (!m_state) return;
    ResponseState& state = *m_state;
    // Must run before the reset: destroying the state of an unfinished transfer takes it out of
    // the multi handle and closes its connection.
    if (state.attached && !state.transfer_done && body_arrived(state)) finish_arrived_body(state);
    m_state.reset();
}

int Response::status() const
{
    long code = 0;
    curl_easy_getinfo(m_state->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
}

std::optional<std::string_view> Response::header(std::string_view name) const
{
    for (const auto& [key, value] : m_state->headers)
        if (ascii_iequal(key, name)) return std::string_view(value);
    return std::nullopt;
}

bool Response::head_arrived() const
{
    return m_state->head_done;
}

bool Response::ended() const
{
    return m_state->transfer_done;
}

std::optional<Span> Response::request_to_first_byte() const
{
    curl_off_t sent_us = 0;
    curl_off_t answered_us = 0;
    CURL* easy = m_state->easy.get();
    // Stamps of 30,000 and 45,000 microseconds give 15 ms; a zero first-byte stamp gives no value.
    if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sent_us) != CURLE_OK
        || curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &answered_us) != CURLE_OK
        || answered_us <= 0 || answered_us < sent_us)
        return std::nullopt;
    return std::chrono::microseconds(answered_us - sent_us);
}

} // namespace brisklane::engine
