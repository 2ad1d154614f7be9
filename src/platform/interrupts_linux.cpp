#include "platform/interrupts.hpp"

#include <atomic>
#include <csignal>
#include <pthread.h>

namespace brisklane::platform {

namespace {

// The handler may only touch a lock-free atomic.
std::atomic<bool> interrupted { false };
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int)
{
    interrupted.store(true);
}

sigset_t interrupt_only()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

void catch_interrupts()
{
    struct sigaction action { };
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // The handler goes after the first signal, so the second one has the default effect.
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigaction(SIGINT, &action, nullptr);
}

bool interrupt_received()
{
    return interrupted.load();
}

// New threads inherit the signal mask of the thread that starts them.
InterruptsHeldBack::InterruptsHeldBack()
{
    const sigset_t set = interrupt_only();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

InterruptsHeldBack::~InterruptsHeldBack()
{
    const sigset_t set = interrupt_only();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void ignore_broken_pipes()
{
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace brisklane::platform
