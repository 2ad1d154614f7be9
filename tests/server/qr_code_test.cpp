#include "server/qr_code.hpp"
#include "support/listening_port.hpp"
#include "support/poll_until.hpp"
#include "support/program_run.hpp"
#include "support/raw_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <string>
#include <vector>

namespace brisklane::server {
namespace {

constexpr std::string_view upper = "\u2580";
constexpr std::string_view lower = "\u2584";
constexpr std::string_view full = "\u2588";
constexpr std::string_view dark_on_light = "\x1b[30;47m";
constexpr std::string_view plain = "\x1b[0m";

// A line's characters between its colour codes, one string per character cell.
std::vector<std::string> cells_of(const std::string& line)
{
    EXPECT_TRUE(line.starts_with(dark_on_light)) << line;
    EXPECT_TRUE(line.ends_with(plain)) << line;
    std::vector<std::string> cells;
    const auto inner = std::string_view(line).substr(
        dark_on_light.size(), line.size() - dark_on_light.size() - plain.size());
    for (std::size_t at = 0; at < inner.size();) {
        // The block characters take three bytes in UTF-8, a space one.
        const std::size_t length = inner[at] == ' ' ? 1 : 3;
        cells.emplace_back(inner.substr(at, length));
        at += length;
    }
    return cells;
}

TEST(QrCode, EachPairOfRowsBecomesOneLineOfHalfBlocks)
{
    // One column for each of the four ways two stacked modules can be, and a third row that the
    // last line shares with the quiet zone.
    const QrModules code { 4,
        {
            true, false, true, false, //
            false, true, true, false, //
            true, false, false, true, //
            false, false, false, false, //
        } };
    const auto lines = draw_qr(code);
    const std::size_t side = code.width + 2 * qr_quiet_modules;
    ASSERT_EQ(lines.size(), side / 2);
    const std::vector<std::string> margin(qr_quiet_modules, " ");
    const auto row_of = [&](std::vector<std::string> middle) {
        auto row = margin;
        row.insert(row.end(), middle.begin(), middle.end());
        row.insert(row.end(), margin.begin(), margin.end());
        return row;
    };
    const auto blank = std::vector<std::string>(side, " ");
    const std::vector<std::vector<std::string>> expected { blank, blank,
        row_of({ std::string(upper), std::string(lower), std::string(full), " " }),
        row_of({ std::string(upper), " ", " ", std::string(upper) }), blank, blank };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        EXPECT_EQ(cells_of(lines[i]), expected[i]);
    }
}

TEST(QrCode, APageUrlIsTheSmallestCodeWithItsFinderPatternsInsideTheQuietZone)
{
    const auto code = encode_qr("http://192.168.100.200:8080/");
    ASSERT_TRUE(code.has_value());
    // Version 2 (25 modules) holds 32 bytes at the lowest error correction.
    EXPECT_EQ(code->width, 25U);
    ASSERT_EQ(code->dark.size(), code->width * code->width);
    // The finder patterns' outer rings are dark, the ring inside them light, in three corners.
    const std::size_t far = code->width - 7;
    for (const auto& [row, column] :
        std::vector<std::pair<std::size_t, std::size_t>> { { 0, 0 }, { 0, far }, { far, 0 } }) {
        SCOPED_TRACE("finder at " + std::to_string(row) + "," + std::to_string(column));
        for (std::size_t i = 0; i < 7; ++i) {
            EXPECT_TRUE(code->at(row, column + i));
            EXPECT_TRUE(code->at(row + 6, column + i));
            EXPECT_TRUE(code->at(row + i, column));
            EXPECT_TRUE(code->at(row + i, column + 6));
        }
        for (std::size_t i = 1; i < 6; ++i)
            EXPECT_FALSE(code->at(row + 1, column + i));
        EXPECT_TRUE(code->at(row + 3, column + 3));
    }
    const auto lines = draw_qr(*code);
    const std::size_t side = code->width + 2 * qr_quiet_modules;
    ASSERT_EQ(lines.size(), (side + 1) / 2);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        const auto cells = cells_of(lines[i]);
        ASSERT_EQ(cells.size(), side);
        for (std::size_t column = 0; column < side; ++column) {
            const auto module = [&](std::size_t row) {
                const bool inside = row >= qr_quiet_modules && row < qr_quiet_modules + code->width
                    && column >= qr_quiet_modules && column < qr_quiet_modules + code->width;
                return inside && code->at(row - qr_quiet_modules, column - qr_quiet_modules);
            };
            const bool top = module(2 * i);
            const bool bottom = module(2 * i + 1);
            const auto expected = top ? (bottom ? full : upper) : (bottom ? lower : " ");
            EXPECT_EQ(cells[column], expected) << "column " << column;
        }
    }
}

struct StartOutput {
    test::Finished run;
    std::uint16_t port = 0; // the one it took, 0 when it never answered
};

// What the server prints while it starts, ended once it answers a request: by then it has printed
// all it prints at start. It takes a free port itself, read back from the system, as it names none
// when quiet.
StartOutput server_start_output(const std::vector<std::string>& extra, test::OnTerminal stream)
{
    std::vector<std::string> args { "--listen", "127.0.0.1:0" };
    args.insert(args.end(), extra.begin(), extra.end());
    std::atomic<pid_t> pid { -1 };
    auto stopper = std::async(std::launch::async, [&pid] {
        std::uint16_t listening = 0;
        const bool answered = test::poll_until([&] {
            if (pid.load() <= 0) return false;
            listening = test::listening_port(pid.load()).value_or(0);
            if (listening == 0) return false;
            test::RawConnection connection(listening);
            return connection.send("GET /__down?bytes=0 HTTP/1.1\r\nhost: a\r\n\r\n")
                && connection.receive().has_value();
        });
        if (pid.load() > 0) kill(pid.load(), SIGTERM);
        return answered ? listening : std::uint16_t { 0 };
    });
    StartOutput output;
    output.run = test::run_program_on_terminal(
        BRISKLANE_SERVER_PATH, args, {}, std::chrono::seconds(60), stream, &pid);
    output.port = stopper.get();
    EXPECT_NE(output.port, 0) << "the server never answered";
    return output;
}

TEST(QrCode, TheServerDrawsNoCodeForALoopbackAddressAndKeepsEveryLineWithin80Columns)
{
    // Only this machine can open a loopback page: a phone's camera has nothing to do with it. A
    // listen address another device can reach gets its code (StartScreen's tests); this one must
    // stay a plain list, on a terminal too.
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        test::OnTerminal stream;
        bool lists_urls;
    };
    const std::vector<Case> cases {
        { "terminal", {}, test::OnTerminal::Output, true },
        { "pipe", {}, test::OnTerminal::Error, true },
        { "quiet terminal", { "--quiet" }, test::OnTerminal::Output, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [run, port] = server_start_output(c.extra, c.stream);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        const auto page = "http://127.0.0.1:" + std::to_string(port) + "/";
        EXPECT_EQ(run.out.find(page + "__up\n") != std::string::npos, c.lists_urls) << run.out;
        EXPECT_EQ(run.out.find(upper), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(lower), std::string::npos) << run.out;
        for (std::size_t start = 0; start < run.out.size();) {
            const auto end = std::min(run.out.find('\n', start), run.out.size());
            EXPECT_LE(end - start, 80U) << run.out.substr(start, end - start);
            start = end + 1;
        }
    }
}

} // namespace
} // namespace brisklane::server
