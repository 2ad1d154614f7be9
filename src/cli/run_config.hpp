#pragma once

#include "base/result.hpp"
#include "base/test_config.hpp"
#include "cli/options.hpp"

#include <string>
#include <string_view>

namespace brisklane::cli {

// The run's settings, or what is wrong with the options. An interface that does not exist is
// refused here, before any request.
[[nodiscard]] Result<TestConfig> make_config(const Options& options);

// A URL that cannot be a request URL is refused before any request, with the option it came from
// (for URLs read from a discovery document, the option that named the document and their field).
[[nodiscard]] Result<> check_urls(
    const TestConfig& config, std::string_view download_option, std::string_view upload_option);

// The URLs as given: the two URL options, or the document's URL when --config-url names one.
[[nodiscard]] Result<> check_given_urls(const TestConfig& config, const std::string& config_url);

// Puts the endpoints that the discovery document at `config_url` names in place of the two URL
// options. It runs before Ctrl-C is caught: nothing has been measured yet, so Ctrl-C simply ends the
// program. A client of its own keeps the run's client (built on the worker) untouched.
[[nodiscard]] Result<> take_discovered_urls(TestConfig& config, const std::string& config_url);

} // namespace brisklane::cli
