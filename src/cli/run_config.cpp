/*
 * Turns the command-line options into a TestConfig and refuses bad input early. make_config trims
 * the URLs and checks the interface and the CA file. check_given_urls then judges the form of the
 * URLs, and take_discovered_urls puts those of a discovery document in their place. The TestConfig
 * is all that these steps share, and its route must be set first, because the later steps read it.
 */
#include "cli/run_config.hpp"

#include "app/run_defaults.hpp"
#include "app/trim.hpp"
#include "base/cancel_flag.hpp"
#include "engine/http/http_client.hpp"
#include "engine/http/url.hpp"
#include "engine/rpm/discovery_document.hpp"
#include "platform/local_interface.hpp"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>

namespace brisklane::cli {

namespace {

// With both flags set ipv4_only wins, as it is tested first.
IpVersion ip_version(const Options& options)
{
    if (options.ipv4_only) return IpVersion::V4;
    if (options.ipv6_only) return IpVersion::V6;
    return IpVersion::Any;
}

// Found before any request, as curl would only say "problem with the CA cert" at the first one.
Result<> check_ca_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return fail("--cacert " + path + ": the file cannot be read");
    // Only the PEM header line is looked for and the body is not parsed, so passing here does not
    // prove that the certificate can be used. An empty file ends in the failure below.
    for (std::string line; std::getline(file, line);)
        if (line.starts_with("-----BEGIN CERTIFICATE-----")) return {};
    return fail("--cacert " + path + ": no PEM certificate in the file");
}

} // namespace

Result<TestConfig> make_config(const Options& options)
{
    TestConfig config { trim_white_space(options.download_url), trim_white_space(options.upload_url),
        std::chrono::seconds(static_cast<std::int64_t>(options.duration_secs)) };
    config.route = NetworkRoute { ip_version(options), options.source_interface, options.ca_file };
    config.loaded_latency = !options.no_loaded_latency;
    // The stage follows only a run that measured its six results.
    config.responsiveness = options.responsiveness;
    // Tested after the trim, so that a URL of white space alone counts as missing.
    if (config.download_url.empty() || config.upload_url.empty())
        return fail(std::string(urls_required_text));
    if (!config.route.source_interface.empty()
        && !platform::local_interface_exists(config.route.source_interface))
        return fail("--interface " + config.route.source_interface
            + ": no network interface of this name and no address of this machine");
    if (!options.ca_file.empty()) {
        if (auto checked = check_ca_file(options.ca_file); !checked) return fail(checked.error());
    }
    return config;
}

Result<> check_urls(
    const TestConfig& config, std::string_view download_option, std::string_view upload_option)
{
    // The pairs hold pointers, so no URL is copied. The download URL comes first: when both are
    // bad, only its error is reported.
    for (const auto& [option, url] : { std::pair { download_option, &config.download_url },
             std::pair { upload_option, &config.upload_url } }) {
        if (auto checked = engine::check_request_url(*url, config.route.ip_version); !checked)
            return fail(std::string(option) + ": " + checked.error());
    }
    return {};
}

Result<> check_given_urls(const TestConfig& config, const std::string& config_url)
{
    // With a document URL the two URL options are not checked, since take_discovered_urls
    // overwrites them.
    if (config_url.empty()) return check_urls(config, "--download-url", "--upload-url");
    if (auto checked = engine::check_request_url(config_url, config.route.ip_version); !checked)
        return fail("--config-url: " + checked.error());
    return {};
}

Result<> take_discovered_urls(TestConfig& config, const std::string& config_url)
{
    auto client = engine::build_http_client(Span {}, config.route);
    if (!client) return fail(client.error());
    auto urls = engine::fetch_discovery_document(*client, config_url, CancelFlag {});
    if (!urls) return fail(std::move(urls).error());
    // Reached only after the fetch succeeded, so a failure leaves both URLs as they were.
    config.download_url = std::move(urls->large_download_url);
    config.upload_url = std::move(urls->upload_url);
    return {};
}

} // namespace brisklane::cli
