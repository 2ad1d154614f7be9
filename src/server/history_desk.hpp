#pragma once

#include "history/history_store.hpp"
#include "server/history_routes.hpp"
#include "server/routes.hpp"
#include "server/server_metrics.hpp"
#include "server/session.hpp"

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

namespace brisklane::server {

// The server's history: the store on a thread of its own, so that a slow disk or a long read never
// holds up the threads that serve measurements. Sessions hand it their requests and get their
// answers back through `done`, called on the history's thread.
class HistoryDesk {
public:
    // Opens (or creates) the file, keeping the plan when one is given.
    [[nodiscard]] static std::variant<std::unique_ptr<HistoryDesk>, history::StoreFailure> open(
        HistorySettings settings);
    HistoryDesk(const HistoryDesk&) = delete;
    HistoryDesk& operator=(const HistoryDesk&) = delete;
    // Answers nothing more: requests still queued are dropped with their connections.
    ~HistoryDesk();

    // The page's results are taken only from addresses that ran a test lately; any thread.
    void note_test(const boost::asio::ip::address& client);

    // Queues the request; `done` gets its answer. A queue already long is answered 503 at once.
    void answer(HistoryAsk ask, std::function<void(Reply)> done);

    HistoryDesk(history::HistoryStore store, HistorySettings settings);

    // Counts the results it stores and refuses into `metrics` from now on, which must outlive it;
    // before the server runs.
    void count_into(ServerMetrics& metrics) { m_metrics = &metrics; }

private:
    struct Job {
        HistoryAsk ask;
        std::function<void(Reply)> done;
    };

    void work();
    void count_result(const std::string& path, const Reply& reply);
    bool served_test(const boost::asio::ip::address& client);

    HistorySettings m_settings;
    ServerMetrics* m_metrics = nullptr;
    history::HistoryStore m_store;
    HistoryMemory m_memory; // only on the history's thread
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::mutex m_tests_mutex;
    std::map<ConnectionCount::Client, std::chrono::steady_clock::time_point> m_tests;
    std::thread m_thread; // last, so that it starts once all the above is ready
};

} // namespace brisklane::server
