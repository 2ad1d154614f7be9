#pragma once

#include "base/measurements.hpp"
#include "engine/run/test_runner.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brisklane::cli {

// The human output on standard output: the lines of the run's stages that finished, all of them
// for a completed run; `loaded_latency` says whether the probes beside the transfers ran.
void print_results(const engine::MeasuredStages& measured, bool loaded_latency);

// What a run without the working-conditions stage leaves out, and how to see it: one line under
// the results. The stage is not run by default: it loads the link with up to 16 connections per
// direction for up to twice its time limit, which a default run should not cost a metered link.
inline constexpr std::string_view full_load_hint = "not measured; add --responsiveness (about 30 s more)";
void print_full_load_hint();

// RPM explained where the output first uses it; --help says the same.
inline constexpr std::string_view rpm_explanation
    = "RPM: round trips per minute while the link is full; higher is better";

// The lines of the working-conditions stage, for the directions that finished: the capacity, the
// verdict with each direction's RPM and confidence, what the verdict means, and the working
// latency beside the idle latency of the run, when there is one.
void print_responsiveness(const WorkingResults& working, std::optional<double> idle_latency_ms);

// "941.2 Mbps": one decimal, as a capacity over many connections is rough.
[[nodiscard]] std::string capacity_text(const WorkingSnapshot& figures);

// "612 RPM", or "n/a" until the probes have answered.
[[nodiscard]] std::string rpm_text(const WorkingSnapshot& figures);

} // namespace brisklane::cli
