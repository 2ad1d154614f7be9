#include "history/pg/pg_store.hpp"

#include "history/run_cells.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace brisklane::history::pg {

namespace {

// "BRLH", as the history file's application id: the key of the lock that lets one server at a
// time change the schema.
constexpr const char* migration_lock_key = "1112689736";

// The columns of a run in the order the insert binds them and the listing reads them, with the
// type each parameter takes.
constexpr std::array<std::pair<const char*, const char*>, 30> run_columns { {
    { "run_id", "bigint" },
    { "started_unix_ms", "bigint" },
    { "ended_unix_ms", "bigint" },
    { "interface", "text" },
    { "ip_version", "integer" },
    { "program_version", "text" },
    { "status", "text" },
    { "download_bytes", "bigint" },
    { "upload_bytes", "bigint" },
    { "latency_ms", "float8" },
    { "jitter_ms", "float8" },
    { "download_mbps", "float8" },
    { "upload_mbps", "float8" },
    { "download_loaded_latency_ms", "float8" },
    { "download_loaded_jitter_ms", "float8" },
    { "upload_loaded_latency_ms", "float8" },
    { "upload_loaded_jitter_ms", "float8" },
    { "error", "text" },
    { "download_capacity_mbps", "float8" },
    { "download_connections", "bigint" },
    { "download_rpm", "float8" },
    { "download_working_latency_ms", "float8" },
    { "download_rpm_confidence", "text" },
    { "upload_capacity_mbps", "float8" },
    { "upload_connections", "bigint" },
    { "upload_rpm", "float8" },
    { "upload_working_latency_ms", "float8" },
    { "upload_rpm_confidence", "text" },
    { "source", "text" },
    { "client_address", "text" },
} };

std::string column_list()
{
    std::string list;
    for (const auto& [name, type] : run_columns)
        list += (list.empty() ? "" : ", ") + std::string(name);
    return list;
}

// One statement adds the run with its probe and target, so that it is atomic without a
// transaction's round trips, and two servers adding the same run keep it once. A probe or target
// already kept is "updated" to itself, which is what makes RETURNING give its id.
std::string insert_run_sql()
{
    std::string values;
    for (std::size_t i = 0; i < run_columns.size(); ++i)
        values += (i > 0 ? ", $" : "$") + std::to_string(i + 1) + "::" + run_columns[i].second;
    return "WITH p AS (INSERT INTO probes (name) VALUES ($31::text) ON CONFLICT (name) DO UPDATE SET "
           "name = EXCLUDED.name RETURNING id), "
           "t AS (INSERT INTO targets (download_url, upload_url) VALUES ($32::text, $33::text) ON CONFLICT "
           "(download_url, upload_url) DO UPDATE SET download_url = EXCLUDED.download_url RETURNING id) "
           "INSERT INTO runs ("
        + column_list() + ", probe_id, target_id) SELECT " + values
        + ", p.id, t.id FROM p, t ON CONFLICT (run_id) DO NOTHING";
}

std::string select_runs_from()
{
    return "SELECT " + column_list()
        + ", p.name, t.download_url, t.upload_url FROM runs r JOIN probes p ON p.id = r.probe_id "
          "JOIN targets t ON t.id = r.target_id ";
}

std::string list_runs_sql()
{
    return select_runs_from()
        + "WHERE ($1::bigint IS NULL OR started_unix_ms >= $1) AND ($2::bigint IS NULL OR started_unix_ms < "
          "$2) "
          "AND ($3::text IS NULL OR p.name = $3) AND ($4::text IS NULL OR strpos(t.download_url, $4) > 0 "
          "OR strpos(t.upload_url, $4) > 0) ORDER BY started_unix_ms, r.id";
}

// Each pair's newest run through the (probe, time) index, for the pairs seen in the window; in the
// byte order of the names, as the history file sorts them.
std::string last_runs_sql()
{
    return select_runs_from()
        + "WHERE r.id IN (SELECT (SELECT n.id FROM runs n WHERE n.probe_id = k.probe_id "
          "AND n.target_id = k.target_id AND n.status <> 'skipped' "
          "ORDER BY n.started_unix_ms DESC, n.id DESC LIMIT 1) "
          "FROM (SELECT DISTINCT probe_id, target_id FROM runs WHERE started_unix_ms >= $1::bigint "
          "AND status <> 'skipped') k) "
          "ORDER BY p.name COLLATE \"C\", t.download_url COLLATE \"C\", t.upload_url COLLATE \"C\" "
          "LIMIT $2::bigint";
}

constexpr const char* chart_runs_sql
    = "SELECT started_unix_ms, probe_id, source, status, download_mbps, upload_mbps, latency_ms, jitter_ms, "
      "download_loaded_latency_ms, upload_loaded_latency_ms, download_working_latency_ms, "
      "upload_working_latency_ms, download_rpm, upload_rpm, error FROM runs "
      "WHERE ($1::bigint IS NULL OR started_unix_ms >= $1) AND ($2::bigint IS NULL OR started_unix_ms < $2) "
      "AND ($3::text IS NULL OR probe_id IN (SELECT id FROM probes WHERE name = $3)) "
      "ORDER BY started_unix_ms, id";

std::vector<PreparedStatement> statements()
{
    return {
        { "add_run", insert_run_sql() },
        { "list_runs", list_runs_sql() },
        { "last_runs", last_runs_sql() },
        { "chart_probes", "SELECT id, name FROM probes" },
        { "chart_runs", chart_runs_sql },
        { "setting", "SELECT value FROM settings WHERE name = $1::text" },
        { "set_setting",
            "INSERT INTO settings (name, value) VALUES ($1::text, $2::text) ON CONFLICT (name) DO UPDATE SET "
            "value = EXCLUDED.value" },
        { "add_token",
            "INSERT INTO tokens (name, kind, sha256, created_unix_ms) VALUES ($1::text, $2::text, $3::text, "
            "$4::bigint) ON CONFLICT DO NOTHING" },
        { "tokens", "SELECT name, kind, sha256, created_unix_ms FROM tokens ORDER BY name" },
        { "revoke_token", "DELETE FROM tokens WHERE name = $1::text" },
    };
}

std::string number_text(double value)
{
    // The shortest text that reads back as the same double, as PostgreSQL prints it too.
    std::array<char, 32> text {};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
    return { text.data(), end };
}

std::optional<std::string> optional_text(const std::optional<double>& value)
{
    return value ? std::optional(number_text(*value)) : std::nullopt;
}

std::optional<std::string> optional_text(const std::optional<std::int64_t>& value)
{
    return value ? std::optional(std::to_string(*value)) : std::nullopt;
}

void add_working(Parameters& parameters, const std::optional<WorkingRow>& working)
{
    if (!working) {
        parameters.insert(parameters.end(), 5, std::nullopt);
        return;
    }
    parameters.push_back(number_text(working->capacity_mbps));
    parameters.push_back(std::to_string(working->connections));
    parameters.push_back(optional_text(working->rpm));
    parameters.push_back(optional_text(working->working_latency_ms));
    parameters.push_back(working->confidence);
}

Parameters run_parameters(const RunRow& row)
{
    Parameters parameters { std::to_string(row.run_id), std::to_string(row.started_unix_ms),
        std::to_string(row.ended_unix_ms),
        row.interface_name.empty() ? std::nullopt : std::optional(row.interface_name),
        std::to_string(row.ip_version), row.program_version, status_name(row.status),
        optional_text(row.download_bytes), optional_text(row.upload_bytes) };
    for (const auto* figure : { &row.latency_ms, &row.jitter_ms, &row.download_mbps, &row.upload_mbps,
             &row.download_loaded_latency_ms, &row.download_loaded_jitter_ms, &row.upload_loaded_latency_ms,
             &row.upload_loaded_jitter_ms })
        parameters.push_back(optional_text(*figure));
    parameters.push_back(row.error);
    add_working(parameters, row.download_working);
    add_working(parameters, row.upload_working);
    parameters.push_back(source_name(row.source));
    parameters.push_back(row.client_address);
    parameters.push_back(row.probe);
    parameters.push_back(row.download_url);
    parameters.push_back(row.upload_url);
    return parameters;
}

Parameters filter_parameters(const RunFilter& filter)
{
    return { optional_text(filter.since_unix_ms), optional_text(filter.until_unix_ms), filter.probe,
        filter.target };
}

// A result's fields, read from PostgreSQL's text format.
struct Cells {
    const PGresult* result;
    int row;

    [[nodiscard]] bool is_null(int column) const { return PQgetisnull(result, row, column) != 0; }
    [[nodiscard]] std::string text(int column) const { return PQgetvalue(result, row, column); }
    [[nodiscard]] std::int64_t integer(int column) const
    {
        return std::strtoll(PQgetvalue(result, row, column), nullptr, 10);
    }
    [[nodiscard]] double real(int column) const
    {
        return std::strtod(PQgetvalue(result, row, column), nullptr);
    }
    [[nodiscard]] std::optional<std::int64_t> optional_integer(int column) const
    {
        return is_null(column) ? std::nullopt : std::optional(integer(column));
    }
    [[nodiscard]] std::optional<double> optional_real(int column) const
    {
        return is_null(column) ? std::nullopt : std::optional(real(column));
    }
    [[nodiscard]] std::optional<std::string> optional_text(int column) const
    {
        return is_null(column) ? std::nullopt : std::optional(text(column));
    }
};

ChartRun read_chart_run(const Cells& cells)
{
    ChartRun run;
    run.started_unix_ms = cells.integer(0);
    run.probe_id = cells.integer(1);
    run.source = cells.text(2) == "page" ? RunSource::Page : RunSource::Probe;
    const auto status = cells.text(3);
    run.status = status_from_name(status).value_or(RunStatus::Failed);
    constexpr int first_figure = 4;
    for (std::size_t i = 0; i < run.figures.size(); ++i) {
        const int column = first_figure + static_cast<int>(i);
        run.figures[i] = cells.is_null(column) ? NAN : cells.real(column);
    }
    run.error = cells.optional_text(first_figure + static_cast<int>(run.figures.size()));
    return run;
}

// Runs one statement of the schema's own, which takes no parameters.
std::optional<std::string> execute(PGconn* connection, const char* sql)
{
    const PgResult result(PQexec(connection, sql));
    const auto status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return std::nullopt;
    return error_line(connection);
}

std::optional<std::string> lock_schema(PGconn* connection, bool lock)
{
    const char* key = migration_lock_key;
    const PgResult result(PQexecParams(connection,
        lock ? "SELECT pg_advisory_lock($1::bigint)" : "SELECT pg_advisory_unlock($1::bigint)", 1, nullptr,
        &key, nullptr, nullptr, 0));
    if (PQresultStatus(result.get()) == PGRES_TUPLES_OK) return std::nullopt;
    return error_line(connection);
}

std::variant<int, std::string> schema_version_of(PGconn* connection)
{
    if (auto failed
        = execute(connection, "CREATE TABLE IF NOT EXISTS brisklane_schema (version INTEGER NOT NULL)"))
        return *failed;
    const PgResult result(PQexec(connection, "SELECT coalesce(max(version), 0) FROM brisklane_schema"));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) != 1)
        return error_line(connection);
    return std::atoi(PQgetvalue(result.get(), 0, 0));
}

std::optional<std::string> apply_migration(PGconn* connection, int to)
{
    const auto version = std::to_string(to);
    const std::string sql = std::string("BEGIN; ") + pg_migration_to(to)
        + "; DELETE FROM brisklane_schema; INSERT INTO brisklane_schema (version) VALUES (" + version
        + "); COMMIT";
    if (auto failed = execute(connection, sql.c_str())) {
        execute(connection, "ROLLBACK");
        return failed;
    }
    return std::nullopt;
}

// Brings the schema to this program's version. Every server starting at once takes the lock in
// turn, and each reads the version only once it holds it, so a migration runs once.
std::optional<StoreFailure> migrate(PGconn* connection, const std::string& url)
{
    const auto fail = [&](const std::string& why, StoreProblem problem = StoreProblem::Unavailable) {
        return StoreFailure { problem, "history database " + shown_url(url) + ": " + why };
    };
    if (auto failed = lock_schema(connection, true)) return fail(*failed);
    std::optional<StoreFailure> failure;
    const auto version = schema_version_of(connection);
    if (const auto* failed = std::get_if<std::string>(&version)) {
        failure = fail(*failed);
    } else if (std::get<int>(version) > pg_schema_version) {
        failure = fail("written by a newer Brisklane (schema " + std::to_string(std::get<int>(version))
                + ", this program reads up to " + std::to_string(pg_schema_version) + "); left as it is",
            StoreProblem::Newer);
    }
    for (int to = std::get_if<int>(&version) ? std::get<int>(version) + 1 : 0;
         !failure && to > 0 && to <= pg_schema_version; ++to)
        if (auto failed = apply_migration(connection, to)) failure = fail(*failed);
    if (auto failed = lock_schema(connection, false); failed && !failure) failure = fail(*failed);
    return failure;
}

} // namespace

bool is_database_url(std::string_view where)
{
    return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

StoreResult<std::unique_ptr<PgServerStore>> PgServerStore::open(
    const std::string& url, std::size_t connections)
{
    const auto connection = connect_to(url);
    if (PQstatus(connection.get()) != CONNECTION_OK)
        return StoreFailure { StoreProblem::Unavailable,
            "history database " + shown_url(url) + ": " + error_line(connection.get()) };
    if (auto failed = migrate(connection.get(), url)) return std::move(*failed);
    return std::make_unique<PgServerStore>(url, connections);
}

PgServerStore::PgServerStore(const std::string& url, std::size_t connections)
    : m_pool(url, connections, statements())
{
}

StoreResult<bool> PgServerStore::changed_a_row(const std::string& name, const Parameters& parameters)
{
    auto done = m_pool.run(name, parameters);
    if (auto* failed = std::get_if<StoreFailure>(&done)) return std::move(*failed);
    return std::string_view(PQcmdTuples(std::get<PgResult>(done).get())) != "0";
}

StoreResult<bool> PgServerStore::add(const RunRow& row)
{
    return changed_a_row("add_run", run_parameters(row));
}

StoreResult<std::vector<RunRow>> PgServerStore::list(const RunFilter& filter)
{
    return runs("list_runs", filter_parameters(filter));
}

StoreResult<std::vector<RunRow>> PgServerStore::last_runs(std::int64_t since_unix_ms, std::size_t count)
{
    return runs("last_runs", { std::to_string(since_unix_ms), std::to_string(count) });
}

StoreResult<std::vector<RunRow>> PgServerStore::runs(const std::string& name, const Parameters& parameters)
{
    auto done = m_pool.run(name, parameters);
    if (auto* failed = std::get_if<StoreFailure>(&done)) return std::move(*failed);
    const auto* result = std::get<PgResult>(done).get();
    std::vector<RunRow> rows;
    rows.reserve(static_cast<std::size_t>(PQntuples(result)));
    for (int row = 0; row < PQntuples(result); ++row)
        rows.push_back(read_run(Cells { result, row }));
    return rows;
}

StoreResult<ChartRuns> PgServerStore::chart_runs(const RunFilter& filter)
{
    ChartRuns chart;
    auto probes = m_pool.run("chart_probes", {});
    if (auto* failed = std::get_if<StoreFailure>(&probes)) return std::move(*failed);
    const auto* names = std::get<PgResult>(probes).get();
    for (int row = 0; row < PQntuples(names); ++row)
        chart.probes.emplace_back(Cells { names, row }.integer(0), Cells { names, row }.text(1));
    auto runs = m_pool.run("chart_runs",
        { optional_text(filter.since_unix_ms), optional_text(filter.until_unix_ms), filter.probe });
    if (auto* failed = std::get_if<StoreFailure>(&runs)) return std::move(*failed);
    const auto* result = std::get<PgResult>(runs).get();
    chart.runs.reserve(static_cast<std::size_t>(PQntuples(result)));
    for (int row = 0; row < PQntuples(result); ++row)
        chart.runs.push_back(read_chart_run({ result, row }));
    return chart;
}

StoreResult<Plan> PgServerStore::plan()
{
    Plan plan;
    for (auto [name, slot] :
        { std::pair { "plan_down_mbps", &plan.down_mbps }, { "plan_up_mbps", &plan.up_mbps } }) {
        auto value = m_pool.run("setting", { std::string(name) });
        if (auto* failed = std::get_if<StoreFailure>(&value)) return std::move(*failed);
        const auto* result = std::get<PgResult>(value).get();
        if (PQntuples(result) == 1) *slot = std::strtod(PQgetvalue(result, 0, 0), nullptr);
    }
    return plan;
}

std::optional<StoreFailure> PgServerStore::set_plan(const Plan& plan)
{
    for (auto [name, value] :
        { std::pair { "plan_down_mbps", plan.down_mbps }, { "plan_up_mbps", plan.up_mbps } }) {
        if (!value) continue;
        auto done = m_pool.run("set_setting", { std::string(name), std::to_string(*value) });
        if (auto* failed = std::get_if<StoreFailure>(&done)) return std::move(*failed);
    }
    return std::nullopt;
}

StoreResult<bool> PgServerStore::add_token(const TokenEntry& token)
{
    return changed_a_row("add_token",
        { token.name, std::string(token.kind == TokenKind::Read ? "read" : "probe"), token.sha256,
            std::to_string(token.created_unix_ms) });
}

StoreResult<std::vector<TokenEntry>> PgServerStore::tokens()
{
    auto done = m_pool.run("tokens", {});
    if (auto* failed = std::get_if<StoreFailure>(&done)) return std::move(*failed);
    const auto* result = std::get<PgResult>(done).get();
    std::vector<TokenEntry> tokens;
    for (int row = 0; row < PQntuples(result); ++row) {
        const Cells cells { result, row };
        tokens.push_back({ cells.text(0), cells.text(1) == "read" ? TokenKind::Read : TokenKind::Probe,
            cells.text(2), cells.integer(3) });
    }
    return tokens;
}

StoreResult<bool> PgServerStore::revoke_token(const std::string& name)
{
    return changed_a_row("revoke_token", { name });
}

} // namespace brisklane::history::pg
