/*
 * Decides whether a recording run may start, and keeps the state that decision needs in the
 * history store. skip_if_asked takes a lock beside the history file, then looks at the back-off
 * count and the month's data budget; a refusal is stored as a skipped run. After a run
 * note_back_off sets the count, which later calls of skip_if_asked use up one skip at a time. Both
 * must use the same probe name, since it is part of the setting's key. Where the store cannot be
 * opened or read, the run goes ahead.
 */
#include "cli/record_gate.hpp"

#include "cli/exit_status.hpp"
#include "cli/history_export.hpp"
#include "cli/run_history.hpp"
#include "history/history_store.hpp"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace brisklane::cli {

namespace {

// Runs skipped after a server said 429 or 503: at an hourly timer, two hours of rest.
constexpr int back_off_runs = 2;

std::int64_t now_unix_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Midnight UTC on the first of the current month, whatever the local time zone: the budget starts
// afresh at that moment.
std::int64_t month_start_unix_ms()
{
    using namespace std::chrono;
    const auto today = floor<days>(system_clock::now());
    const year_month_day date(today);
    return duration_cast<milliseconds>(sys_days(date.year() / date.month() / 1).time_since_epoch()).count();
}

// The same name marks skipped runs, selects the runs that count towards the budget and keys the
// back-off, so these agree for one probe.
std::string probe_name(const Options& options)
{
    return options.history.probe.empty() ? host_name() : options.history.probe;
}

// Keeps a skipped run with its reason; the exit status.
int skip(
    history::HistoryStore& store, const TestConfig& config, const Options& options, const std::string& why)
{
    history::RunRow row;
    row.run_id = history::new_run_id();
    row.started_unix_ms = now_unix_ms();
    row.ended_unix_ms = row.started_unix_ms;
    row.probe = probe_name(options);
    row.download_url = stored_url(config.download_url);
    row.upload_url = stored_url(config.upload_url);
    row.program_version = BRISKLANE_VERSION;
    row.status = history::RunStatus::Skipped;
    row.error = why;
    // Said before the store is tried, so the reason is seen even when recording it fails.
    std::fprintf(stderr, "Skipped: %s\n", why.c_str());
    if (auto failed = store.record(row)) {
        std::fprintf(stderr, "Error: %s; the skip was not recorded\n", failed->text.c_str());
        return exit_history_failed;
    }
    // A skip counts as success, so a timer does not report it as a failed job.
    return exit_success;
}

// Adds up what this probe's runs have moved since the month began; a run without byte counts adds
// 0. Reaching the budget exactly already counts as spent. With a budget of 5000000000 bytes and
// 5240000000 moved, the text says 5 GB and 5.2 GB.
std::optional<std::string> budget_spent(history::HistoryStore& store, const Options& options)
{
    if (!options.history.budget_bytes) return std::nullopt;
    history::RunFilter filter;
    filter.since_unix_ms = month_start_unix_ms();
    filter.probe = probe_name(options);
    const auto runs = store.list(filter);
    if (!std::holds_alternative<std::vector<history::RunRow>>(runs)) return std::nullopt;
    std::uint64_t spent = 0;
    for (const auto& run : std::get<std::vector<history::RunRow>>(runs))
        spent += static_cast<std::uint64_t>(run.download_bytes.value_or(0) + run.upload_bytes.value_or(0));
    if (spent < *options.history.budget_bytes) return std::nullopt;
    char text[160];
    std::snprintf(text, sizeof text, "the monthly data budget of %g GB is spent (%.1f GB this month)",
        static_cast<double>(*options.history.budget_bytes) / 1e9, static_cast<double>(spent) / 1e9);
    return text;
}

// Each call that finds a count above zero uses up one skip. From 2, the first call stores 1 and
// skips, the second stores 0 and skips, and the third lets the run go. A missing or non-numeric
// setting reads as 0.
std::optional<std::string> backing_off(history::HistoryStore& store, const std::string& probe)
{
    const auto kept = store.setting("backoff:" + probe);
    if (!std::holds_alternative<std::optional<std::string>>(kept)) return std::nullopt;
    const auto& text = std::get<std::optional<std::string>>(kept);
    const int left = text ? std::atoi(text->c_str()) : 0;
    if (left <= 0) return std::nullopt;
    // If the lower count cannot be stored the run goes ahead; skipping regardless could repeat
    // without end.
    if (store.set_setting("backoff:" + probe, std::to_string(left - 1))) return std::nullopt;
    return "backing off after the server answered 429 or 503 (" + std::to_string(left) + " more run"
        + (left == 1 ? "" : "s") + " to skip, this one included)";
}

} // namespace

RecordLock::RecordLock(int descriptor)
    : m_descriptor(descriptor)
{
}

// Closing the descriptor gives up the flock. The lock file itself stays for the next run.
RecordLock::~RecordLock()
{
    ::close(m_descriptor);
}

std::optional<int> skip_if_asked(
    const TestConfig& config, const Options& options, std::unique_ptr<RecordLock>& lock)
{
    if (!options.history.record || options.history.alerts.confirming) return std::nullopt;
    const auto path = history_file(options.history.file);
    auto opened = history::HistoryStore::open(path);
    // A file that cannot be opened is reported after the run, whose figures still count.
    if (!std::holds_alternative<history::HistoryStore>(opened)) return std::nullopt;
    auto& store = std::get<history::HistoryStore>(opened);
    // Close-on-exec keeps programs started during the run from inheriting the descriptor and
    // holding the lock after this process has ended.
    const int descriptor = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor >= 0) {
        if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
            ::close(descriptor);
            return skip(store, config, options, "another recording run of this history is in progress");
        }
        lock = std::make_unique<RecordLock>(descriptor);
    }
    // Checked under the lock, so a run turned away by another recorder does not use up a skip, and
    // before the budget, so the count falls even in a month whose budget is spent.
    if (auto why = backing_off(store, probe_name(options))) return skip(store, config, options, *why);
    if (auto why = budget_spent(store, options)) return skip(store, config, options, *why);
    return std::nullopt;
}

// Recognises the server's answer by the words in the failure text, so that wording must keep "HTTP
// 429" and "HTTP 503". The count is set, not added to: a repeated 429 starts again at 2.
void note_back_off(
    const HistoryOptions& options, const std::string& probe, const std::optional<std::string>& error)
{
    if (!error
        || (error->find("HTTP 429") == std::string::npos && error->find("HTTP 503") == std::string::npos))
        return;
    auto opened = history::HistoryStore::open(history_file(options.file));
    if (auto* store = std::get_if<history::HistoryStore>(&opened))
        if (auto failed = store->set_setting("backoff:" + probe, std::to_string(back_off_runs)))
            std::fprintf(stderr, "Error: %s\n", failed->text.c_str());
}

} // namespace brisklane::cli
