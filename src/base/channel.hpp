#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

namespace brisklane {

// The two ways a receive can come back without an item.
struct ChannelEmpty { };
struct ChannelDisconnected { };

template<class T>
using Received = std::variant<T, ChannelEmpty, ChannelDisconnected>;

namespace detail {

template<class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

} // namespace detail

template<class T>
class Receiver;

// The sending end of an unbounded multi-producer single-consumer channel. Copies are further
// producers; the channel reports disconnection once the last of them is gone.
template<class T>
class Sender {
public:
    Sender(const Sender& other)
        : m_state(other.m_state)
    {
        if (m_state) {
            std::lock_guard lock(m_state->mutex);
            ++m_state->senders;
        }
    }
    Sender(Sender&& other) noexcept
        : m_state(std::move(other.m_state))
    {
    }
    Sender& operator=(Sender other) noexcept
    {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Sender() { release(); }

    // Never blocks. Returns false, dropping the item, once the receiving end is gone.
    bool send(T item) const
    {
        if (!m_state) return false;
        {
            std::lock_guard lock(m_state->mutex);
            if (!m_state->receiver_alive) return false;
            m_state->items.push_back(std::move(item));
        }
        m_state->ready.notify_one();
        return true;
    }

private:
    template<class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state)
        : m_state(std::move(state))
    {
    }

    void release() noexcept
    {
        if (!m_state) return;
        {
            std::lock_guard lock(m_state->mutex);
            --m_state->senders;
        }
        m_state->ready.notify_one();
        m_state.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

// The single receiving end. Dropping it makes every later send fail.
template<class T>
class Receiver {
public:
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept
        : m_state(std::move(other.m_state))
    {
    }
    Receiver& operator=(Receiver&& other) noexcept
    {
        if (this != &other) {
            release();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // Never blocks. Items still queued are delivered before disconnection is reported.
    Received<T> try_recv()
    {
        std::lock_guard lock(m_state->mutex);
        return take_locked();
    }

    // Waits at most `timeout` for an item; for tests and front ends that may block.
    template<class Rep, class Period>
    Received<T> recv_for(std::chrono::duration<Rep, Period> timeout)
    {
        std::unique_lock lock(m_state->mutex);
        m_state->ready.wait_for(
            lock, timeout, [&] { return !m_state->items.empty() || m_state->senders == 0; });
        return take_locked();
    }

private:
    template<class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state)
        : m_state(std::move(state))
    {
    }

    Received<T> take_locked()
    {
        if (!m_state->items.empty()) {
            T item = std::move(m_state->items.front());
            m_state->items.pop_front();
            return item;
        }
        if (m_state->senders == 0) return ChannelDisconnected {};
        return ChannelEmpty {};
    }

    void release() noexcept
    {
        if (!m_state) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
            // Queued items would otherwise live until the last sender lets go.
            dropped.swap(m_state->items);
        }
        m_state.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template<class T>
std::pair<Sender<T>, Receiver<T>> make_channel()
{
    auto state = std::make_shared<detail::ChannelState<T>>();
    return { Sender<T>(state), Receiver<T>(state) };
}

} // namespace brisklane
