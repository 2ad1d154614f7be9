// brisklane-cli: one measurement run from a terminal or a script, with the window's defaults and
// formats. The run itself is the window's: run_test on the app's worker thread, reporting through
// the event channel, stopped through the CancelFlag.

#include "app/trim.hpp"
#include "cli/exit_status.hpp"
#include "cli/history_command.hpp"
#include "cli/measurement.hpp"
#include "cli/options.hpp"
#include "cli/record_gate.hpp"
#include "cli/run_config.hpp"
#include "cli/run_report.hpp"
#include "engine/http/http_client.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace brisklane::cli {

namespace {

// Writes "Error: <text>" for a run that cannot start; returns `status`.
int refuse(int status, const std::string& text)
{
    std::fprintf(stderr, "Error: %s\n", text.c_str());
    return status;
}

int print_csv_header(const Options& options)
{
    std::printf("%s\n", csv_header(options.responsiveness || options.responsiveness_only).c_str());
    return exit_success;
}

// Takes the endpoints from the discovery document at `config_url`; the exit status when that fails.
int use_discovery_document(TestConfig& config, const std::string& config_url)
{
    if (const auto taken = take_discovered_urls(config, config_url); !taken)
        return refuse(exit_run_failed, taken.error());
    if (const auto urls = check_urls(config, "--config-url: large_download_url", "--config-url: upload_url");
        !urls)
        return refuse(exit_bad_arguments, urls.error());
    return exit_success;
}

int run(int argc, char** argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "history") return run_history_command(argc - 1, argv + 1);
    auto parsed = parse_options(argc, argv);
    if (const auto* status = std::get_if<int>(&parsed)) return *status;
    const Options& options = std::get<Options>(parsed);
    if (options.csv_header) return print_csv_header(options);
    auto config = make_config(options);
    if (!config) return bad_arguments(config.error());
    const auto config_url = trim_white_space(options.config_url);
    if (const auto checked = check_given_urls(*config, config_url); !checked)
        return refuse(exit_bad_arguments, checked.error());

    // curl's global state must exist before the worker starts and outlive every handle.
    const engine::CurlGlobal curl;
    if (!curl.ok()) return refuse(exit_run_failed, "the HTTP library could not be initialised");
    if (!config_url.empty()) {
        if (const int status = use_discovery_document(*config, config_url); status != exit_success)
            return status;
    }
    std::unique_ptr<RecordLock> record_lock;
    if (const auto skipped = skip_if_asked(*config, options, record_lock)) return *skipped;
    return measure(*config, options);
}

} // namespace

} // namespace brisklane::cli

int main(int argc, char** argv)
{
    return brisklane::cli::run(argc, argv);
}
