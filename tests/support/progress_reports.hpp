#pragma once

#include "base/events.hpp"

#include <variant>
#include <vector>

namespace brisklane::test {

// Every progress snapshot queued so far, in order; other events are passed over.
inline std::vector<ProgressSnapshot> take_reports(EventReceiver& receiver)
{
    std::vector<ProgressSnapshot> reports;
    for (;;) {
        auto received = receiver.try_recv();
        auto* event = std::get_if<TestEvent>(&received);
        if (!event) return reports;
        if (auto* report = std::get_if<ProgressReport>(event)) reports.push_back(report->snapshot);
    }
}

} // namespace brisklane::test
