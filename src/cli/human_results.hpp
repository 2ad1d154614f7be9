#pragma once

#include "base/measurements.hpp"
#include "engine/run/test_runner.hpp"

#include <string>

namespace brisklane::cli {

// The human output on standard output: the lines of the run's stages that finished, all of them
// for a completed run; `loaded_latency` says whether the probes beside the transfers ran.
void print_results(const engine::MeasuredStages& measured, bool loaded_latency);

// The three lines of the working-conditions stage, for the directions that finished.
void print_responsiveness(const WorkingResults& working);

// "941.2 Mbps": one decimal, as a capacity over many connections is rough.
[[nodiscard]] std::string capacity_text(const WorkingSnapshot& figures);

// "612 RPM", or "n/a" until the probes have answered.
[[nodiscard]] std::string rpm_text(const WorkingSnapshot& figures);

} // namespace brisklane::cli
