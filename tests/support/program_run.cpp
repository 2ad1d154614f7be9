/*
 * Starts child programs with posix_spawn and captures what they write. The two run functions set
 * up pipes or a pseudo-terminal, spawn the child, close their own copies of its writing ends and
 * hand the reading ends to one poll loop, which closes them and reaps the child. The server
 * wrapper instead reads only until it knows the port, then leaves the child running until it is
 * terminated. A child that cannot be started is recorded as a test failure, not thrown.
 */
#include "support/program_run.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace brisklane::test {

namespace {

using Clock = std::chrono::steady_clock;

// Follows the shell's convention, so a signal cannot be mistaken for a small exit code: SIGTERM
// (15) gives 143 and SIGKILL (9) gives 137.
int exit_status(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Names are compared in lower case, so HTTP_PROXY and https_proxy are both dropped. `extra` is
// added after the filter, which lets a test set a proxy variable on purpose.
std::vector<std::string> child_environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        std::string name = text.substr(0, text.find('='));
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!name.ends_with("_proxy")) entries.push_back(std::move(text));
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

// The result points into `words`, which must outlive it and stay unchanged. The closing null
// pointer is how exec finds the end of the list.
std::vector<char*> pointers_to(std::vector<std::string>& words)
{
    std::vector<char*> pointers;
    for (auto& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Returns the child's id, or -1 when it could not be started. A negative `err_fd` leaves the child
// on this process's own standard error.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, int out_fd, int err_fd,
    const std::vector<int>& close_in_child, const std::vector<std::string>& environment = {})
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    // These are the parent's reading ends. A child that kept one would hold its own pipe open for
    // reading and never notice that the parent had gone.
    for (const int fd : close_in_child)
        posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> words { program };
    words.insert(words.end(), args.begin(), args.end());
    auto variables = child_environment(environment);
    const auto argv = pointers_to(words);
    const auto envp = pointers_to(variables);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

} // namespace

namespace {

// Collects what the child writes to `out_fd` and `err_fd` until both end, then waits for its exit.
// A terminal's reading end reports EIO once the child has closed its end, which ends it as well.
Finished collect(const std::string& program, pid_t pid, int out_fd, int err_fd, std::chrono::seconds limit,
    const std::function<void(pid_t, const Finished&)>& on_output = {})
{
    Finished finished;
    std::array<pollfd, 2> fds { { { out_fd, POLLIN, 0 }, { err_fd, POLLIN, 0 } } };
    // Matched to `fds` by index: whatever is read from fds[i] goes to sinks[i].
    std::array<std::string*, 2> sinks { &finished.out, &finished.err };
    int open_streams = 2;
    const auto end = Clock::now() + limit;
    while (open_streams > 0 && Clock::now() < end) {
        // Waits at most 200 ms at a time, so that the time limit is checked even while the child
        // prints nothing.
        if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // A hang-up can be reported without POLLIN, and it must still lead to the read that
            // finds the end of the stream.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            std::array<char, 4096> chunk {};
            const ssize_t got = read(fds[i].fd, chunk.data(), chunk.size());
            if (got > 0) {
                sinks[i]->append(chunk.data(), static_cast<std::size_t>(got));
                if (on_output) on_output(pid, finished);
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the other stream can go on alone.
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    // Streams are still open only when the limit passed or poll failed. The kill has to come
    // before the waitpid below, which would otherwise block for as long as the child runs; the
    // exit code is then normally 137.
    if (open_streams > 0) {
        ADD_FAILURE() << program << " did not finish in time";
        kill(pid, SIGKILL);
        for (auto& fd : fds)
            if (fd.fd >= 0) close(fd.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    finished.exit_code = exit_status(status);
    return finished;
}

} // namespace

Finished run_program(const std::string& program, const std::vector<std::string>& args,
    std::atomic<pid_t>* started, std::chrono::seconds limit, const std::vector<std::string>& environment)
{
    std::array<int, 2> out_pipe {};
    std::array<int, 2> err_pipe {};
    EXPECT_EQ(pipe(out_pipe.data()), 0);
    EXPECT_EQ(pipe(err_pipe.data()), 0);
    const pid_t pid
        = spawn(program, args, out_pipe[1], err_pipe[1], { out_pipe[0], err_pipe[0] }, environment);
    // While this process holds a writing end, the pipe never reports its end, and collect would
    // run into its limit even after the child had exited.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        ADD_FAILURE() << "could not start " << program;
        close(out_pipe[0]);
        close(err_pipe[0]);
        return {};
    }
    if (started) started->store(pid);
    return collect(program, pid, out_pipe[0], err_pipe[0], limit);
}

Finished run_program_on_terminal(const std::string& program, const std::vector<std::string>& args,
    const std::function<void(pid_t, const Finished&)>& on_output, std::chrono::seconds limit,
    OnTerminal stream, std::atomic<pid_t>* started)
{
    std::array<int, 2> other_pipe {};
    EXPECT_EQ(pipe(other_pipe.data()), 0);
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    int child_end = -1;
    // The child's end can be opened only after grantpt and unlockpt. With O_CLOEXEC the child
    // keeps just the copy that dup2 makes on its output stream, since such copies do not inherit
    // the flag.
    if (terminal >= 0 && grantpt(terminal) == 0 && unlockpt(terminal) == 0)
        child_end = open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings {};
    if (child_end < 0 || tcgetattr(child_end, &settings) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        for (const int fd : { other_pipe[0], other_pipe[1], terminal, child_end })
            if (fd >= 0) close(fd);
        return {};
    }
    // With output processing on, the terminal would turn each "\n" into "\r\n" and the captured
    // text would differ from what was written.
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(child_end, TCSANOW, &settings);
    const bool output_on_terminal = stream == OnTerminal::Output;
    const int child_out = output_on_terminal ? child_end : other_pipe[1];
    const int child_err = output_on_terminal ? other_pipe[1] : child_end;
    const pid_t pid = spawn(program, args, child_out, child_err, { other_pipe[0], terminal });
    close(other_pipe[1]);
    // The reading end reports EIO only once every copy of this end is closed, this process's
    // included.
    close(child_end);
    if (pid < 0) {
        ADD_FAILURE() << "could not start " << program;
        close(other_pipe[0]);
        close(terminal);
        return {};
    }
    if (started) started->store(pid);
    return output_on_terminal ? collect(program, pid, terminal, other_pipe[0], limit, on_output)
                              : collect(program, pid, other_pipe[0], terminal, limit, on_output);
}

// Port 0 lets the system choose, so servers of parallel tests cannot collide; the constructor then
// blocks until the port has been printed, for up to 20 seconds. On failure the port stays 0, which
// is what started() tests.
ServerProcess::ServerProcess(const std::vector<std::string>& extra_args)
{
    std::array<int, 2> out_pipe {};
    if (pipe(out_pipe.data()) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    std::vector<std::string> args { "--listen", "127.0.0.1:0" };
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    m_pid = spawn(BRISKLANE_SERVER_PATH, args, out_pipe[1], -1, { out_pipe[0] });
    close(out_pipe[1]);
    // The URLs it prints on start carry the port it was given.
    std::string text;
    const auto end = Clock::now() + std::chrono::seconds(20);
    // Over https as over http.
    constexpr std::string_view host = "://127.0.0.1:";
    // Waiting for the path that follows the port makes sure that all digits have arrived, even if
    // a read ends in the middle of the number.
    while (m_pid > 0 && Clock::now() < end && text.find("/__down") == std::string::npos) {
        pollfd fd { out_pipe[0], POLLIN, 0 };
        if (poll(&fd, 1, 200) <= 0) continue;
        std::array<char, 1024> chunk {};
        const ssize_t got = read(out_pipe[0], chunk.data(), chunk.size());
        if (got <= 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(got));
    }
    close(out_pipe[0]);
    const auto at = text.find(host);
    if (at == std::string::npos) {
        ADD_FAILURE() << "brisklane-server did not start; it printed: " << text;
        return;
    }
    m_port = static_cast<std::uint16_t>(std::strtoul(text.c_str() + at + host.size(), nullptr, 10));
}

ServerProcess::~ServerProcess()
{
    if (m_pid > 0 && !m_reaped) terminate(std::chrono::seconds(10));
}

std::string ServerProcess::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

bool ServerProcess::running() const
{
    return m_pid > 0 && !m_reaped && waitpid(m_pid, nullptr, WNOHANG) == 0;
}

// Checks for the exit every 5 ms instead of blocking, so that the limit can be kept. Returns -1 at
// once when there is no child or it was already reaped here.
int ServerProcess::terminate(std::chrono::milliseconds limit)
{
    if (m_pid <= 0 || m_reaped) return -1;
    kill(m_pid, SIGTERM);
    const auto end = Clock::now() + limit;
    int status = 0;
    while (true) {
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) break;
        if (Clock::now() >= end) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            // Once reaped, the id may be given to another process, so this flag keeps later calls
            // from signalling it.
            m_reaped = true;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_reaped = true;
    return exit_status(status);
}

} // namespace brisklane::test
