#include "history/summary.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

namespace brisklane::history {

namespace {

constexpr std::int64_t secs_per_hour = 3600;
constexpr std::int64_t secs_per_day = 86400;

float figure(Sample const& sample, Metric metric)
{
    switch (metric) {
    case Metric::Download:
        return sample.download_mbps;
    case Metric::Upload:
        return sample.upload_mbps;
    case Metric::Latency:
        return sample.latency_ms;
    case Metric::LoadedLatency:
        return sample.loaded_latency_ms;
    default:
        return sample.working_latency_ms;
    }
}

// Eight heights of a block; a bucket without runs is a space.
std::string sparkline(const std::vector<Sample>& samples, Metric metric, std::size_t width)
{
    static const char* const blocks[] = { "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█" };
    if (samples.empty() || width == 0) return {};
    const auto first = samples.front().started_unix_ms;
    const auto span = std::max<std::int64_t>(samples.back().started_unix_ms - first + 1, 1);
    std::vector<std::vector<float>> buckets(width);
    for (const auto& sample : samples) {
        const float value = figure(sample, metric);
        if (std::isnan(value)) continue;
        const auto index = static_cast<std::size_t>(
            (sample.started_unix_ms - first) * static_cast<std::int64_t>(width) / span);
        buckets[std::min(index, width - 1)].push_back(value);
    }
    std::vector<std::optional<double>> medians;
    double low = INFINITY;
    double high = -INFINITY;
    for (auto& bucket : buckets) {
        medians.push_back(bucket.empty() ? std::nullopt : std::optional(quantile(bucket, 0.5)));
        if (medians.back()) {
            low = std::min(low, *medians.back());
            high = std::max(high, *medians.back());
        }
    }
    std::string line;
    for (const auto& median : medians) {
        if (!median) {
            line += ' ';
            continue;
        }
        const double level = high > low ? (*median - low) / (high - low) : 0.5;
        line += blocks[std::clamp(static_cast<int>(level * 7.0 + 0.5), 0, 7)];
    }
    return line;
}

// quantile() of values that quantile(values, 0.5) has just split at their middle rank: the rank
// sought lies in the lower or the upper half, which alone is searched.
double quantile_of_split(std::vector<float>& values, double share, bool lower_half)
{
    const double rank = share * static_cast<double>(values.size() - 1);
    const auto lower = static_cast<std::size_t>(rank);
    const auto middle
        = static_cast<std::ptrdiff_t>(static_cast<std::size_t>(0.5 * static_cast<double>(values.size() - 1)));
    const auto begin = lower_half ? values.begin() : values.begin() + middle;
    const auto end = lower_half ? values.begin() + middle + 1 : values.end();
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(lower);
    std::nth_element(begin, at, end);
    const double low = *at;
    if (lower + 1 >= values.size()) return low;
    // The next rank: within the searched half, unless the rank sought was that half's last.
    const auto next_end = at + 1 < end ? end : values.end();
    const double high = *std::min_element(at + 1, next_end);
    return low + (high - low) * (rank - static_cast<double>(lower));
}

MetricSummary summarise_metric(
    const std::vector<Sample>& samples, Metric metric, std::optional<double> plan, std::size_t width)
{
    std::vector<float> values;
    values.reserve(samples.size());
    for (const auto& sample : samples)
        if (const float value = figure(sample, metric); !std::isnan(value)) values.push_back(value);
    MetricSummary summary;
    summary.count = values.size();
    if (values.empty()) return summary;
    if (plan) {
        const auto below = std::count_if(values.begin(), values.end(), [&](float v) { return v < *plan; });
        summary.below_plan_share = static_cast<double>(below) / static_cast<double>(values.size());
    }
    // The median first: it splits the values, and each of the other two is sought in its half.
    summary.median = quantile(values, 0.5);
    summary.p10 = quantile_of_split(values, 0.1, true);
    summary.p90 = quantile_of_split(values, 0.9, false);
    summary.sparkline = sparkline(samples, metric, width);
    return summary;
}

// Monday 00:00 is hour 0: 1970-01-01 was a Thursday, three days after a Monday.
std::size_t hour_of_week(std::int64_t local_secs)
{
    const auto since_monday = (local_secs + 3 * secs_per_day) % (7 * secs_per_day);
    const auto positive = since_monday < 0 ? since_monday + 7 * secs_per_day : since_monday;
    return static_cast<std::size_t>(positive / secs_per_hour);
}

void fill_hour_of_week(const std::vector<Sample>& samples, const UtcOffset& offset, Summary& summary)
{
    std::array<std::array<std::vector<float>, 168>, 3> cells;
    // The offset changes twice a year at most, and asking the time zone costs more than the rest of
    // the summary: it is asked at both ends of each UTC day, and for each run only on a day whose
    // two ends differ.
    std::int64_t cached_day = std::numeric_limits<std::int64_t>::min();
    std::optional<std::int64_t> day_offset;
    for (const auto& sample : samples) {
        const auto secs = sample.started_unix_ms / 1000;
        const auto day = secs / secs_per_day;
        if (day != cached_day) {
            cached_day = day;
            const auto start = offset(day * secs_per_day);
            day_offset = start == offset(day * secs_per_day + secs_per_day - 1) ? std::optional(start)
                                                                                : std::nullopt;
        }
        const auto cached_offset = day_offset ? *day_offset : offset(secs);
        const auto hour = hour_of_week(secs + cached_offset);
        const float values[] = { sample.download_mbps, sample.upload_mbps, sample.working_latency_ms };
        for (std::size_t table = 0; table < 3; ++table)
            if (!std::isnan(values[table])) cells[table][hour].push_back(values[table]);
    }
    HourOfWeek* tables[]
        = { &summary.download_by_hour, &summary.upload_by_hour, &summary.working_latency_by_hour };
    for (std::size_t table = 0; table < 3; ++table)
        for (std::size_t hour = 0; hour < 168; ++hour)
            if (!cells[table][hour].empty())
                (*tables[table])[hour / 24][hour % 24] = quantile(cells[table][hour], 0.5);
}

} // namespace

double quantile(std::vector<float>& values, double share)
{
    if (values.empty()) return NAN;
    const double rank = share * static_cast<double>(values.size() - 1);
    const auto lower = static_cast<std::size_t>(rank);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(lower), values.end());
    const double low = values[lower];
    if (lower + 1 >= values.size()) return low;
    const double high
        = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(lower) + 1, values.end());
    return low + (high - low) * (rank - static_cast<double>(lower));
}

UtcOffset local_utc_offset()
{
    return [](std::int64_t unix_secs) -> std::int64_t {
        const std::time_t at = unix_secs;
        std::tm local {};
        if (::localtime_r(&at, &local) == nullptr) return 0;
        return local.tm_gmtoff;
    };
}

Summary summarise(std::vector<Sample>& samples, const Plan& plan, const UtcOffset& offset, std::size_t width)
{
    Summary summary;
    summary.runs = samples.size();
    for (const auto& sample : samples) {
        if (sample.status == RunStatus::Done) ++summary.done;
        if (sample.status == RunStatus::Skipped) ++summary.skipped;
        if (sample.status == RunStatus::Failed || sample.status == RunStatus::Cancelled) ++summary.failed;
    }
    if (samples.empty()) return summary;
    summary.first_unix_ms = samples.front().started_unix_ms;
    summary.last_unix_ms = samples.back().started_unix_ms;
    const std::optional<double> plans[] = { plan.down_mbps, plan.up_mbps, {}, {}, {} };
    for (std::size_t metric = 0; metric < metric_count; ++metric)
        summary.metrics[metric]
            = summarise_metric(samples, static_cast<Metric>(metric), plans[metric], width);
    fill_hour_of_week(samples, offset, summary);
    return summary;
}

} // namespace brisklane::history

namespace brisklane::history {

namespace {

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

// The runs in the order they were written: a store fed by a timer is in time order already, so
// SQLite is spared the sort of a million rows (which costs it more than the whole summary), and a
// merged export is put in order here when it is not.
std::string samples_sql(const RunFilter& filter)
{
    std::string sql = "SELECT started_unix_ms, status, download_mbps, upload_mbps, latency_ms, "
                      "download_loaded_latency_ms, upload_loaded_latency_ms, download_working_latency_ms, "
                      "upload_working_latency_ms FROM runs WHERE (?1 IS NULL OR started_unix_ms >= ?1) "
                      "AND (?2 IS NULL OR started_unix_ms < ?2)";
    if (filter.probe) sql += " AND probe_id IN (SELECT id FROM probes WHERE name = ?3)";
    if (filter.target)
        sql += " AND target_id IN (SELECT id FROM targets WHERE instr(download_url, ?4) > 0 "
               "OR instr(upload_url, ?4) > 0)";
    return sql + " ORDER BY id";
}

Sample sample_of(const Statement& select)
{
    Sample sample;
    sample.started_unix_ms = select.integer(0);
    // The statuses differ in their first letter; a million of them are not copied to be compared.
    switch (select.first_byte(1)) {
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
    sample.download_mbps = as_float(select, 2);
    sample.upload_mbps = as_float(select, 3);
    sample.latency_ms = as_float(select, 4);
    sample.loaded_latency_ms = larger(as_float(select, 5), as_float(select, 6));
    const float working = larger(as_float(select, 7), as_float(select, 8));
    sample.working_latency_ms = std::isnan(working) ? sample.loaded_latency_ms : working;
    return sample;
}

} // namespace

StoreResult<std::vector<Sample>> read_samples(HistoryStore& store, const RunFilter& filter)
{
    Statement select(store.handle(), samples_sql(filter));
    if (!select.ok()) return failure_of(store.handle(), sqlite3_errcode(store.handle()), store.path());
    select.bind(1, filter.since_unix_ms).bind(2, filter.until_unix_ms);
    if (filter.probe) select.bind(3, std::string_view(*filter.probe));
    if (filter.target) select.bind(4, std::string_view(*filter.target));
    std::vector<Sample> samples;
    int code = SQLITE_ROW;
    while ((code = select.step()) == SQLITE_ROW)
        samples.push_back(sample_of(select));
    if (code != SQLITE_DONE) return failure_of(store.handle(), code, store.path());
    const auto by_start
        = [](const Sample& a, const Sample& b) { return a.started_unix_ms < b.started_unix_ms; };
    if (!std::is_sorted(samples.begin(), samples.end(), by_start))
        std::stable_sort(samples.begin(), samples.end(), by_start);
    return samples;
}

} // namespace brisklane::history
