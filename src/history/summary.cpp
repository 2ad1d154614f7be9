#include "history/summary.hpp"

#include "history/run_blocks.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <ctime>
#include <limits>
#include <span>
#include <utility>

namespace brisklane::history {

namespace {

constexpr std::int64_t secs_per_hour = 3600;
constexpr std::int64_t secs_per_day = 86400;
constexpr std::size_t hours_per_week = 168;

// The working space of a summary, reused from metric to metric: a million runs take megabytes a
// buffer, and a fresh buffer costs a page fault for every 4 kB of it, more than the work in it.
struct Buffers {
    std::vector<float> column; // one metric's figures in the samples' order, NaN where none
    std::vector<float> values; // the same without the NaNs
    std::vector<float> laid_out; // the figures group after group
};

float Sample::*figure_member(Metric metric)
{
    switch (metric) {
    case Metric::Download:
        return &Sample::download_mbps;
    case Metric::Upload:
        return &Sample::upload_mbps;
    case Metric::Latency:
        return &Sample::latency_ms;
    case Metric::LoadedLatency:
        return &Sample::loaded_latency_ms;
    default:
        return &Sample::working_latency_ms;
    }
}

// One metric's figures in the samples' order, so that an index into them is an index into the
// samples, and the passes over a million figures read 4 bytes a run, not 32.
void fill_column(const std::vector<Sample>& samples, Metric metric, std::vector<float>& column)
{
    float Sample::*const member = figure_member(metric);
    column.resize(samples.size());
    // Adding +0 makes a -0 a +0, so that the two zeros, equal as figures, have one key.
    std::transform(samples.begin(), samples.end(), column.begin(),
        [member](const Sample& sample) { return sample.*member + 0.0F; });
}

// A key whose unsigned order is the order of the floats (NaN aside; -0 made +0 beforehand).
std::uint32_t order_key(float value)
{
    const auto bits = std::bit_cast<std::uint32_t>(value);
    return (bits & 0x8000'0000U) != 0 ? ~bits : bits | 0x8000'0000U;
}

// The values at the ascending `ranks` (0 the smallest). Three passes over the values instead of a
// selection for each rank, which costs several times more per value: the first finds the range of
// their keys, the second counts them in 2048 bins of that range, which tells the bin of each rank,
// and the third gathers the few bins sought, which alone are searched.
std::vector<float> order_statistics(std::span<const float> values, std::span<const std::size_t> ranks)
{
    constexpr std::size_t bins = 2048;
    std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t highest = 0;
    for (const float value : values) {
        lowest = std::min(lowest, order_key(value));
        highest = std::max(highest, order_key(value));
    }
    if (lowest == highest) return std::vector<float>(ranks.size(), values.front());
    const auto width = static_cast<int>(std::bit_width(highest - lowest));
    const int shift = width > 11 ? width - 11 : 0;
    const auto bin_of = [&](float value) { return (order_key(value) - lowest) >> shift; };
    std::array<std::size_t, bins> counts {};
    for (const float value : values)
        ++counts[bin_of(value)];
    std::vector<std::pair<std::size_t, std::size_t>> sought; // the bin and the rank within it
    std::array<std::int16_t, bins> slot_of_bin {};
    slot_of_bin.fill(-1);
    std::vector<std::vector<float>> gathered;
    for (const auto rank : ranks) {
        std::size_t bin = 0;
        std::size_t below = 0;
        for (; below + counts[bin] <= rank; ++bin)
            below += counts[bin];
        sought.emplace_back(bin, rank - below);
        if (slot_of_bin[bin] >= 0) continue;
        slot_of_bin[bin] = static_cast<std::int16_t>(gathered.size());
        gathered.emplace_back().reserve(counts[bin]);
    }
    for (const float value : values)
        if (const auto slot = slot_of_bin[bin_of(value)]; slot >= 0)
            gathered[static_cast<std::size_t>(slot)].push_back(value);
    std::vector<float> found;
    for (const auto& [bin, rank_in_bin] : sought) {
        auto& in_bin = gathered[static_cast<std::size_t>(slot_of_bin[bin])];
        const auto at = in_bin.begin() + static_cast<std::ptrdiff_t>(rank_in_bin);
        std::nth_element(in_bin.begin(), at, in_bin.end());
        found.push_back(*at);
    }
    return found;
}

// The `share` quantile of values without NaN, as quantile() finds it, for each share.
std::vector<double> quantiles(std::span<const float> values, std::span<const double> shares)
{
    std::vector<std::size_t> ranks;
    for (const double share : shares) {
        const auto lower = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
        ranks.push_back(lower);
        ranks.push_back(std::min(lower + 1, values.size() - 1));
    }
    const auto at_ranks = order_statistics(values, ranks);
    std::vector<double> found;
    for (std::size_t index = 0; index < shares.size(); ++index) {
        const double rank = shares[index] * static_cast<double>(values.size() - 1);
        const double low = at_ranks[2 * index];
        const double high = at_ranks[2 * index + 1];
        found.push_back(ranks[2 * index] + 1 >= values.size()
                ? low
                : low + (high - low) * (rank - static_cast<double>(ranks[2 * index])));
    }
    return found;
}

// The median of each group's figures (none for a group without any): the figures are laid out
// group after group in one buffer, and each group is searched within its own stretch of it.
std::vector<std::optional<double>> group_medians(std::span<const float> values,
    std::span<const std::uint32_t> groups, std::size_t group_count, std::vector<float>& laid_out)
{
    std::vector<std::size_t> start(group_count + 1);
    for (std::size_t index = 0; index < values.size(); ++index)
        if (!std::isnan(values[index])) ++start[groups[index] + 1];
    for (std::size_t group = 0; group < group_count; ++group)
        start[group + 1] += start[group];
    laid_out.resize(start.back());
    auto next = start;
    for (std::size_t index = 0; index < values.size(); ++index)
        if (!std::isnan(values[index])) laid_out[next[groups[index]]++] = values[index];
    constexpr double middle[] = { 0.5 };
    std::vector<std::optional<double>> medians(group_count);
    for (std::size_t group = 0; group < group_count; ++group)
        if (start[group + 1] > start[group])
            medians[group] = quantiles(
                std::span(laid_out).subspan(start[group], start[group + 1] - start[group]), middle)
                                 .front();
    return medians;
}

// Eight heights of a block, one character per bucket of the period; a bucket without runs is a
// space.
std::string sparkline(const std::vector<std::optional<double>>& medians)
{
    static const char* const blocks[] = { "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█" };
    double low = INFINITY;
    double high = -INFINITY;
    for (const auto& median : medians)
        if (median) {
            low = std::min(low, *median);
            high = std::max(high, *median);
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

// The sparkline's bucket of each sample: `width` equal stretches from the first start to the last.
std::vector<std::uint32_t> sparkline_buckets(
    const std::vector<Sample>& samples, std::int64_t first, std::int64_t last, std::size_t width)
{
    std::vector<std::uint32_t> buckets(samples.size());
    if (width == 0) return buckets;
    const auto span = std::max<std::int64_t>(last - first + 1, 1);
    std::transform(samples.begin(), samples.end(), buckets.begin(), [&](const Sample& sample) {
        const auto index = static_cast<std::size_t>(
            (sample.started_unix_ms - first) * static_cast<std::int64_t>(width) / span);
        return static_cast<std::uint32_t>(std::min(index, width - 1));
    });
    return buckets;
}

MetricSummary summarise_metric(
    Buffers& buffers, std::optional<double> plan, std::span<const std::uint32_t> buckets, std::size_t width)
{
    const auto& column_values = buffers.column;
    auto& values = buffers.values;
    values.clear();
    std::copy_if(column_values.begin(), column_values.end(), std::back_inserter(values),
        [](float value) { return !std::isnan(value); });
    MetricSummary summary;
    summary.count = values.size();
    if (values.empty()) return summary;
    if (plan) {
        const auto below = std::count_if(values.begin(), values.end(), [&](float v) { return v < *plan; });
        summary.below_plan_share = static_cast<double>(below) / static_cast<double>(values.size());
    }
    constexpr double shares[] = { 0.5, 0.1, 0.9 };
    const auto found = quantiles(values, shares);
    summary.median = found[0];
    summary.p10 = found[1];
    summary.p90 = found[2];
    if (width > 0) summary.trend = group_medians(column_values, buckets, width, buffers.laid_out);
    summary.sparkline = sparkline(summary.trend);
    return summary;
}

// Monday 00:00 is hour 0: 1970-01-01 was a Thursday, three days after a Monday.
std::uint32_t hour_of_week(std::int64_t local_secs)
{
    const auto since_monday = (local_secs + 3 * secs_per_day) % (7 * secs_per_day);
    const auto positive = since_monday < 0 ? since_monday + 7 * secs_per_day : since_monday;
    return static_cast<std::uint32_t>(positive / secs_per_hour);
}

// The local hour of the week of each sample.
std::vector<std::uint32_t> hours_of_week(const std::vector<Sample>& samples, const UtcOffset& offset)
{
    std::vector<std::uint32_t> hours(samples.size());
    // The offset changes twice a year at most, and asking the time zone costs more than the rest of
    // the summary: it is asked at both ends of each UTC day, and for each run only on a day whose
    // two ends differ.
    std::int64_t cached_day = std::numeric_limits<std::int64_t>::min();
    std::optional<std::int64_t> day_offset;
    for (std::size_t index = 0; index < samples.size(); ++index) {
        const auto secs = samples[index].started_unix_ms / 1000;
        const auto day = secs / secs_per_day;
        if (day != cached_day) {
            cached_day = day;
            const auto start = offset(day * secs_per_day);
            day_offset = start == offset(day * secs_per_day + secs_per_day - 1) ? std::optional(start)
                                                                                : std::nullopt;
        }
        hours[index] = hour_of_week(secs + (day_offset ? *day_offset : offset(secs)));
    }
    return hours;
}

void fill_hour_table(Buffers& buffers, std::span<const std::uint32_t> hours, HourOfWeek& table)
{
    const auto medians = group_medians(buffers.column, hours, hours_per_week, buffers.laid_out);
    for (std::size_t hour = 0; hour < hours_per_week; ++hour)
        table[hour / 24][hour % 24] = medians[hour];
}

void count_runs(const std::vector<Sample>& samples, Summary& summary)
{
    summary.runs = samples.size();
    if (samples.empty()) return;
    summary.first_unix_ms = std::numeric_limits<std::int64_t>::max();
    summary.last_unix_ms = std::numeric_limits<std::int64_t>::min();
    for (const auto& sample : samples) {
        if (sample.status == RunStatus::Done) ++summary.done;
        if (sample.status == RunStatus::Skipped) ++summary.skipped;
        if (sample.status == RunStatus::Failed || sample.status == RunStatus::Cancelled) ++summary.failed;
        summary.first_unix_ms = std::min(summary.first_unix_ms, sample.started_unix_ms);
        summary.last_unix_ms = std::max(summary.last_unix_ms, sample.started_unix_ms);
    }
}

} // namespace

double quantile(std::vector<float>& values, double share)
{
    if (values.empty()) return NAN;
    const double rank = share * static_cast<double>(values.size() - 1);
    const auto lower = static_cast<std::size_t>(rank);
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(lower);
    std::nth_element(values.begin(), at, values.end());
    const double low = *at;
    if (lower + 1 >= values.size()) return low;
    const double high = *std::min_element(at + 1, values.end());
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

Summary summarise(
    const std::vector<Sample>& samples, const Plan& plan, const UtcOffset& offset, std::size_t width)
{
    Summary summary;
    count_runs(samples, summary);
    if (samples.empty()) return summary;
    const auto buckets = sparkline_buckets(samples, summary.first_unix_ms, summary.last_unix_ms, width);
    const auto hours = hours_of_week(samples, offset);
    const std::optional<double> plans[] = { plan.down_mbps, plan.up_mbps, {}, {}, {} };
    HourOfWeek* const tables[] = { &summary.download_by_hour, &summary.upload_by_hour, nullptr, nullptr,
        &summary.working_latency_by_hour };
    Buffers buffers;
    for (std::size_t metric = 0; metric < metric_count; ++metric) {
        fill_column(samples, static_cast<Metric>(metric), buffers.column);
        summary.metrics[metric] = summarise_metric(buffers, plans[metric], buckets, width);
        if (tables[metric] != nullptr) fill_hour_table(buffers, hours, *tables[metric]);
    }
    return summary;
}

StoreResult<std::vector<Sample>> read_samples(HistoryStore& store, const RunFilter& filter)
{
    std::vector<Sample> samples;
    if (const int code = read_block_samples(store.handle(), filter, samples); code != SQLITE_OK)
        return failure_of(store.handle(), code, store.path());
    return samples;
}

StoreResult<std::vector<Sample>> read_samples_from_rows(HistoryStore& store, const RunFilter& filter)
{
    std::vector<Sample> samples;
    if (const int code = read_row_samples(store.handle(), filter, samples); code != SQLITE_OK)
        return failure_of(store.handle(), code, store.path());
    return samples;
}

} // namespace brisklane::history
