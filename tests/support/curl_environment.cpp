#include "engine/http/http_client.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace brisklane::test {
namespace {

// libcurl is set up once for the whole test program, as each program's main does, before any test
// starts a thread, and torn down after the last test.
class CurlEnvironment final : public testing::Environment {
public:
    void SetUp() override
    {
        m_curl.emplace();
        ASSERT_TRUE(m_curl->ok()) << "the HTTP library could not be initialised";
    }

    void TearDown() override { m_curl.reset(); }

private:
    std::optional<engine::CurlGlobal> m_curl;
};

[[maybe_unused]] testing::Environment* const curl_environment
    = testing::AddGlobalTestEnvironment(new CurlEnvironment);

} // namespace
} // namespace brisklane::test
