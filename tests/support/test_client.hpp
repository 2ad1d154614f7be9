#pragma once

#include "engine/http/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

namespace brisklane::test {

// A run's client for tests against the local server; the budget only sets its overall timeout.
inline engine::HttpClient make_client(Span phase_duration = std::chrono::seconds(60))
{
    auto client = engine::build_http_client(phase_duration);
    EXPECT_TRUE(client) << client.error();
    return std::move(client).value();
}

} // namespace brisklane::test
