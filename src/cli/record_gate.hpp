#pragma once

#include "cli/options.hpp"
#include "history/run_row.hpp"

#include <memory>
#include <optional>
#include <string>

namespace brisklane::cli {

// Held for a recording run: a second recorder of the same history waits for none and skips.
class RecordLock {
public:
    explicit RecordLock(int descriptor);
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;
    ~RecordLock();

private:
    int m_descriptor;
};

// Before a recorded run: the lock beside the history file, then the monthly budget and the
// back-off after a server's 429 or 503. Returns the exit status when the run is skipped (the skip
// itself is kept in the history and said on standard error), or none with `lock` held.
[[nodiscard]] std::optional<int> skip_if_asked(
    const TestConfig& config, const Options& options, std::unique_ptr<RecordLock>& lock);

// After a recorded run: a server that answered 429 or 503 makes the next runs skip.
void note_back_off(
    const HistoryOptions& options, const std::string& probe, const std::optional<std::string>& error);

} // namespace brisklane::cli
