#include "server/history_desk.hpp"

#include <boost/beast/http/field.hpp>
#include <utility>

namespace brisklane::server {

namespace {

using namespace std::chrono_literals;

// A page result is taken within this time of a test served to its address.
constexpr auto test_memory = 10min;
// Requests waiting for the store beyond this are answered at once: a flood must not grow memory.
constexpr std::size_t most_waiting = 256;
// The addresses that ran a test are forgotten once this many are kept and the oldest have expired.
constexpr std::size_t most_remembered_tests = 100000;

} // namespace

std::variant<std::unique_ptr<HistoryDesk>, history::StoreFailure> HistoryDesk::open(HistorySettings settings)
{
    // A recorder or `token add` holds the file for milliseconds; a wait much longer than that is a
    // stuck writer, and the history's thread must not stall behind it: its client gets 503.
    auto opened = history::HistoryStore::open(settings.path, { false, std::chrono::milliseconds(2000) });
    if (auto* failed = std::get_if<history::StoreFailure>(&opened)) return std::move(*failed);
    auto& store = std::get<history::HistoryStore>(opened);
    if (settings.plan.down_mbps || settings.plan.up_mbps)
        if (auto failed = store.set_plan(settings.plan)) return *failed;
    return std::make_unique<HistoryDesk>(std::move(store), std::move(settings));
}

HistoryDesk::HistoryDesk(history::HistoryStore store, HistorySettings settings)
    : m_settings(std::move(settings))
    , m_store(std::move(store))
    , m_thread([this] { work(); })
{
}

HistoryDesk::~HistoryDesk()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void HistoryDesk::note_test(const boost::asio::ip::address& client)
{
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(m_tests_mutex);
    if (m_tests.size() >= most_remembered_tests)
        std::erase_if(m_tests, [&](const auto& entry) { return now - entry.second > test_memory; });
    m_tests[ConnectionCount::client_of(client)] = now;
}

bool HistoryDesk::served_test(const boost::asio::ip::address& client)
{
    const std::lock_guard lock(m_tests_mutex);
    const auto found = m_tests.find(ConnectionCount::client_of(client));
    return found != m_tests.end() && std::chrono::steady_clock::now() - found->second <= test_memory;
}

void HistoryDesk::answer(HistoryAsk ask, std::function<void(Reply)> done)
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_jobs.size() < most_waiting) {
            m_jobs.push_back({ std::move(ask), std::move(done) });
            m_wake.notify_one();
            return;
        }
    }
    auto reply = text_reply(
        boost::beast::http::status::service_unavailable, "The history is busy; try again in a moment.\n");
    reply.message.set(boost::beast::http::field::retry_after, "1");
    count_result(ask.path, reply);
    done(std::move(reply));
}

void HistoryDesk::work()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        HistoryContext context { m_store, m_settings, m_memory,
            [this](const boost::asio::ip::address& client) { return served_test(client); },
            std::chrono::system_clock::now(), std::chrono::steady_clock::now() };
        auto reply = answer_history(job.ask, context);
        count_result(job.ask.path, reply);
        job.done(std::move(reply));
    }
}

void HistoryDesk::count_result(const std::string& path, const Reply& reply)
{
    if (!m_metrics || !is_results_path(path)) return;
    const auto status = reply.message.result();
    // A resend of a run already kept is neither: the run was stored once, when it first came.
    if (status == boost::beast::http::status::created)
        m_metrics->results_stored.add();
    else if (status != boost::beast::http::status::ok)
        m_metrics->results_refused.add();
}

} // namespace brisklane::server
