#pragma once

#include "app/run_defaults.hpp"
#include "cli/history_options.hpp"
#include "cli/run_report.hpp"
#include "engine/rpm/responsiveness_stage.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace brisklane::cli {

// What the command line asks for, as given; make_config turns it into a run's settings.
struct Options {
    std::string download_url { default_download_url };
    std::string upload_url { default_upload_url };
    std::string config_url; // empty: the two URLs above
    std::uint64_t duration_secs = default_duration_secs;
    std::optional<MachineFormat> format; // none: the window's formats
    bool csv_header = false;
    bool ipv4_only = false;
    bool ipv6_only = false;
    std::string source_interface;
    std::string ca_file; // --cacert: empty for the system's authorities
    bool progress_json = false;
    bool no_loaded_latency = false;
    bool responsiveness = false;
    bool responsiveness_only = false;
    std::uint64_t responsiveness_secs = engine::default_responsiveness_secs;
    bool responsiveness_secs_given = false;
    HistoryOptions history;
};

// What the command line asks for, or the exit status when it asks for nothing more: help, the
// version, or arguments that make no sense.
[[nodiscard]] std::variant<Options, int> parse_options(int argc, char** argv);

// Writes "brisklane-cli: <message>" and the usage line to standard error; returns the exit status
// of bad arguments.
int bad_arguments(const std::string& message);

} // namespace brisklane::cli
