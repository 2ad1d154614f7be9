#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace brisklane::test {

struct Finished {
    int exit_code = -1; // 128 + the signal's number when a signal ended it
    std::string out;
    std::string err;
};

// Runs `program` with `args`, collecting both output streams. `started` gets the child's id as
// soon as it runs. A child still running after `limit` is killed and the test fails. The child
// gets this process's environment without its proxy variables, which would send the tests' local
// requests elsewhere, and then `environment` ("NAME=value").
Finished run_program(const std::string& program, const std::vector<std::string>& args,
    std::atomic<pid_t>* started = nullptr, std::chrono::seconds limit = std::chrono::seconds(120),
    const std::vector<std::string>& environment = {});

// Which of a child's output streams is a terminal; the other is a pipe.
enum class OnTerminal { Error, Output };

// Runs `program` with `args` and one output stream on a pseudo-terminal, as a person at a terminal
// sees it; the terminal passes the bytes on as written (no "\r" before "\n"). After each read,
// `on_output` gets the child's id and what both streams have given so far; `started` gets the id
// as soon as the child runs, for a child that may print nothing.
Finished run_program_on_terminal(const std::string& program, const std::vector<std::string>& args,
    const std::function<void(pid_t, const Finished&)>& on_output,
    std::chrono::seconds limit = std::chrono::seconds(120), OnTerminal stream = OnTerminal::Error,
    std::atomic<pid_t>* started = nullptr);

// brisklane-server on a free port of 127.0.0.1 for the life of the object, ended with SIGTERM; its
// URLs are https ones when `extra_args` give it a certificate.
class ServerProcess {
public:
    explicit ServerProcess(const std::vector<std::string>& extra_args = {});
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess();

    bool started() const { return m_port != 0; }
    std::uint16_t port() const { return m_port; }
    std::string url(const std::string& path) const;
    pid_t pid() const { return m_pid; }
    bool running() const;

    // Sends SIGTERM and waits at most `limit` for the end; the exit status (as in Finished), or
    // -1 when the server was still running at the limit (it is then killed).
    int terminate(std::chrono::milliseconds limit);

private:
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
    std::string m_scheme = "http";
    bool m_reaped = false;
};

} // namespace brisklane::test
