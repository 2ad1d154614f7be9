#include "history/run_blocks.hpp"

#include "history/sqlite.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace brisklane::history {

namespace {

constexpr std::int64_t lowest_id = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t highest_id = std::numeric_limits<std::int64_t>::max();

// One packed run: start, probe id and target id (8 bytes each), status (1), five figures (4 each),
// little-endian whatever the machine, as the file may move to another.
constexpr std::size_t packed_run_bytes = 8 + 8 + 8 + 1 + 5 * 4;

struct PackedRun {
    std::int64_t id = 0;
    std::int64_t probe_id = 0;
    std::int64_t target_id = 0;
    Sample sample;
};

template<class Unsigned>
void put_le(std::string& out, Unsigned value)
{
    for (std::size_t byte = 0; byte < sizeof value; ++byte)
        out += static_cast<char>((value >> (8 * byte)) & 0xff);
}

template<class Unsigned>
Unsigned get_le(const unsigned char* at)
{
    Unsigned value = 0;
    for (std::size_t byte = 0; byte < sizeof value; ++byte)
        value |= static_cast<Unsigned>(static_cast<Unsigned>(at[byte]) << (8 * byte));
    return value;
}

std::string pack(const std::vector<PackedRun>& runs)
{
    std::string packed;
    packed.reserve(runs.size() * packed_run_bytes);
    for (const auto& run : runs) {
        const auto& sample = run.sample;
        put_le(packed, static_cast<std::uint64_t>(sample.started_unix_ms));
        put_le(packed, static_cast<std::uint64_t>(run.probe_id));
        put_le(packed, static_cast<std::uint64_t>(run.target_id));
        put_le(packed, static_cast<std::uint8_t>(sample.status));
        for (const float figure : { sample.download_mbps, sample.upload_mbps, sample.latency_ms,
                 sample.loaded_latency_ms, sample.working_latency_ms })
            put_le(packed, std::bit_cast<std::uint32_t>(figure));
    }
    return packed;
}

// Which packed runs a filter takes; the probe and the targets as the rows' ids.
struct IdFilter {
    std::optional<std::int64_t> since_unix_ms;
    std::optional<std::int64_t> until_unix_ms;
    std::optional<std::int64_t> probe_id;
    std::optional<std::vector<std::int64_t>> target_ids; // sorted
    bool none = false; // a probe or a target no run has

    [[nodiscard]] bool takes_time(std::int64_t started_unix_ms) const
    {
        return (!since_unix_ms || started_unix_ms >= *since_unix_ms)
            && (!until_unix_ms || started_unix_ms < *until_unix_ms);
    }
};

void unpack(const unsigned char* at, std::size_t runs, const IdFilter& filter, std::vector<Sample>& samples)
{
    for (std::size_t run = 0; run < runs; ++run, at += packed_run_bytes) {
        Sample sample;
        sample.started_unix_ms = static_cast<std::int64_t>(get_le<std::uint64_t>(at));
        if (!filter.takes_time(sample.started_unix_ms)) continue;
        if (filter.probe_id && static_cast<std::int64_t>(get_le<std::uint64_t>(at + 8)) != *filter.probe_id)
            continue;
        if (filter.target_ids
            && !std::binary_search(filter.target_ids->begin(), filter.target_ids->end(),
                static_cast<std::int64_t>(get_le<std::uint64_t>(at + 16))))
            continue;
        sample.status = static_cast<RunStatus>(at[24]);
        float* figures[] = { &sample.download_mbps, &sample.upload_mbps, &sample.latency_ms,
            &sample.loaded_latency_ms, &sample.working_latency_ms };
        for (std::size_t figure = 0; figure < 5; ++figure)
            *figures[figure] = std::bit_cast<float>(get_le<std::uint32_t>(at + 25 + 4 * figure));
        samples.push_back(sample);
    }
}

float as_float(const Statement& statement, int column)
{
    return statement.is_null(column) ? NAN : static_cast<float>(statement.real(column));
}

// The larger of two figures that may be missing.
float larger(float a, float b)
{
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}

// The runs with ids in ?5..?6 that the filter takes, in id order.
std::string rows_sql(const RunFilter& filter)
{
    std::string sql = "SELECT id, probe_id, target_id, started_unix_ms, status, download_mbps, upload_mbps, "
                      "latency_ms, download_loaded_latency_ms, upload_loaded_latency_ms, "
                      "download_working_latency_ms, upload_working_latency_ms FROM runs "
                      "WHERE id BETWEEN ?5 AND ?6 AND (?1 IS NULL OR started_unix_ms >= ?1) "
                      "AND (?2 IS NULL OR started_unix_ms < ?2)";
    if (filter.probe) sql += " AND probe_id IN (SELECT id FROM probes WHERE name = ?3)";
    if (filter.target)
        sql += " AND target_id IN (SELECT id FROM targets WHERE instr(download_url, ?4) > 0 "
               "OR instr(upload_url, ?4) > 0)";
    return sql + " ORDER BY id";
}

PackedRun packed_run_of(const Statement& select)
{
    PackedRun run;
    run.id = select.integer(0);
    run.probe_id = select.integer(1);
    run.target_id = select.integer(2);
    auto& sample = run.sample;
    sample.started_unix_ms = select.integer(3);
    // The statuses differ in their first letter; a million of them are not copied to be compared.
    switch (select.first_byte(4)) {
    case 'd':
        sample.status = RunStatus::Done;
        break;
    case 'c':
        sample.status = RunStatus::Cancelled;
        break;
    case 's':
        sample.status = RunStatus::Skipped;
        break;
    default:
        sample.status = RunStatus::Failed;
    }
    sample.download_mbps = as_float(select, 5);
    sample.upload_mbps = as_float(select, 6);
    sample.latency_ms = as_float(select, 7);
    sample.loaded_latency_ms = larger(as_float(select, 8), as_float(select, 9));
    const float working = larger(as_float(select, 10), as_float(select, 11));
    sample.working_latency_ms = std::isnan(working) ? sample.loaded_latency_ms : working;
    return run;
}

// Runs `each` on every run with an id in first..last that the filter takes; SQLITE_OK or the code.
int each_row(sqlite3* db, const RunFilter& filter, std::int64_t first, std::int64_t last, const auto& each)
{
    Statement select(db, rows_sql(filter));
    if (!select.ok()) return sqlite3_errcode(db) == SQLITE_OK ? SQLITE_ERROR : sqlite3_errcode(db);
    select.bind(1, filter.since_unix_ms).bind(2, filter.until_unix_ms).bind(5, first).bind(6, last);
    if (filter.probe) select.bind(3, std::string_view(*filter.probe));
    if (filter.target) select.bind(4, std::string_view(*filter.target));
    int code = SQLITE_ROW;
    while ((code = select.step()) == SQLITE_ROW)
        each(packed_run_of(select));
    return code == SQLITE_DONE ? SQLITE_OK : code;
}

int write_block(sqlite3* db, std::int64_t first, std::int64_t last, const std::vector<PackedRun>& runs)
{
    Statement insert(db,
        "INSERT INTO run_blocks (first_id, last_id, runs, earliest_started_unix_ms, "
        "latest_started_unix_ms, packed) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!insert.ok()) return sqlite3_errcode(db);
    const auto by_start = [](const PackedRun& a, const PackedRun& b) {
        return a.sample.started_unix_ms < b.sample.started_unix_ms;
    };
    insert.bind(1, first).bind(2, last).bind(3, static_cast<std::int64_t>(runs.size()));
    if (!runs.empty()) {
        const auto [earliest, latest] = std::minmax_element(runs.begin(), runs.end(), by_start);
        insert.bind(4, earliest->sample.started_unix_ms).bind(5, latest->sample.started_unix_ms);
    }
    const auto packed = pack(runs);
    insert.bind_blob(6, packed.data(), packed.size());
    const int code = insert.step();
    return code == SQLITE_DONE ? SQLITE_OK : code;
}

// Packs the runs with ids in first..last into blocks of runs_per_block. A range that `whole` marks
// is tiled to its end, its last block partly filled (or empty); the newest runs are left to the
// rows until they fill a block.
int pack_range(sqlite3* db, std::int64_t first, std::int64_t last, bool whole)
{
    std::vector<PackedRun> pending;
    std::int64_t block_first = first;
    bool ended = false; // the last id there can be is packed
    int written = SQLITE_OK;
    const int code = each_row(db, {}, first, last, [&](const PackedRun& run) {
        pending.push_back(run);
        if (pending.size() < runs_per_block || written != SQLITE_OK) return;
        written = write_block(db, block_first, run.id, pending);
        ended = run.id == highest_id;
        block_first = ended ? run.id : run.id + 1;
        pending.clear();
    });
    if (code != SQLITE_OK) return code;
    if (written != SQLITE_OK || !whole || ended || (pending.empty() && block_first > last)) return written;
    return write_block(db, block_first, last, pending);
}

// Whether a whole block of runs has come after the last block.
std::variant<bool, int> tail_fills_a_block(sqlite3* db, std::int64_t first)
{
    Statement count(db, "SELECT count(*) FROM (SELECT 1 FROM runs WHERE id >= ?1 LIMIT ?2)");
    if (!count.ok()) return sqlite3_errcode(db);
    count.bind(1, first).bind(2, static_cast<std::int64_t>(runs_per_block));
    const int code = count.step();
    if (code != SQLITE_ROW) return code;
    return count.integer(0) >= static_cast<std::int64_t>(runs_per_block);
}

// The id ranges between the blocks (first to last), and the first id after the last block (none
// when a block ends at the highest id).
struct Uncovered {
    std::vector<std::pair<std::int64_t, std::int64_t>> gaps;
    std::optional<std::int64_t> tail_first = lowest_id;
};

int walk_blocks(sqlite3* db, const auto& each_block)
{
    // The blocks' ranges come from an index of their own, so that the walk reads no packed run.
    Statement blocks(db,
        "SELECT first_id, last_id, runs, earliest_started_unix_ms, latest_started_unix_ms FROM run_blocks "
        "INDEXED BY run_blocks_ranges ORDER BY first_id");
    if (!blocks.ok()) return sqlite3_errcode(db);
    int code = SQLITE_ROW;
    while ((code = blocks.step()) == SQLITE_ROW)
        if (const int failed = each_block(blocks); failed != SQLITE_OK) return failed;
    return code == SQLITE_DONE ? SQLITE_OK : code;
}

std::variant<Uncovered, int> uncovered(sqlite3* db)
{
    Uncovered found;
    const int code = walk_blocks(db, [&](const Statement& block) {
        const auto first = block.integer(0);
        const auto last = block.integer(1);
        if (found.tail_first && first > *found.tail_first)
            found.gaps.emplace_back(*found.tail_first, first - 1);
        found.tail_first = last == highest_id ? std::nullopt : std::optional(last + 1);
        return SQLITE_OK;
    });
    if (code != SQLITE_OK) return code;
    return found;
}

// The ids of the probe and the targets a filter names, as the rows' own query finds them.
int resolve_ids(sqlite3* db, const RunFilter& filter, IdFilter& ids)
{
    ids.since_unix_ms = filter.since_unix_ms;
    ids.until_unix_ms = filter.until_unix_ms;
    if (filter.probe) {
        Statement probe(db, "SELECT id FROM probes WHERE name = ?1");
        if (!probe.ok()) return sqlite3_errcode(db);
        probe.bind(1, std::string_view(*filter.probe));
        const int code = probe.step();
        if (code == SQLITE_ROW)
            ids.probe_id = probe.integer(0);
        else if (code == SQLITE_DONE)
            ids.none = true;
        else
            return code;
    }
    if (!filter.target) return SQLITE_OK;
    Statement targets(
        db, "SELECT id FROM targets WHERE instr(download_url, ?1) > 0 OR instr(upload_url, ?1) > 0");
    if (!targets.ok()) return sqlite3_errcode(db);
    targets.bind(1, std::string_view(*filter.target));
    ids.target_ids.emplace();
    int code = SQLITE_ROW;
    while ((code = targets.step()) == SQLITE_ROW)
        ids.target_ids->push_back(targets.integer(0));
    std::sort(ids.target_ids->begin(), ids.target_ids->end());
    ids.none = ids.none || ids.target_ids->empty();
    return code == SQLITE_DONE ? SQLITE_OK : code;
}

struct BlobClose {
    void operator()(sqlite3_blob* blob) const noexcept { sqlite3_blob_close(blob); }
};
using SqliteBlob = std::unique_ptr<sqlite3_blob, BlobClose>;

// Reads the block's packed runs into `bytes` through one blob handle, moved from row to row.
int read_blob(sqlite3* db, SqliteBlob& blob, std::int64_t block, std::string& bytes)
{
    int code = SQLITE_OK;
    if (blob) {
        code = sqlite3_blob_reopen(blob.get(), block);
    } else {
        sqlite3_blob* opened = nullptr;
        code = sqlite3_blob_open(db, "main", "run_blocks", "packed", block, 0, &opened);
        blob.reset(opened);
    }
    if (code != SQLITE_OK) return code;
    bytes.resize(static_cast<std::size_t>(sqlite3_blob_bytes(blob.get())));
    return sqlite3_blob_read(blob.get(), bytes.data(), static_cast<int>(bytes.size()), 0);
}

struct BlockRange {
    std::int64_t first_id = 0;
    std::int64_t last_id = 0;
    std::size_t runs = 0;
    bool taken = false; // it has runs the filter's times may take
};

// The blocks in id order; the ranges between them are read from the rows.
std::variant<std::vector<BlockRange>, int> block_ranges(sqlite3* db, const IdFilter& filter)
{
    std::vector<BlockRange> blocks;
    const int code = walk_blocks(db, [&](const Statement& block) {
        BlockRange range { block.integer(0), block.integer(1), static_cast<std::size_t>(block.integer(2)) };
        range.taken = range.runs > 0 && !(filter.since_unix_ms && block.integer(4) < *filter.since_unix_ms)
            && !(filter.until_unix_ms && block.integer(3) >= *filter.until_unix_ms);
        blocks.push_back(range);
        return SQLITE_OK;
    });
    if (code != SQLITE_OK) return code;
    return blocks;
}

int read_in_transaction(sqlite3* db, const RunFilter& filter, std::vector<Sample>& samples)
{
    IdFilter ids;
    if (const int code = resolve_ids(db, filter, ids); code != SQLITE_OK || ids.none) return code;
    auto found = block_ranges(db, ids);
    if (const auto* code = std::get_if<int>(&found)) return *code;
    const auto& blocks = std::get<std::vector<BlockRange>>(found);
    // Room for every run of the blocks read, and a block's worth from the rows, so that a million
    // samples are not copied from buffer to growing buffer.
    std::size_t most = runs_per_block;
    for (const auto& block : blocks)
        most += block.taken ? block.runs : 0;
    samples.reserve(samples.size() + most);
    const auto rows = [&](std::int64_t first, std::int64_t last) {
        return each_row(
            db, filter, first, last, [&](const PackedRun& run) { samples.push_back(run.sample); });
    };
    std::optional<std::int64_t> next = lowest_id;
    SqliteBlob blob;
    std::string bytes;
    for (const auto& block : blocks) {
        if (next && block.first_id > *next)
            if (const int code = rows(*next, block.first_id - 1); code != SQLITE_OK) return code;
        next = block.last_id == highest_id ? std::nullopt : std::optional(block.last_id + 1);
        if (!block.taken) continue;
        if (const int code = read_blob(db, blob, block.first_id, bytes); code != SQLITE_OK) return code;
        if (bytes.size() != block.runs * packed_run_bytes) return SQLITE_CORRUPT;
        unpack(reinterpret_cast<const unsigned char*>(bytes.data()), block.runs, ids, samples);
    }
    return next ? rows(*next, highest_id) : SQLITE_OK;
}

} // namespace

int update_run_blocks(sqlite3* db)
{
    auto found = uncovered(db);
    if (const auto* code = std::get_if<int>(&found)) return *code;
    const auto& ranges = std::get<Uncovered>(found);
    for (const auto& [first, last] : ranges.gaps)
        if (const int code = pack_range(db, first, last, true); code != SQLITE_OK) return code;
    if (!ranges.tail_first) return SQLITE_OK;
    const auto full = tail_fills_a_block(db, *ranges.tail_first);
    if (const auto* code = std::get_if<int>(&full)) return *code;
    return std::get<bool>(full) ? pack_range(db, *ranges.tail_first, highest_id, false) : SQLITE_OK;
}

int read_block_samples(sqlite3* db, const RunFilter& filter, std::vector<Sample>& samples)
{
    // One read transaction, so that the blocks and the rows between them are of one moment even
    // while a recorder commits.
    if (const int code = execute(db, "BEGIN"); code != SQLITE_OK) return code;
    const int code = read_in_transaction(db, filter, samples);
    execute(db, "COMMIT");
    return code;
}

int read_row_samples(sqlite3* db, const RunFilter& filter, std::vector<Sample>& samples)
{
    return each_row(
        db, filter, lowest_id, highest_id, [&](const PackedRun& run) { samples.push_back(run.sample); });
}

} // namespace brisklane::history
