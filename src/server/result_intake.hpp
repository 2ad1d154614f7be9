#pragma once

#include "base/result.hpp"
#include "history/run_row.hpp"

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brisklane::server {

// A result is one run's figures and a few names: a few kilobytes at most, however long its error.
inline constexpr std::size_t max_result_bytes = 4096;

// Who sent a result: a probe, proven by its token, or the server's page in a browser.
struct ResultSender {
    history::RunSource source = history::RunSource::Page;
    std::string token_name; // a probe's runs are kept under its token's name
};

// The run a posted result stands for, every field checked (types, ranges, lengths, known names),
// or one line naming the field at fault and why ("latency_ms: a number of milliseconds from 0 to
// 600000"). The server's clock sets the run's times: it ends at `received_unix_ms`, having lasted
// what the sender says, within reason. A probe's own times are kept when they are plausible, as a
// probe may send a run hours late from its queue.
[[nodiscard]] Result<history::RunRow> read_result(
    std::string_view body, const ResultSender& sender, std::int64_t received_unix_ms);

// The address as it is kept: its /24 (IPv4) or /48 (IPv6) network, or the whole address.
[[nodiscard]] std::string kept_address(const boost::asio::ip::address& address, bool whole);

} // namespace brisklane::server
