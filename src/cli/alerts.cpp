/*
 * Turns one notice into two forms, a JSON body and a set of environment variables, and delivers it
 * through an external program, a webhook or both. deliver_alert tries each configured channel in
 * turn and gathers a line of text for each that fails. Delivery blocks the caller, so both
 * channels have a time limit: wait_for polls the program and kills it when its time is up, and
 * curl ends a slow request itself.
 */
#include "cli/alerts.hpp"

#include "base/c_deleter.hpp"
#include "cli/history_export.hpp"

#include <curl/curl.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace brisklane::cli {

namespace {

// An alert command that hangs must not hang the recorder (and so the timer) with it.
constexpr std::chrono::seconds command_limit { 30 };
constexpr long webhook_timeout_ms = 10'000;

// Uses the JSON library's number text, so the command sees a figure written as the webhook's body
// has it: 93.5 gives "93.5". An absent figure gives an empty string.
std::string alert_number(const std::optional<double>& value)
{
    return value ? nlohmann::json(*value).dump() : std::string();
}

// Waits for the command within its limit; its failure, or none.
std::optional<std::string> wait_for(pid_t child, const std::string& command)
{
    const auto end = std::chrono::steady_clock::now() + command_limit;
    int status = 0;
    for (;;) {
        // WNOHANG makes waitpid return 0 at once while the child still runs, which leads on to the
        // deadline check and a short sleep. A blocking wait could not notice that the limit has
        // passed.
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0) return "alert command " + command + ": lost track of it";
        // After the kill, the blocking waitpid collects the dead child, so no zombie process is
        // left behind.
        if (std::chrono::steady_clock::now() > end) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return "alert command " + command + ": still running after 30 s, stopped";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    if (WIFEXITED(status))
        return "alert command " + command + ": exited with " + std::to_string(WEXITSTATUS(status));
    return "alert command " + command + ": ended by signal " + std::to_string(WTERMSIG(status));
}

std::optional<std::string> run_command(const AlertNotice& notice, const std::string& command)
{
    std::vector<std::string> variables;
    // Inherited variables with this ten-character prefix are dropped. Otherwise a BRISKLANE_ERROR
    // from the caller's own environment would look like part of a notice that has no run.
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::string_view(*entry).substr(0, 10) != "BRISKLANE_") variables.emplace_back(*entry);
    for (auto& variable : alert_environment(notice))
        variables.push_back(std::move(variable));
    // The pointers are taken only once `variables` is complete: a later push_back could reallocate
    // it and leave them dangling. The strings must also stay alive until the spawn call returns.
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    // argv needs writable characters, so the program name is copied out of the const string.
    std::string program = command;
    char* argv[] = { program.data(), nullptr };
    pid_t child = -1;
    // The command is a program, not a shell line: nothing in a figure or a failure text can become
    // a command of its own.
    if (const int error = ::posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, envp.data());
        error != 0)
        return "alert command " + command + ": " + std::strerror(error);
    return wait_for(child, command);
}

std::optional<std::string> post_webhook(const AlertNotice& notice, const std::string& url)
{
    using CurlEasy = std::unique_ptr<CURL, CDeleter<curl_easy_cleanup>>;
    using CurlHeaders = std::unique_ptr<curl_slist, CDeleter<curl_slist_free_all>>;
    const CurlEasy easy(curl_easy_init());
    if (!easy) return "alert webhook: the HTTP library could not be initialised";
    // curl keeps only a pointer to POSTFIELDS data, so the body has to live until
    // curl_easy_perform returns.
    const auto body = alert_json(notice);
    CurlHeaders headers(curl_slist_append(nullptr, "content-type: application/json"));
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its timeouts, which would affect the whole process.
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, webhook_timeout_ms);
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    if (const auto code = curl_easy_perform(easy.get()); code != CURLE_OK)
        return "alert webhook " + url + ": " + curl_easy_strerror(code);
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed by default, so a 301 is reported as a failure just as a 500 is.
    if (status < 200 || status > 299) return "alert webhook " + url + ": HTTP " + std::to_string(status);
    return std::nullopt;
}

} // namespace

// Every key is present in every notice, with null for what is not known, so a receiver need not
// test for missing keys. The ordered object keeps them in the order written here.
std::string alert_json(const AlertNotice& notice)
{
    nlohmann::ordered_json object;
    object["event"] = notice.event;
    object["probe"] = notice.probe;
    object["reason"] = notice.reason;
    object["metric"] = notice.bad ? nlohmann::json(notice.bad->metric) : nlohmann::json(nullptr);
    object["measured"] = notice.bad && notice.bad->measured ? nlohmann::json(*notice.bad->measured)
                                                            : nlohmann::json(nullptr);
    object["threshold"] = notice.bad && notice.bad->threshold ? nlohmann::json(*notice.bad->threshold)
                                                              : nlohmann::json(nullptr);
    object["plan_down_mbps"]
        = notice.plan.down_mbps ? nlohmann::json(*notice.plan.down_mbps) : nlohmann::json(nullptr);
    object["plan_up_mbps"]
        = notice.plan.up_mbps ? nlohmann::json(*notice.plan.up_mbps) : nlohmann::json(nullptr);
    // The run's export line is parsed back, so it nests as an object and not as a quoted string.
    object["run"] = notice.run ? nlohmann::json::parse(run_json_line(*notice.run)) : nlohmann::json(nullptr);
    // Invalid UTF-8 in a reason or an error text is replaced; the default handler would throw and
    // the alert would be lost.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> alert_environment(const AlertNotice& notice)
{
    std::vector<std::string> variables { "BRISKLANE_EVENT=" + notice.event, "BRISKLANE_PROBE=" + notice.probe,
        "BRISKLANE_REASON=" + notice.reason,
        "BRISKLANE_METRIC=" + (notice.bad ? notice.bad->metric : std::string()),
        "BRISKLANE_MEASURED=" + alert_number(notice.bad ? notice.bad->measured : std::nullopt),
        "BRISKLANE_THRESHOLD=" + alert_number(notice.bad ? notice.bad->threshold : std::nullopt),
        "BRISKLANE_PLAN_DOWN_MBPS=" + alert_number(notice.plan.down_mbps),
        "BRISKLANE_PLAN_UP_MBPS=" + alert_number(notice.plan.up_mbps) };
    // These variables are left out altogether without a run, as for a gap, while the ones above
    // are set but may be empty.
    if (notice.run) {
        const auto& run = *notice.run;
        variables.push_back("BRISKLANE_STARTED=" + rfc3339_ms(run.started_unix_ms));
        variables.push_back("BRISKLANE_DOWNLOAD_MBPS=" + alert_number(run.download_mbps));
        variables.push_back("BRISKLANE_UPLOAD_MBPS=" + alert_number(run.upload_mbps));
        variables.push_back("BRISKLANE_LATENCY_MS=" + alert_number(run.latency_ms));
        variables.push_back("BRISKLANE_ERROR=" + run.error.value_or(""));
    }
    return variables;
}

// A failing command does not stop the webhook from being tried.
std::vector<std::string> deliver_alert(const AlertNotice& notice, const AlertOptions& options)
{
    std::vector<std::string> failures;
    if (!options.command.empty())
        if (auto failed = run_command(notice, options.command)) failures.push_back(std::move(*failed));
    if (!options.webhook.empty())
        if (auto failed = post_webhook(notice, options.webhook)) failures.push_back(std::move(*failed));
    return failures;
}

} // namespace brisklane::cli
