/*
 * Posts recorded runs as JSON to a history server, with the local store as the queue. send_runs
 * queues the given run, then posts the waiting ones one by one and takes each off the queue once
 * it is accepted or refused for good. The first answer that is neither ends the loop, and the rest
 * stay queued. A failure status passed in is returned unchanged, so trouble with sending never
 * hides why the measurement failed.
 */
#include "cli/result_sender.hpp"

#include "base/c_deleter.hpp"
#include "cli/exit_status.hpp"
#include "history/run_json.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace brisklane::cli {

namespace {

// A server that keeps a history answers in milliseconds; one that does not within this is down.
constexpr long send_timeout_ms = 10000;
// Part of the 10 seconds above, not added to them. An unreachable server costs this once per
// measurement, since send_runs stops at the first run without an answer.
constexpr long send_connect_timeout_ms = 5000;
// Runs sent after one measurement at most: a probe back after a month away catches up over a few
// runs rather than holding its timer for minutes.
constexpr std::size_t most_sent_per_run = 200;

struct Answer {
    long status = 0; // 0: no answer at all
    std::string text; // the server's one line, or what kept the request from being answered
};

// Called by curl for each piece of the body. With 500 characters kept, a piece of 100 adds only
// 12.
std::size_t keep_answer(char* data, std::size_t size, std::size_t count, void* answer)
{
    auto& text = static_cast<Answer*>(answer)->text;
    // The server's reason is one line; a long body is no server of ours.
    if (text.size() < 512) text.append(data, std::min<std::size_t>(size * count, 512 - text.size()));
    // The full size is reported even when text was dropped; a smaller number makes curl abort the
    // transfer, and the answer would be lost.
    return size * count;
}

Answer post_run(const history::RunRow& run, const ReportOptions& options)
{
    using CurlEasy = std::unique_ptr<CURL, CDeleter<curl_easy_cleanup>>;
    using CurlHeaders = std::unique_ptr<curl_slist, CDeleter<curl_slist_free_all>>;
    const CurlEasy easy(curl_easy_init());
    if (!easy) return { 0, "the HTTP library could not be initialised" };
    // curl does not copy the body or the header list, so both must live until the transfer is
    // over.
    const auto body = history::run_json_line(run);
    const auto authorization = "authorization: Bearer " + options.token;
    CurlHeaders headers(curl_slist_append(nullptr, "content-type: application/json"));
    curl_slist_append(headers.get(), authorization.c_str());
    Answer answer;
    curl_easy_setopt(easy.get(), CURLOPT_URL, options.url.c_str());
    // Keeps curl from using signals for its timeouts, which would affect the whole process.
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, send_timeout_ms);
    curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, send_connect_timeout_ms);
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, keep_answer);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
    if (!options.ca_file.empty()) curl_easy_setopt(easy.get(), CURLOPT_CAINFO, options.ca_file.c_str());
    if (const auto code = curl_easy_perform(easy.get()); code != CURLE_OK)
        return { 0, curl_easy_strerror(code) };
    // An HTTP error is still a completed transfer to curl, so 4xx and 5xx arrive here with the
    // server's reason.
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.status);
    // The text is placed inside one-line messages, so line ends at its end are removed.
    while (!answer.text.empty() && (answer.text.back() == '\n' || answer.text.back() == '\r'))
        answer.text.pop_back();
    return answer;
}

// Whether the server will not take this run however often it is sent: its body is at fault.
bool refused_for_good(long status)
{
    // 401 can change with another token, and 408 and 429 can pass with time, so those runs keep
    // waiting. No answer (0), redirects and 5xx lie outside the range and wait too.
    return status >= 400 && status < 500 && status != 401 && status != 408 && status != 429;
}

} // namespace

int send_runs(history::HistoryStore& store, std::int64_t run_id, const ReportOptions& options, int status)
{
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Queued before anything is sent, so the run is kept for a later attempt if the server cannot
    // be reached.
    if (auto failed = store.queue_for_sending(run_id, options.url, now.count())) {
        std::fprintf(
            stderr, "Error: %s; the run was not queued for %s\n", failed->text.c_str(), options.url.c_str());
        return status == exit_success ? exit_history_failed : status;
    }
    auto queued = store.queued_runs(options.url, most_sent_per_run);
    if (auto* failed = std::get_if<history::StoreFailure>(&queued)) {
        std::fprintf(stderr, "Error: %s\n", failed->text.c_str());
        return status == exit_success ? exit_history_failed : status;
    }
    bool all_sent = true;
    const auto& runs = std::get<std::vector<history::RunRow>>(queued);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto answer = post_run(runs[i], options);
        const bool delivered = answer.status == 200 || answer.status == 201;
        if (!delivered && !refused_for_good(answer.status)) {
            // Counts this run and those after it: with five queued and a failure at the third, i
            // is 2 and "3 runs wait" is printed.
            std::fprintf(stderr, "Not sent to %s: %s; %zu run%s wait%s for the next run\n",
                options.url.c_str(),
                answer.status == 0 ? answer.text.c_str()
                                   : ("HTTP " + std::to_string(answer.status) + " " + answer.text).c_str(),
                runs.size() - i, runs.size() - i == 1 ? "" : "s", runs.size() - i == 1 ? "s" : "");
            return status == exit_success ? exit_report_failed : status;
        }
        if (!delivered) {
            // A refusal for good does not end the loop; the run leaves the queue below, so it
            // cannot hold up those behind it.
            all_sent = false;
            std::fprintf(stderr,
                "Error: %s refused the run of %s for good (HTTP %ld %s); it stays in the history only\n",
                options.url.c_str(), history::rfc3339_ms(runs[i].started_unix_ms).c_str(), answer.status,
                answer.text.c_str());
        }
        // Done after each run rather than once at the end, so stopping halfway does not send the
        // earlier ones again.
        if (auto failed = store.unqueue(runs[i].run_id)) {
            std::fprintf(stderr, "Error: %s\n", failed->text.c_str());
            return status == exit_success ? exit_history_failed : status;
        }
    }
    // A refused run turns only a success into exit_report_failed; if the measurement had failed
    // already, its own status stands.
    return all_sent || status != exit_success ? status : exit_report_failed;
}

} // namespace brisklane::cli
