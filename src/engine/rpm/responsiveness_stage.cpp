#include "engine/rpm/responsiveness_stage.hpp"

#include "base/http_text.hpp"
#include "engine/http/multi_driver.hpp"
#include "engine/http/pattern_body_reader.hpp"
#include "engine/http/random.hpp"
#include "engine/rpm/goodput.hpp"
#include "engine/rpm/held_bytes.hpp"
#include "engine/run/request_url.hpp"
#include "platform/round_trip.hpp"
#include "platform/unacknowledged_bytes.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace brisklane::engine {

namespace {

// How long the loop waits on the network at most before it looks at the flag and the clocks, so
// that Stop ends the stage well within 150 ms.
constexpr std::chrono::milliseconds drive_wait { 20 };
// What a fresh-connection probe costs on the wire, both ways, handshakes and headers included; it
// keeps the probes within their share of a slow link.
constexpr double probe_wire_bytes = 2000.0;
// How often a download's connections are asked what they hold behind a gap: often enough to see
// them in order between losses, seldom enough to cost nothing when the loop turns for every packet.
constexpr std::chrono::milliseconds observation_gap { 5 };
// Probes in flight at most: on a link that holds them for seconds, descriptors stay bounded.
constexpr std::size_t max_probes_in_flight = 32;
// Load requests that fail in a row, with nothing moved meanwhile, before the direction gives up.
constexpr int failures_before_giving_up = mnp_connections;

// The samples of one interval, in milliseconds.
struct IntervalSamples {
    std::vector<double> tcp_f;
    std::vector<double> tls_f;
    std::vector<double> http_f;
    std::vector<double> http_l;
};

// When the loop next looks at a download's arrivals, sends probes, and ends an interval.
struct Schedule {
    Instant interval_end;
    Instant next_probe;
    Instant next_observation;
};

// What the stack of an upload connection still holds; none known is none held.
std::uint64_t undelivered_on(const MultiTransfer& transfer)
{
    const auto socket = transfer.socket();
    const auto local = transfer.port(CURLINFO_LOCAL_PORT);
    const auto peer = transfer.port(CURLINFO_PRIMARY_PORT);
    if (!socket || !local || !peer) return 0;
    return platform::undelivered_bytes(*socket, *local, *peer).value_or(0);
}

struct LoadConnection {
    std::unique_ptr<MultiTransfer> transfer;
    std::uint64_t handed = 0; // upload bytes given to the library on this connection
    HeldBytes held; // download bytes that arrived behind a lost segment
    ConnectionCount counted;
};

class Direction {
public:
    Direction(Phase phase, const ResponsivenessSettings& settings, const CancelFlag& cancel)
        : m_phase(phase)
        , m_settings(settings)
        , m_cancel(cancel)
        // A scheme is read without regard to case, as libcurl reads it.
        , m_https(ascii_iequal(std::string_view(settings.download_url).substr(0, 6), "https:"))
        , m_size_in_url(url_selects_size(settings.download_url))
    {
        if (phase == Phase::Upload) m_payload = make_upload_payload();
    }

    Result<> run(DirectionFigures& figures, const ResponsivenessProgress& progress)
    {
        if (!m_driver.ok()) return fail(std::string("the HTTP library could not be initialised"));
        for (int i = 0; i < inp_connections; ++i)
            if (auto added = add_load(); !added) return added;
        const Instant started = Clock::now();
        Schedule schedule {
            .interval_end = started + id_interval, .next_probe = started, .next_observation = started
        };
        IntervalGoodput goodput(started);
        m_samples.emplace_back();
        figures.connections_per_interval.push_back(static_cast<int>(m_loads.size()));
        while (figures.intervals < m_settings.direction_secs) {
            if (m_cancel.is_set()) return fail(std::string(cancelled_text));
            auto ended = m_driver.drive(drive_wait);
            if (!ended) return fail("Responsiveness failed: " + ended.error());
            for (const auto& transfer : *ended)
                if (auto handled = on_ended(transfer); !handled) return handled;
            const Instant now = Clock::now();
            look_and_probe(schedule, now);
            if (now < schedule.interval_end) continue;
            if (close_interval(figures, goodput.end_interval(counted_bytes(), now), progress)) break;
            if (auto ramped = next_interval(figures); !ramped) return ramped;
            schedule.interval_end += id_interval;
        }
        // Failures slower than the cap on failures in a row allows for, such as handshakes refused
        // on a slow machine, can fill the whole time: no connection was kept, nothing measured.
        if (m_last_failure && counted_bytes() == 0) return fail("Responsiveness failed: " + *m_last_failure);
        return {};
    }

private:
    std::string load_url() const
    {
        if (m_phase == Phase::Upload) return m_settings.upload_url;
        return build_request_url(m_settings.download_url, m_settings.download_bytes);
    }

    Result<> add_load()
    {
        MultiTransfer::Setup setup;
        setup.url = load_url();
        setup.route = m_settings.route;
        setup.headers = { "Expect:" };
        if (m_phase == Phase::Download && !m_size_in_url)
            setup.headers.push_back("range: bytes=0-" + std::to_string(m_settings.download_bytes - 1));
        auto connection = std::make_unique<LoadConnection>();
        if (m_phase == Phase::Upload) {
            setup.headers.emplace_back("content-type: application/octet-stream");
            setup.body_size = m_settings.upload_bytes;
            // Each request's body is the payload over and over; the count goes on across requests.
            setup.body = [this, load = connection.get(), offset = std::uint64_t { 0 }](
                             std::span<std::byte> buffer) mutable -> std::size_t {
                const std::size_t n = copy_payload_slice(*m_payload, offset, buffer);
                offset += n;
                load->handed += n;
                return n;
            };
        }
        auto transfer = m_driver.start(setup);
        if (!transfer) return fail("Responsiveness failed: " + transfer.error());
        connection->transfer = std::move(*transfer);
        m_loads.push_back(std::move(connection));
        return {};
    }

    // Payload bytes that crossed the link so far: received, or sent and reported received.
    std::uint64_t counted_bytes()
    {
        std::uint64_t total = m_retired;
        for (const auto& load : m_loads)
            total += counted(*load);
        return total;
    }

    std::uint64_t counted(LoadConnection& load) const
    {
        const std::uint64_t fresh = m_phase == Phase::Download
            ? download_counted_bytes(load.transfer->received(), load.held.bytes())
            : upload_counted_bytes(load.handed, undelivered_on(*load.transfer));
        return load.counted.read(fresh);
    }

    void observe_arrivals()
    {
        for (const auto& load : m_loads)
            if (const auto socket = load->transfer->socket())
                if (const auto counts = platform::arrival_counts(*socket)) load->held.observe(*counts);
    }

    Result<> on_ended(const EndedTransfer& ended)
    {
        const auto probe = std::find_if(m_probes.begin(), m_probes.end(),
            [&ended](const auto& held) { return held.get() == ended.transfer; });
        if (probe != m_probes.end()) {
            if (!ended.failure) record_probe(**probe);
            m_probes.erase(probe);
            return {};
        }
        const auto load = std::find_if(m_loads.begin(), m_loads.end(),
            [&ended](const auto& held) { return held->transfer.get() == ended.transfer; });
        if (load == m_loads.end()) return {};
        if (!ended.failure) {
            // The request ran to its end; the next one goes out on the same connection.
            if (auto restarted = m_driver.restart(*(*load)->transfer, load_url()); !restarted)
                return fail("Responsiveness failed: " + restarted.error());
            return {};
        }
        // A broken load connection is replaced; only one that cannot be kept at all ends the stage.
        const std::uint64_t moved = counted(**load);
        m_last_failure = ended.failure;
        m_retired += moved;
        ++m_replaced;
        m_failures_in_a_row = moved > 0 ? 0 : m_failures_in_a_row + 1;
        m_loads.erase(load);
        if (m_failures_in_a_row >= failures_before_giving_up)
            return fail("Responsiveness failed: " + *ended.failure);
        return add_load();
    }

    // Probes a second: at most MPS, and at most PTC of the capacity measured so far, at least one.
    Span probe_gap() const
    {
        const double capacity_bytes
            = m_goodput_averages.empty() ? 0.0 : m_goodput_averages.back() * 1e6 / 8.0;
        const double rate = std::clamp(
            capacity_bytes * probe_capacity_share / probe_wire_bytes, 1.0, max_probes_per_second);
        return std::chrono::duration_cast<Span>(std::chrono::duration<double>(1.0 / rate));
    }

    // Between intervals: a download's arrival counts looked at, and probes sent, each on its own clock.
    void look_and_probe(Schedule& schedule, Instant now)
    {
        // At an interval's end too, or bytes released since the last look would count twice.
        if (m_phase == Phase::Download
            && (now >= schedule.next_observation || now >= schedule.interval_end)) {
            observe_arrivals();
            schedule.next_observation = now + observation_gap;
        }
        if (now >= schedule.next_probe) {
            probe();
            schedule.next_probe = now + probe_gap();
        }
    }

    // One interval is over: its goodput, the moving averages and their stability, and the figures
    // so far handed on. Whether the direction is done: saturated with a stable RPM, or out of time.
    bool close_interval(
        DirectionFigures& figures, double goodput_mbps, const ResponsivenessProgress& progress)
    {
        m_goodput.push_back(goodput_mbps);
        figures.goodput_per_interval_mbps.push_back(goodput_mbps);
        m_goodput_averages.push_back(moving_average(m_goodput));
        const bool saturated = is_stable(m_goodput_averages);
        ++figures.intervals;
        const auto current_rpm = window_rpm(figures);
        if (current_rpm) m_rpms.push_back(*current_rpm);
        const bool rpm_stable = current_rpm && is_stable(m_rpms);

        figures.capacity_mbps = m_goodput_averages.back();
        figures.saturated = saturated;
        figures.connections = static_cast<int>(m_loads.size());
        figures.replaced_connections = m_replaced;
        figures.rpm = current_rpm;
        figures.working_latency_ms
            = current_rpm ? working_latency_ms(*current_rpm) : std::optional<double> {};
        figures.confidence = confidence(figures.intervals, rpm_stable);
        figures.foreign_probes = m_foreign_answered;
        if (progress) progress(m_phase, figures);
        return (saturated && rpm_stable) || figures.intervals >= m_settings.direction_secs;
    }

    // Not yet saturated: one more connection for the next interval, up to the cap.
    Result<> next_interval(DirectionFigures& figures)
    {
        if (!figures.saturated)
            for (int i = 0; i < inc_connections && static_cast<int>(m_loads.size()) < mnp_connections; ++i)
                if (auto added = add_load(); !added) return added;
        figures.connections_per_interval.push_back(static_cast<int>(m_loads.size()));
        m_samples.emplace_back();
        return {};
    }

    // One foreign probe on a fresh connection and one self probe on a loaded one.
    void probe()
    {
        if (m_probes.size() < max_probes_in_flight) {
            MultiTransfer::Setup setup;
            setup.url = build_request_url(m_settings.download_url, 1);
            setup.route = m_settings.route;
            setup.fresh = true;
            if (!m_size_in_url) setup.headers.emplace_back("range: bytes=0-0");
            if (auto started = m_driver.start(setup)) m_probes.push_back(std::move(*started));
        }
        // The stack's smoothed round trip of a loaded connection stands for a request sent on it,
        // which HTTP/1.1 cannot slip between a busy transfer's bytes. Only the side that sends the
        // data measures it as the data waits in the queue: a downloading client sends nothing but
        // acknowledgements after its request, so its sender's estimate keeps the idle round trip of
        // the handshake, and the receiver's estimate (from the time stamps the data echoes) is the
        // one that holds the queue.
        if (m_loads.empty()) return;
        const auto& load = m_loads[random_u64() % m_loads.size()];
        const auto socket = load->transfer->socket();
        if (!socket) return;
        const auto rtt = m_phase == Phase::Download ? platform::receive_round_trip_time(*socket)
                                                    : platform::round_trip_time(*socket);
        if (rtt && rtt->count() > 0)
            m_samples.back().http_l.push_back(static_cast<double>(rtt->count()) / 1000.0);
    }

    void record_probe(const MultiTransfer& probe)
    {
        const auto lookup = probe.stamp(CURLINFO_NAMELOOKUP_TIME_T);
        const auto connect = probe.stamp(CURLINFO_CONNECT_TIME_T);
        const auto app_connect = probe.stamp(CURLINFO_APPCONNECT_TIME_T);
        const auto pre_transfer = probe.stamp(CURLINFO_PRETRANSFER_TIME_T);
        const auto total = probe.stamp(CURLINFO_TOTAL_TIME_T);
        if (!lookup || !connect || !pre_transfer || !total || *connect < *lookup || *total < *pre_transfer)
            return;
        auto& samples = m_samples.back();
        samples.tcp_f.push_back(static_cast<double>(*connect - *lookup) / 1000.0);
        // TLS 1.3 takes one round trip for its handshake, the version libcurl offers first.
        if (m_https && app_connect && *app_connect >= *connect)
            samples.tls_f.push_back(static_cast<double>(*app_connect - *connect) / 1000.0);
        samples.http_f.push_back(static_cast<double>(*total - *pre_transfer) / 1000.0);
        ++m_foreign_answered;
    }

    // The RPM over the last MAD intervals' samples, trimmed per kind, with its two halves as
    // round trips in `figures`.
    std::optional<double> window_rpm(DirectionFigures& figures) const
    {
        IntervalSamples window;
        const std::size_t first = m_samples.size() > mad_intervals ? m_samples.size() - mad_intervals : 0;
        for (std::size_t i = first; i < m_samples.size(); ++i) {
            const auto& interval = m_samples[i];
            window.tcp_f.insert(window.tcp_f.end(), interval.tcp_f.begin(), interval.tcp_f.end());
            window.tls_f.insert(window.tls_f.end(), interval.tls_f.begin(), interval.tls_f.end());
            window.http_f.insert(window.http_f.end(), interval.http_f.begin(), interval.http_f.end());
            window.http_l.insert(window.http_l.end(), interval.http_l.begin(), interval.http_l.end());
        }
        const auto foreign = m_https ? foreign_rpm(window.tcp_f, window.tls_f, window.http_f)
                                     : foreign_rpm(window.tcp_f, window.http_f);
        const auto loaded = loaded_rpm(window.http_l);
        figures.foreign_round_trip_ms = foreign ? working_latency_ms(*foreign) : std::nullopt;
        figures.loaded_round_trip_ms = loaded ? working_latency_ms(*loaded) : std::nullopt;
        return rpm(foreign, loaded);
    }

    Phase m_phase;
    const ResponsivenessSettings& m_settings;
    const CancelFlag& m_cancel;
    bool m_https;
    bool m_size_in_url;
    std::shared_ptr<const UploadPayload> m_payload;
    // First, so that it outlives every transfer below.
    MultiDriver m_driver;
    std::vector<std::unique_ptr<LoadConnection>> m_loads;
    std::vector<std::unique_ptr<MultiTransfer>> m_probes;
    std::vector<IntervalSamples> m_samples;
    std::vector<double> m_goodput;
    std::vector<double> m_goodput_averages;
    std::vector<double> m_rpms;
    std::uint64_t m_retired = 0;
    int m_replaced = 0;
    int m_failures_in_a_row = 0;
    std::optional<std::string> m_last_failure; // of a load connection
    std::size_t m_foreign_answered = 0;
};

} // namespace

std::string_view confidence_name(Confidence confidence)
{
    switch (confidence) {
    case Confidence::High:
        return "High";
    case Confidence::Medium:
        return "Medium";
    case Confidence::Low:
        break;
    }
    return "Low";
}

Result<> run_responsiveness_stage(const ResponsivenessSettings& settings, const CancelFlag& cancel,
    ResponsivenessFigures& figures, const ResponsivenessProgress& progress, const DirectionStarted& started)
{
    for (const Phase phase : { Phase::Download, Phase::Upload }) {
        if (started) started(phase);
        DirectionFigures direction;
        Direction run(phase, settings, cancel);
        if (auto ran = run.run(direction, progress); !ran) return ran;
        (phase == Phase::Download ? figures.download : figures.upload) = std::move(direction);
    }
    return {};
}

} // namespace brisklane::engine
