#pragma once

#include "history/history_store.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisklane::server {

// A fresh token: 256 random bits as URL-safe base64 without padding (43 characters), fit for a
// header, a cookie or a file. None when the system's random source fails.
[[nodiscard]] std::optional<std::string> new_token();

// The SHA-256 of a token in lower-case hex, as the store keeps it.
[[nodiscard]] std::string token_hash(std::string_view token);

// The entry among `tokens` whose hash is `hash`. Every entry is compared, each in constant time, so
// that how long the answer takes says nothing about which hashes are kept.
[[nodiscard]] std::optional<history::TokenEntry> find_token(
    const std::vector<history::TokenEntry>& tokens, const std::string& hash);

// The token in an "Authorization: Bearer <token>" header; none for any other header.
[[nodiscard]] std::optional<std::string> bearer_token(std::string_view authorization);

// brisklane-server token add NAME [--read] | list | revoke NAME, each with --history FILE; the
// arguments after "token". The exit status.
int run_token_command(int argc, char** argv, const std::string& default_history);

} // namespace brisklane::server
