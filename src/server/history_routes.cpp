/*
 * Answers the history's HTTP requests: results sent in, sign-in, reads of the runs, the monthly
 * report and the metrics. answer_history picks a handler by path; results, sign-in and metrics
 * decide for themselves who may ask, while the other paths pass refuse_reader first. Handlers stop
 * at the first refusal, often carried as the Reply side of a variant, and a store failure becomes
 * a 503. Sessions and attempt counts live in the context's memory without a lock, because
 * HistoryDesk answers on its one thread.
 */
#include "server/history_routes.hpp"

#include "history/incident.hpp"
#include "history/run_json.hpp"
#include "server/history_report.hpp"
#include "server/result_intake.hpp"
#include "server/run_columns.hpp"
#include "server/server_metrics.hpp"
#include "server/tokens.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/http/field.hpp>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <variant>

namespace brisklane::server {

namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

constexpr std::string_view results_path = "/__results";
// The sign-in and the reading paths stay under /history because the session cookie is set for that
// path; a browser would not send it elsewhere.
constexpr std::string_view sign_in_path = "/history/sign-in";
constexpr std::string_view runs_path = "/history/runs";
constexpr std::string_view csv_path = "/history/export.csv";
constexpr std::string_view jsonl_path = "/history/export.jsonl";
constexpr std::string_view report_path = "/history/report";
// The last results cover the pairs of probe and target heard from in this time, at most this many:
// a page's devices name themselves, and a scrape must stay small whatever they typed.
constexpr auto last_results_window = std::chrono::hours(24 * 30);
constexpr std::size_t most_last_results = 500;

constexpr std::string_view session_cookie = "brisklane_session";
// A browser stays signed in for a month of evenings; a restart of the server signs it out.
constexpr auto session_life = std::chrono::hours(24 * 30);
constexpr std::size_t most_sessions = 10000;
// Guessing a 256-bit token is hopeless anyway; the limit keeps a guesser from costing us a hash
// and a read of the tokens thousands of times a second.
constexpr int sign_ins_per_window = 10;
constexpr auto sign_in_window = 15min;
// A device that runs the page's test back to back sends one result a minute or so.
constexpr int page_results_per_hour = 60;
constexpr auto default_range = std::chrono::hours(24 * 7);
constexpr std::size_t most_logged_clients = 10000;

// The history's answers are for this server's own page: unlike the speed test's, no other origin
// may read them.
Reply history_reply(
    http::status status, std::string text, std::string_view content_type = "text/plain; charset=utf-8")
{
    // The cross-origin headers come off after text_reply has built the answer, so every answer of
    // the history has to be made through this function. nosniff keeps a browser from taking an
    // export that holds a device's own words for HTML.
    auto reply = text_reply(status, std::move(text));
    reply.message.set(http::field::content_type, content_type);
    reply.message.erase(http::field::access_control_allow_origin);
    reply.message.erase("timing-allow-origin");
    reply.message.erase(http::field::access_control_expose_headers);
    reply.message.set("x-content-type-options", "nosniff");
    return reply;
}

Reply unavailable(const history::StoreFailure& failure)
{
    // The file's name and the cause are for the server's owner, not for every client.
    std::fprintf(stderr, "Error: %s\n", failure.text.c_str());
    auto reply
        = history_reply(http::status::service_unavailable, "The history is unavailable; try again later.\n");
    reply.message.set(http::field::retry_after, "60");
    return reply;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns "a%20b+c" into "a b c". A % without two hex digits after it stays as it is, so "100%"
// survives and no text is refused.
std::string percent_decoded(std::string_view text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            decoded += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0
            && hex_digit(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// Whether the client has used up its attempts in the current window; counts this one when not.
bool over_limit(AttemptLog& log, int most, std::chrono::steady_clock::duration window,
    std::chrono::steady_clock::time_point now)
{
    // The window does not slide: it opens at the first attempt after the old one ran out, and ten
    // sign-ins in its first minute leave none until its 15 minutes are over. A refused attempt is
    // not counted and does not prolong the wait.
    if (now - log.window_start >= window) log = { now, 0 };
    if (log.count >= most) return true;
    ++log.count;
    return false;
}

// The client's log; a map grown large with clients of the past sheds those whose window is over, so
// that a crowd of addresses cannot grow it without end.
AttemptLog& attempts_of(std::map<ConnectionCount::Client, AttemptLog>& logs,
    const boost::asio::ip::address& client, std::chrono::steady_clock::duration window,
    std::chrono::steady_clock::time_point now)
{
    // Only logs whose window is over are shed, so nobody gets fresh attempts by it. `window` has
    // to be the one that over_limit is given for the same map.
    if (logs.size() >= most_logged_clients)
        std::erase_if(logs, [&](const auto& entry) { return now - entry.second.window_start >= window; });
    return logs[ConnectionCount::client_of(client)];
}

std::optional<std::string> cookie_value(std::string_view cookies, std::string_view name)
{
    while (!cookies.empty()) {
        const auto end = cookies.find(';');
        auto pair = cookies.substr(0, end);
        cookies = end == std::string_view::npos ? std::string_view {} : cookies.substr(end + 1);
        while (!pair.empty() && pair.front() == ' ')
            pair.remove_prefix(1);
        // The name must be followed at once by "=", so a cookie whose name merely begins the same
        // way does not match. The first match wins.
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
    }
    return std::nullopt;
}

using Tokens = std::vector<history::TokenEntry>;

// The refusal of a reader without a read token or a session; none when the reader may read.
std::optional<Reply> refuse_reader(const HistoryAsk& ask, HistoryContext& context)
{
    if (context.settings.is_public) return std::nullopt;
    // The tokens are read from the store for each request, so a revoked one stops working at the
    // next.
    auto tokens = context.store.tokens();
    if (auto* failed = std::get_if<history::StoreFailure>(&tokens)) return unavailable(*failed);
    const auto& kept = std::get<Tokens>(tokens);
    // A bearer token settles the matter alone: a wrong one is refused even when the cookie holds a
    // good session.
    if (const auto token = bearer_token(ask.authorization)) {
        const auto found = find_token(kept, token_hash(*token));
        if (found && found->kind == history::TokenKind::Read) return std::nullopt;
        return history_reply(http::status::unauthorized, "That is not a read token of this server.\n");
    }
    if (const auto id = cookie_value(ask.cookie, session_cookie)) {
        // Sessions are kept under the hash of the cookie's value. A live session is not enough:
        // once the token it was opened with is gone from the store, or is no read token, the
        // session no longer opens the history, although its month is not over.
        const auto session = context.memory.sessions.find(token_hash(*id));
        if (session != context.memory.sessions.end() && session->second.expires > context.now
            && std::any_of(kept.begin(), kept.end(), [&](const history::TokenEntry& token) {
                   return token.name == session->second.token_name && token.kind == history::TokenKind::Read;
               }))
            return std::nullopt;
    }
    auto reply = history_reply(http::status::unauthorized, "Sign in with a read token to see the history.\n");
    reply.message.set(http::field::www_authenticate, "Bearer realm=\"brisklane history\"");
    return reply;
}

std::string trimmed_body(std::string_view text)
{
    // std::isspace is undefined for a negative char, hence the cast. Trimming lets a token pasted
    // with a line end still match.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0)
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0)
        text.remove_suffix(1);
    return std::string(text);
}

void keep_session(HistoryMemory& memory, const std::string& id_hash, SignedIn session,
    std::chrono::system_clock::time_point now)
{
    if (memory.sessions.size() >= most_sessions)
        std::erase_if(memory.sessions, [&](const auto& entry) { return entry.second.expires <= now; });
    // When all the kept sessions are still live, one goes from the front of the container,
    // whatever its age, and its browser has to sign in again. That holds the number at
    // most_sessions.
    if (memory.sessions.size() >= most_sessions) memory.sessions.erase(memory.sessions.begin());
    memory.sessions[id_hash] = std::move(session);
}

Reply sign_in(const HistoryAsk& ask, HistoryContext& context)
{
    // The attempt is counted before the token is looked at, so good sign-ins use up attempts too,
    // and one over the limit costs no read of the store.
    auto& attempts = attempts_of(context.memory.sign_ins, ask.client, sign_in_window, context.steady_now);
    if (over_limit(attempts, sign_ins_per_window, sign_in_window, context.steady_now)) {
        auto reply = history_reply(http::status::too_many_requests,
            "Too many sign-in attempts from this address; try again later.\n");
        // The whole window of 15 minutes in seconds, the longest the client may have to wait.
        reply.message.set(http::field::retry_after, "900");
        return reply;
    }
    auto tokens = context.store.tokens();
    if (auto* failed = std::get_if<history::StoreFailure>(&tokens)) return unavailable(*failed);
    const auto found = find_token(std::get<Tokens>(tokens), token_hash(trimmed_body(ask.body)));
    if (!found || found->kind != history::TokenKind::Read)
        return history_reply(http::status::unauthorized, "That is not a read token of this server.\n");
    const auto id = new_token();
    if (!id) return history_reply(http::status::internal_server_error, "No session could be made.\n");
    // The browser gets the id and the memory only its hash, the form in which refuse_reader looks
    // it up.
    keep_session(context.memory, token_hash(*id), { found->name, context.now + session_life }, context.now);
    auto reply = history_reply(http::status::no_content, "");
    // A 204 has no body, so it is emptied before prepare_payload works out the length headers
    // anew.
    reply.message.body().clear();
    reply.message.prepare_payload();
    // HttpOnly keeps the id from the page's scripts, and SameSite=Strict keeps it off requests
    // that other sites start. Max-Age is session_life in seconds, 2592000, so browser and server
    // let go of the session together.
    std::string cookie = std::string(session_cookie) + "=" + *id
        + "; HttpOnly; SameSite=Strict; Path=/history; Max-Age="
        + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(session_life).count());
    // Over plain HTTP a browser would not send a Secure cookie back, and the sign-in would be
    // lost.
    if (ask.https) cookie += "; Secure";
    reply.message.set(http::field::set_cookie, cookie);
    return reply;
}

std::int64_t clock_unix_ms(std::chrono::system_clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// Who sent a result: a probe by its token, or the page from an address that ran a test lately.
std::variant<ResultSender, Reply> result_sender(const HistoryAsk& ask, HistoryContext& context)
{
    // Any authorization at all makes this a probe's request: a bad one is refused and does not
    // fall back to the page's rules.
    if (!ask.authorization.empty()) {
        const auto token = bearer_token(ask.authorization);
        if (!token)
            return history_reply(http::status::unauthorized, "The authorization is not a bearer token.\n");
        auto tokens = context.store.tokens();
        if (auto* failed = std::get_if<history::StoreFailure>(&tokens)) return unavailable(*failed);
        const auto found = find_token(std::get<Tokens>(tokens), token_hash(*token));
        if (!found) return history_reply(http::status::unauthorized, "Unknown or revoked token.\n");
        if (found->kind != history::TokenKind::Probe)
            return history_reply(http::status::unauthorized, "A read token cannot send runs.\n");
        return ResultSender { history::RunSource::Probe, found->name };
    }
    if (!context.served_test(ask.client))
        return history_reply(http::status::forbidden,
            "No test was run from this address in the last 10 minutes; a probe sends its token.\n");
    // Reached only by addresses that ran a test, so others leave no log behind. A result that
    // later proves malformed has still used one of the 60.
    auto& sent = attempts_of(context.memory.page_results, ask.client, 1h, context.steady_now);
    if (over_limit(sent, page_results_per_hour, 1h, context.steady_now)) {
        auto reply = history_reply(
            http::status::too_many_requests, "Too many results from this address this hour.\n");
        reply.message.set(http::field::retry_after, "3600");
        return reply;
    }
    return ResultSender {};
}

Reply take_result(const HistoryAsk& ask, HistoryContext& context)
{
    // The checks go from cheap to dear: the size, then the sender, then the parsing, and the
    // store's write last.
    if (ask.body.size() > max_result_bytes)
        return history_reply(http::status::payload_too_large, "The result is larger than 4096 bytes.\n");
    auto sender = result_sender(ask, context);
    if (auto* refused = std::get_if<Reply>(&sender)) return std::move(*refused);
    auto row = read_result(ask.body, std::get<ResultSender>(sender), clock_unix_ms(context.now));
    if (!row) return history_reply(http::status::bad_request, row.error() + "\n");
    // Set after the parsing, so that this line and nothing in the body decides which address is
    // kept.
    row->client_address = kept_address(ask.client, context.settings.keep_addresses);
    auto added = context.store.add(*row);
    if (auto* failed = std::get_if<history::StoreFailure>(&added)) return unavailable(*failed);
    // HistoryDesk::count_result goes by these statuses: 201 counts as stored, 200 as neither, any
    // other as refused. A sender whose answer got lost can therefore send the run again without
    // its being counted twice.
    if (std::get<bool>(added)) return history_reply(http::status::created, "Stored.\n");
    return history_reply(http::status::ok, "Already stored.\n");
}

// The range and probe a read asks for, or the refusal of a bad one.
std::variant<history::RunFilter, Reply> read_filter(const HistoryAsk& ask, const HistoryContext& context)
{
    history::RunFilter filter;
    for (auto [name, slot] :
        { std::pair { "since", &filter.since_unix_ms }, { "until", &filter.until_unix_ms } }) {
        const auto text = query_value(ask.query, name);
        if (!text) continue;
        std::int64_t value = 0;
        // from_chars stops at the first character that does not belong to the number, so `end`
        // must be the end of the text: "12x" is refused, as are an empty value, a negative one and
        // one too large for 64 bits.
        const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
        if (error != std::errc() || end != text->data() + text->size() || value < 0)
            return history_reply(
                http::status::bad_request, std::string(name) + ": a time in milliseconds since 1970 (UTC)\n");
        *slot = value;
    }
    // One past now, so that a `since` of this very millisecond still passes the check below.
    if (!filter.until_unix_ms) filter.until_unix_ms = clock_unix_ms(context.now) + 1;
    // Counted back from `until` and not from now: an old `until` alone gives the seven days before
    // it, 604,800,000 ms.
    if (!filter.since_unix_ms)
        filter.since_unix_ms = *filter.until_unix_ms
            - std::chrono::duration_cast<std::chrono::milliseconds>(default_range).count();
    if (*filter.since_unix_ms >= *filter.until_unix_ms)
        return history_reply(http::status::bad_request, "since: must be before until\n");
    filter.probe = query_value(ask.query, "probe");
    return filter;
}

// Both bounds of `range` must be set, as read_filter leaves them, since they are dereferenced
// here.
Reply columns_reply(const history::RunFilter& range, HistoryContext& context)
{
    auto chart = history::read_chart_runs(context.store, range);
    if (auto* failed = std::get_if<history::StoreFailure>(&chart)) return unavailable(*failed);
    auto plan = context.store.plan();
    if (auto* failed = std::get_if<history::StoreFailure>(&plan)) return unavailable(*failed);
    return history_reply(http::status::ok,
        runs_columns(std::get<history::ChartRuns>(chart), std::get<history::Plan>(plan), *range.since_unix_ms,
            *range.until_unix_ms),
        "application/json");
}

Reply runs_reply(const HistoryAsk& ask, HistoryContext& context, std::string_view path)
{
    auto filter = read_filter(ask, context);
    if (auto* refused = std::get_if<Reply>(&filter)) return std::move(*refused);
    const auto& range = std::get<history::RunFilter>(filter);
    if (path == runs_path) return columns_reply(range, context);
    auto runs = context.store.list(range);
    if (auto* failed = std::get_if<history::StoreFailure>(&runs)) return unavailable(*failed);
    const auto& rows = std::get<std::vector<history::RunRow>>(runs);
    // Any path but the CSV one gets JSON lines. The whole export is put together in memory before
    // it is sent.
    const bool csv = path == csv_path;
    std::string body = csv ? history::history_csv_header() : std::string();
    for (const auto& row : rows)
        body += csv ? history::run_csv_line(row) : history::run_json_line(row);
    auto reply = history_reply(http::status::ok, std::move(body),
        csv ? "text/csv; charset=utf-8" : "application/x-ndjson; charset=utf-8");
    reply.message.set(http::field::content_disposition,
        csv ? "attachment; filename=\"brisklane-history.csv\""
            : "attachment; filename=\"brisklane-history.jsonl\"");
    return reply;
}

Reply report_reply(const HistoryAsk& ask, HistoryContext& context)
{
    // A missing month becomes an empty text, which month_bounds turns down, so it ends in the same
    // 400 as a bad one.
    const auto month = query_value(ask.query, "month").value_or("");
    const auto bounds = month_bounds(month);
    if (!bounds) return history_reply(http::status::bad_request, "month: a month such as 2026-12\n");
    auto runs = context.store.list({ bounds->first, bounds->second, std::nullopt, std::nullopt });
    if (auto* failed = std::get_if<history::StoreFailure>(&runs)) return unavailable(*failed);
    auto plan = context.store.plan();
    if (auto* failed = std::get_if<history::StoreFailure>(&plan)) return unavailable(*failed);
    // report_html and month_bounds above both take the default offset; they have to agree, or the
    // page would show times of another zone than the one its runs were picked by.
    auto reply = history_reply(http::status::ok,
        report_html(month, std::get<std::vector<history::RunRow>>(runs), std::get<history::Plan>(plan)),
        "text/html; charset=utf-8");
    // 'self' admits /report.css and shuts out inline scripts and styles; forms are barred, and no
    // other page may frame this one.
    reply.message.set("content-security-policy",
        "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    return reply;
}

// The metrics with each probe's last result, for a reader from --metrics-from or with a read token.
Reply metrics_reply(const HistoryAsk& ask, HistoryContext& context)
{
    // A session cookie does not count here: the caller gets in by this flag or by a bearer read
    // token.
    if (!ask.metrics_without_token) {
        const auto token = bearer_token(ask.authorization);
        if (!token) {
            auto reply = history_reply(http::status::unauthorized,
                "Send a read token, or read the metrics from an address of --metrics-from.\n");
            reply.message.set(http::field::www_authenticate, "Bearer realm=\"brisklane metrics\"");
            return reply;
        }
        auto tokens = context.store.tokens();
        if (auto* failed = std::get_if<history::StoreFailure>(&tokens)) return unavailable(*failed);
        const auto found = find_token(std::get<Tokens>(tokens), token_hash(*token));
        if (!found || found->kind != history::TokenKind::Read)
            return history_reply(http::status::unauthorized, "That is not a read token of this server.\n");
    }
    const auto now_ms = clock_unix_ms(context.now);
    auto runs = context.store.last_runs(
        now_ms - std::chrono::duration_cast<std::chrono::milliseconds>(last_results_window).count(),
        most_last_results);
    if (auto* failed = std::get_if<history::StoreFailure>(&runs)) return unavailable(*failed);
    auto plan = context.store.plan();
    if (auto* failed = std::get_if<history::StoreFailure>(&plan)) return unavailable(*failed);
    std::vector<LastResult> results;
    for (auto& run : std::get<std::vector<history::RunRow>>(runs)) {
        // Judged before the move below, which may leave `run` without its contents. Each run is
        // judged by itself, not as part of an incident.
        const bool bad
            = history::judge_run(run, history::AlertRule {}, std::get<history::Plan>(plan)).has_value();
        results.push_back({ std::move(run), bad });
    }
    return history_reply(
        http::status::ok, ask.counters + last_results_text(results, now_ms), metrics_content_type);
}

} // namespace

bool is_results_path(std::string_view path)
{
    return path == results_path;
}

// metrics_path is not among these, though answer_history serves it. A new history path needs
// adding here, in answer_history and, if it takes POST, in history_allow.
bool is_history_path(std::string_view path)
{
    return path == results_path || path == sign_in_path || path == runs_path || path == csv_path
        || path == jsonl_path || path == report_path;
}

std::string_view history_allow(std::string_view path)
{
    return path == results_path || path == sign_in_path ? "POST" : "GET, HEAD";
}

std::optional<std::string> query_value(std::string_view query, std::string_view name)
{
    while (!query.empty()) {
        const auto end = query.find('&');
        const auto pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view {} : query.substr(end + 1);
        const auto equals = pair.find('=');
        // The query is split before it is decoded, so an encoded & or = stays part of its value.
        // Names are decoded too: "%73ince" reads as since. A name without "=" gives an empty text,
        // not none, and the first field of a name wins.
        if (percent_decoded(pair.substr(0, equals)) != name) continue;
        return equals == std::string_view::npos ? std::string() : percent_decoded(pair.substr(equals + 1));
    }
    return std::nullopt;
}

Reply answer_history(const HistoryAsk& ask, HistoryContext& context)
{
    if (ask.path == results_path) return take_result(ask, context);
    if (ask.path == sign_in_path) return sign_in(ask, context);
    if (ask.path == metrics_path) return metrics_reply(ask, context);
    // The three paths above must come before this check: a browser that signs in has no session
    // yet, and a probe's token is no read token. Whatever is not named by then goes to runs_reply,
    // so a new path needs its line before that.
    if (auto refused = refuse_reader(ask, context)) return std::move(*refused);
    if (ask.path == report_path) return report_reply(ask, context);
    return runs_reply(ask, context, ask.path);
}

} // namespace brisklane::server
