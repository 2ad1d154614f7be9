#include "server/pattern.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace brisklane::server {
namespace {

// Sets TMPDIR for as long as it lives, and puts back what was there.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const char* folder)
    {
        if (const char* old = std::getenv("TMPDIR")) m_old = old;
        if (folder)
            setenv("TMPDIR", folder, 1);
        else
            unsetenv("TMPDIR");
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder()
    {
        if (m_old)
            setenv("TMPDIR", m_old->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> m_old;
};

std::vector<std::byte> read_whole(int handle, std::size_t size)
{
    std::vector<std::byte> bytes(size);
    std::size_t got = 0;
    while (got < size) {
        const auto count = pread(handle, bytes.data() + got, size - got, static_cast<off_t>(got));
        if (count <= 0) break;
        got += static_cast<std::size_t>(count);
    }
    bytes.resize(got);
    return bytes;
}

// Wherever the pattern file ends up (an unnamed file of the temporary folder, or one in memory
// when that folder cannot hold one), what the kernel sends from it and what TLS encrypts from its
// mapping are the pattern itself.
TEST(PatternFile, HoldsThePatternWhereverTheTemporaryFolderIs)
{
    struct Case {
        const char* name;
        const char* folder;
    };
    const std::vector<Case> cases {
        { "no TMPDIR", nullptr },
        { "an empty TMPDIR", "" },
        { "a TMPDIR that does not exist", "/nonexistent-brisklane-folder" },
        { "a TMPDIR that is a file", "/dev/null" },
    };
    const auto expected = make_pattern();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const TemporaryFolder folder(row.folder);
        const auto file = make_pattern_file();
        ASSERT_TRUE(file) << file.error();
        EXPECT_EQ(read_whole(file->handle(), pattern_bytes + 1), expected);
        ASSERT_EQ(file->bytes().size(), expected.size());
        EXPECT_TRUE(std::equal(file->bytes().begin(), file->bytes().end(), expected.begin()));
    }
}

// A send that the socket cuts short says so, and one it takes whole does not: a sender waits for
// room at once only when there is truly none.
TEST(PatternFile, ASendCutShortByAFullSocketSaysSo)
{
    const auto file = make_pattern_file();
    ASSERT_TRUE(file) << file.error();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    const auto small = platform::send_file_part(pair[0], *file, 0, 100);
    EXPECT_EQ(small.state, platform::SendState::Sent);
    EXPECT_EQ(small.bytes, 100u);
    EXPECT_FALSE(small.filled);
    // Nobody reads the other end, so the whole pattern cannot fit.
    const auto large = platform::send_file_part(pair[0], *file, 100, pattern_bytes - 100);
    EXPECT_EQ(large.state, platform::SendState::Sent);
    EXPECT_LT(large.bytes, pattern_bytes - 100);
    EXPECT_TRUE(large.filled);
    EXPECT_EQ(
        platform::send_file_part(pair[0], *file, 100 + large.bytes, 100).state, platform::SendState::Busy);
    close(pair[0]);
    close(pair[1]);
}

} // namespace
} // namespace brisklane::server
