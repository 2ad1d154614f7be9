#include "support/listening_port.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace brisklane::test {

namespace {

// The inodes of the sockets that process `pid` holds, from the links of its open descriptors.
std::set<std::string> socket_inodes(pid_t pid)
{
    std::set<std::string> inodes;
    std::error_code error;
    const std::filesystem::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(descriptors, error)) {
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        constexpr std::string_view prefix = "socket:[";
        if (!error && target.starts_with(prefix) && target.ends_with(']'))
            inodes.insert(target.substr(prefix.size(), target.size() - prefix.size() - 1));
    }
    return inodes;
}

} // namespace

std::optional<std::uint16_t> listening_port(pid_t pid)
{
    const auto inodes = socket_inodes(pid);
    if (inodes.empty()) return std::nullopt;
    // Each line of the tables: slot, local address:port (hex), remote address:port, state, the
    // queues, the timer, retransmits, uid, timeout, inode. State 0A is LISTEN.
    for (const char* table : { "tcp", "tcp6" }) {
        std::ifstream lines("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(lines, line); // the column names
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout
                >> inode;
            if (state != "0A" || !inodes.contains(inode)) continue;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            return static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
        }
    }
    return std::nullopt;
}

} // namespace brisklane::test
