#include "engine/run/phase_loop.hpp"
#include "engine/run/statistics.hpp"
#include "engine/run/upload_phase.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

namespace brisklane::engine {
namespace {

using namespace std::chrono_literals;

// An uplink shaped by a token bucket, as a modem or a policer shapes it, played on a clock of its
// own so that no test waits for it. Bytes cross at `rate` once the bucket is empty; after an idle
// spell the bucket lets up to `bucket` bytes through at once: all of it when the phase begins
// (the uplink idled through the download), and what refilled while each answer travelled back.
// `swing` is the credit a stalled request leaves to the next one: every other request stalls on a
// lost segment, the link idles meanwhile and the bucket fills. A request's time runs from its first
// byte until its answer is back, as the upload measures it; a request the budget cuts counts what
// was acknowledged by then.
struct TokenBucketUplink {
    double rate_bytes_per_sec = 0;
    double bucket_bytes = 0;
    Span reply_delay { 0 };
    double swing_bytes = 0;

    double credit = 0; // set to a full bucket when the phase begins
    Span elapsed { 0 };
    int requests = 0;

    RequestOutcome request(PhaseMeter& meter, std::uint64_t size)
    {
        const double delay_secs = span_seconds(reply_delay);
        const bool stalls = requests % 2 == 1 && swing_bytes > 0;
        ++requests;
        const double at_once = std::min(credit, static_cast<double>(size));
        double secs = (static_cast<double>(size) - at_once) / rate_bytes_per_sec + delay_secs;
        if (stalls) secs += swing_bytes / rate_bytes_per_sec;
        const Span left = meter.duration - elapsed;
        if (secs >= span_seconds(left)) {
            const double acknowledged = at_once + (span_seconds(left) - delay_secs) * rate_bytes_per_sec;
            const auto moved
                = static_cast<std::uint64_t>(std::clamp(acknowledged, 0.0, static_cast<double>(size)));
            meter.bytes += moved;
            if (moved > 0) meter.record_request(moved, left, size);
            return RequestFailed { std::string(phase_duration_reached_text) };
        }
        const Span time = seconds_to_span(secs);
        elapsed += time;
        credit = std::min(bucket_bytes, delay_secs * rate_bytes_per_sec + (stalls ? swing_bytes : 0.0));
        meter.bytes += size;
        return RequestCompleted { size, time };
    }
};

struct LinkPath {
    const char* path;
    double payload_mbps; // what the link carries as payload
    double bucket_bytes;
    Span reply_delay;
    double swing_bytes;
    bool bursts; // whether the bucket lifts any sample above the payload rate
};

// The lab's router paths (a 64 KiB bucket) and two where nothing bursts: a one-packet bucket, and
// a fast path on which the bucket drains in a fraction of a round trip.
const LinkPath link_paths[] = {
    { "10/2 +60", 1.91, 65'536, 60ms, 18'000, true },
    { "20/1 +40", 0.956, 65'536, 40ms, 0, true },
    { "100/20 +20", 19.13, 65'536, 20ms, 14'000, true },
    { "100/50 +20, one packet", 47.82, 1'514, 20ms, 0, false },
    { "1000/1000 +10", 956.4, 65'536, 10ms, 0, false },
};

Result<> run_upload_over(const LinkPath& c, PhaseMeter& meter)
{
    TokenBucketUplink link { c.payload_mbps * 125'000, c.bucket_bytes, c.reply_delay, c.swing_bytes };
    link.credit = c.bucket_bytes;
    return run_phase(
        meter, upload_schedule, [&](std::uint64_t size, Instant) { return link.request(meter, size); }, true);
}

TEST(ShapedUplink, UploadReadsWhatTheLinkCarriesWhateverItsBucket)
{
    for (const auto& c : link_paths) {
        SCOPED_TRACE(c.path);
        auto [sender, receiver] = make_channel<TestEvent>();
        PhaseMeter meter(Phase::Upload, 10s, Clock::now(), sender);
        ASSERT_TRUE(run_upload_over(c, meter));

        const double rate = meter.phase_rate();
        EXPECT_LE(rate, c.payload_mbps * 1.02);
        EXPECT_GE(rate, c.payload_mbps * 0.95);
        // Where nothing bursts, the figure is the plain 0.9 percentile of the samples.
        if (!c.bursts) {
            EXPECT_DOUBLE_EQ(rate, percentile(meter.samples, 0.9));
        }
    }
}

TEST(ShapedUplink, DownloadSamplesAreTakenAsTheyAre)
{
    // A download request's time includes the round trip before its head, which outlasts what an
    // idle bucket can save, so its samples are never held; the same samples in an upload are.
    const LinkPath& bursting = link_paths[1];
    auto [sender, receiver] = make_channel<TestEvent>();
    PhaseMeter download(Phase::Download, 10s, Clock::now(), sender);
    PhaseMeter upload(Phase::Upload, 10s, Clock::now(), sender);
    ASSERT_TRUE(run_upload_over(bursting, download));
    ASSERT_TRUE(run_upload_over(bursting, upload));

    EXPECT_DOUBLE_EQ(download.phase_rate(), percentile(download.samples, 0.9));
    EXPECT_LT(upload.phase_rate(), download.phase_rate());
}

} // namespace
} // namespace brisklane::engine
