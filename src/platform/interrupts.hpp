#pragma once

namespace brisklane::platform {

// Ctrl-C for a program that stops its own work: the first one only raises a flag that the main
// loop looks at; a second one ends the program at once, for a request stuck waiting.
void catch_interrupts();
[[nodiscard]] bool interrupt_received();

// While one lives, threads that this thread starts never take Ctrl-C themselves, so that it cannot
// cut a system call of theirs short; it still reaches the thread that made the guard.
class InterruptsHeldBack {
public:
    InterruptsHeldBack();
    InterruptsHeldBack(const InterruptsHeldBack&) = delete;
    InterruptsHeldBack& operator=(const InterruptsHeldBack&) = delete;
    ~InterruptsHeldBack();
};

// A peer that goes away while data is sent to it is an ordinary event for a server, not a reason
// for the system to end the process.
void ignore_broken_pipes();

} // namespace brisklane::platform
