/*
 * Maps run statuses and sources to the names used in storage and exports, with one table serving
 * both directions for statuses.
 */
#include "history/run_row.hpp"

#include <array>
#include <utility>

namespace brisklane::history {

namespace {

// A new status needs an entry and a larger count; a spare slot would hold a null name, which
// status_from_name would compare.
constexpr std::array<std::pair<RunStatus, const char*>, 4> status_names { {
    { RunStatus::Done, "done" },
    { RunStatus::Failed, "failed" },
    { RunStatus::Cancelled, "cancelled" },
    { RunStatus::Skipped, "skipped" },
} };

} // namespace

const char* status_name(RunStatus status)
{
    for (const auto& [known, name] : status_names)
        if (known == status) return name;
    return "failed";
}

std::optional<RunStatus> status_from_name(const std::string& name)
{
    for (const auto& [known, text] : status_names)
        if (name == text) return known;
    return std::nullopt;
}

const char* source_name(RunSource source)
{
    return source == RunSource::Page ? "page" : "probe";
}

} // namespace brisklane::history
