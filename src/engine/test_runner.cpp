#include "engine/test_runner.hpp"

namespace brisklane::engine {

// Placeholder until the measurement engine lands; it fails every run loudly rather than inventing
// numbers.
Result<TestResults> run_test(TestConfig, const EventSender&, const CancelFlag&)
{
    return fail("the measurement engine is not built yet");
}

} // namespace brisklane::engine
