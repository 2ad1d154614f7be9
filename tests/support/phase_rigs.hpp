/*
 * Wires one download or upload phase to a local test server, so that a test can issue single
 * transfer requests and then inspect the meter, flag and channel they share. Each request gets the
 * meter's own deadline, so all requests on one rig draw on the one time budget that starts at
 * construction.
 */
#pragma once

#include "engine/run/download_phase.hpp"
#include "engine/run/request_url.hpp"
#include "engine/run/upload_phase.hpp"
#include "support/test_client.hpp"
#include "support/test_server.hpp"

#include <chrono>
#include <string>
#include <utility>

namespace brisklane::test {

// One transfer phase's shared values against a local server, with a generous budget: the phase,
// its meter, the Stop flag and the event channel the meter reports to.
struct DownloadRig {
    explicit DownloadRig(std::string path, Span budget = std::chrono::seconds(60))
        : meter(Phase::Download, budget, Clock::now(), channel.first)
        , phase(client, server.url(path), engine::url_selects_size(server.url(path)), cancel, meter)
    {
    }

    engine::RequestOutcome request(std::uint64_t size)
    {
        return engine::download_request(phase, size, meter.deadline());
    }

    // Members are initialised in this order, whatever the constructor lists: the meter takes the
    // channel's sender, and the phase takes the client, the server's URL, the flag and the meter,
    // so those must stay declared above their users.
    TestServer server;
    engine::HttpClient client = make_client();
    CancelFlag cancel;
    std::pair<EventSender, EventReceiver> channel = make_channel<TestEvent>();
    engine::PhaseMeter meter;
    engine::DownloadPhase phase;
};

struct UploadRig {
    explicit UploadRig(std::string path)
        : meter(Phase::Upload, std::chrono::seconds(60), Clock::now(), channel.first)
        , phase { client, server.url(path), cancel, meter, engine::make_upload_payload() }
    {
    }

    engine::RequestOutcome request(std::uint64_t size)
    {
        return engine::upload_request(phase, size, meter.deadline());
    }

    TestServer server;
    engine::HttpClient client = make_client();
    CancelFlag cancel;
    std::pair<EventSender, EventReceiver> channel = make_channel<TestEvent>();
    engine::PhaseMeter meter;
    engine::UploadPhase phase;
};

} // namespace brisklane::test
