#pragma once

#include "app/meter_app.hpp"

#include <chrono>
#include <optional>

namespace brisklane::ui {

// One frame: applies the worker's events, draws the screen, and returns after how long the next
// frame is wanted even without input (none while idle).
std::optional<std::chrono::milliseconds> update(MeterApp& app);

} // namespace brisklane::ui
