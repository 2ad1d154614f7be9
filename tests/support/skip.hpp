#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

// Leaves a test that cannot run here for want of a tool: skipped on a developer's machine, but a
// failure in CI (where `CI` is set), which must run every test.
#define BRISKLANE_SKIP_UNLESS_CI(reason)                                                                     \
    do {                                                                                                     \
        if (std::getenv("CI") != nullptr) FAIL() << "cannot run in CI: " << (reason);                        \
        GTEST_SKIP() << (reason);                                                                            \
    } while (false)
