#pragma once

#include "base/channel.hpp"
#include "base/measurements.hpp"

#include <string>
#include <variant>

namespace brisklane {

// What the worker tells the window, in order, over the run's channel.
struct StatusText {
    std::string text;
};
struct ProgressReport {
    ProgressSnapshot snapshot;
};
struct RunResults {
    TestResults results;
};
// The failure text without any prefix; the window adds "Error: ".
struct RunError {
    std::string text;
};
// Always the last event of a run.
struct Finished { };
// The working-conditions stage, which a run that asked for it sends after `RunResults`: the
// running direction after each interval (and at its start, with no interval yet), and each
// direction that finished, once the stage has ended.
struct WorkingProgress {
    WorkingSnapshot snapshot;
};
struct WorkingResult {
    WorkingSnapshot figures;
};

// The variant order is the event's tag and must not change; new events go at the end.
using TestEvent = std::variant<StatusText, ProgressReport, RunResults, RunError, Finished, WorkingProgress,
    WorkingResult>;

using EventSender = Sender<TestEvent>;
using EventReceiver = Receiver<TestEvent>;

} // namespace brisklane
