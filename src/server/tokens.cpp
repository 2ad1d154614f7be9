/*
 * Makes, hashes, finds and parses bearer tokens, and runs the command that manages them in the
 * history store. A new token is random bytes written as text; the store is given its hash, while
 * the text goes to standard output. In the other direction, bearer_token takes the text out of a
 * header, token_hash turns it into the form the store keeps, and find_token compares that with the
 * entries. run_token_command parses its arguments first, then opens the store and passes it to one
 * of three handlers, whose result is the exit status.
 */
#include "server/tokens.hpp"

#include "history/run_json.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <variant>

namespace brisklane::server {

namespace {

// Status 2 is kept for a command line that does not parse. A NAME that parses but breaks the rules
// for names ends with 1, like a failure of the store.
constexpr int token_exit_success = 0;
constexpr int token_exit_failed = 1;
constexpr int token_exit_bad_arguments = 2;

// 256 bits: beyond any guessing, whatever the rate at which a client may try.
constexpr std::size_t token_random_bytes = 32;
// Names are shown in lists and become the probe's name in the history: short and printable.
constexpr std::size_t longest_token_name = 64;

// Bytes enter `bits` from the right and leave six bits at a time from the left end of the `held`
// ones. For 32 bytes that is 256 bits: 42 full characters and 4 bits over, which make the 43rd.
std::string base64url(const unsigned char* bytes, std::size_t count)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // At most 4 bits wait here when a byte arrives, so at most 12 matter; older ones, already
        // written, drop off the top of the unsigned word or are masked away.
        bits = (bits << 8) | bytes[i];
        held += 8;
        while (held >= 6) {
            held -= 6;
            text += alphabet[(bits >> held) & 0x3f];
        }
    }
    // The 2 or 4 bits left over are filled with zeros on the right: the single byte 0xff gives "_"
    // and then 110000, which is "w".
    if (held > 0) text += alphabet[(bits << (6 - held)) & 0x3f];
    return text;
}

bool valid_token_name(const std::string& name)
{
    // Bytes outside ASCII fail whether char is signed (negative, so below the space) or unsigned
    // (above 0x7f).
    return !name.empty() && name.size() <= longest_token_name
        && std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// The parser writes straight into these fields, so the object must outlive the parse. `add` and
// `revoke` share `name`, as only one command is accepted per run.
struct TokenArguments {
    std::string history;
    std::string name;
    bool read = false;
};

int token_failure(const std::string& text)
{
    std::fprintf(stderr, "Error: %s\n", text.c_str());
    return token_exit_failed;
}

// The token is printed only after the store has accepted its entry, so a token that reaches the
// user is one the store knows.
int add_token(history::HistoryStore& store, const TokenArguments& arguments)
{
    if (!valid_token_name(arguments.name))
        return token_failure("a token's NAME is 1 to 64 printable characters without spaces");
    const auto token = new_token();
    if (!token) return token_failure("the system's random source failed; no token was made");
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const history::TokenEntry entry { arguments.name,
        arguments.read ? history::TokenKind::Read : history::TokenKind::Probe, token_hash(*token),
        now.count() };
    auto added = store.add_token(entry);
    // The failure is tested first because std::get<bool> throws when the variant holds a
    // StoreFailure.
    if (auto* failed = std::get_if<history::StoreFailure>(&added)) return token_failure(failed->text);
    if (!std::get<bool>(added))
        return token_failure("a token named " + arguments.name + " exists; revoke it first");
    // The token is shown this once: the store keeps only its hash.
    std::printf("%s\n", token->c_str());
    // This notice goes to stderr so that stdout holds the token alone and can be redirected into a
    // file.
    std::fprintf(stderr, "Added the %s token %s; it is shown only this once.\n",
        arguments.read ? "read" : "probe", arguments.name.c_str());
    return token_exit_success;
}

int list_tokens(history::HistoryStore& store)
{
    auto tokens = store.tokens();
    if (auto* failed = std::get_if<history::StoreFailure>(&tokens)) return token_failure(failed->text);
    // The first 19 characters of an RFC 3339 time end at the seconds, so the cut drops the
    // fraction. A name longer than 24 characters is printed whole and pushes its columns right. An
    // empty store prints nothing and still succeeds.
    for (const auto& token : std::get<std::vector<history::TokenEntry>>(tokens))
        std::printf("%-24s %-6s added %s\n", token.name.c_str(),
            token.kind == history::TokenKind::Read ? "read" : "probe",
            history::rfc3339_ms(token.created_unix_ms).substr(0, 19).append("Z").c_str());
    return token_exit_success;
}

int revoke_token(history::HistoryStore& store, const std::string& name)
{
    auto removed = store.revoke_token(name);
    if (auto* failed = std::get_if<history::StoreFailure>(&removed)) return token_failure(failed->text);
    if (!std::get<bool>(removed)) return token_failure("no token is named " + name);
    std::printf("Revoked the token %s.\n", name.c_str());
    return token_exit_success;
}

} // namespace

std::optional<std::string> new_token()
{
    std::array<unsigned char, token_random_bytes> bytes {};
    // RAND_bytes reports success only with 1; after any other result the buffer must not become a
    // token.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
    return base64url(bytes.data(), bytes.size());
}

std::string token_hash(std::string_view token)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest {};
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (const auto byte : digest) {
        // The high half goes first, so 0xa7 becomes "a7"; the 32 bytes give 64 characters.
        text += hex[byte >> 4];
        text += hex[byte & 0x0f];
    }
    return text;
}

std::optional<history::TokenEntry> find_token(
    const std::vector<history::TokenEntry>& tokens, const std::string& hash)
{
    // A match does not end the loop, so of two entries with the same hash the later one is
    // returned. The sizes are compared first because CRYPTO_memcmp reads hash.size() bytes from
    // both sides.
    std::optional<history::TokenEntry> found;
    for (const auto& token : tokens)
        if (token.sha256.size() == hash.size()
            && CRYPTO_memcmp(token.sha256.data(), hash.data(), hash.size()) == 0)
            found = token;
    return found;
}

std::optional<std::string> bearer_token(std::string_view authorization)
{
    constexpr std::string_view scheme = "bearer ";
    // A header of just "Bearer " has no token, and this check also keeps the loop below within the
    // text.
    if (authorization.size() <= scheme.size()) return std::nullopt;
    // Only the scheme ignores case. The cast is needed because std::tolower is undefined for
    // negative values.
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i]) return std::nullopt;
    auto token = authorization.substr(scheme.size());
    // Spaces are trimmed at both ends only: "Bearer   abc " gives "abc", while a space inside the
    // token stays.
    while (!token.empty() && token.front() == ' ')
        token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ')
        token.remove_suffix(1);
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

int run_token_command(int argc, char** argv, const std::string& default_history)
{
    CLI::App app { "Adds, lists and revokes the tokens of probes and readers.", "brisklane-server token" };
    TokenArguments arguments;
    // Set before the parse, so it stands when --history is not given.
    arguments.history = default_history;
    app.add_option("--history", arguments.history, "the server's history file")->type_name("FILE");
    app.require_subcommand(1);
    // --history may come before or after the command, as in the server's own line.
    app.fallthrough();
    auto* add
        = app.add_subcommand("add", "make a token and print it once (a probe's, or a reader's with --read)");
    add->add_option("NAME", arguments.name, "who holds the token; a probe's runs are kept under it")
        ->required();
    add->add_flag("--read", arguments.read, "a token that reads the history and sends nothing");
    app.add_subcommand("list", "list the tokens by name and kind");
    auto* revoke = app.add_subcommand("revoke", "revoke the token of NAME at once");
    revoke->add_option("NAME", arguments.name, "the token's name")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 also throws for --help, with a success code; app.exit then prints the help and
        // returns 0.
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(error);
        std::fprintf(stderr, "brisklane-server token: %s\n", error.what());
        return token_exit_bad_arguments;
    }
    // Opened only after a good parse, so help and wrong arguments never touch the history file.
    auto opened = history::HistoryStore::open(arguments.history);
    if (auto* failed = std::get_if<history::StoreFailure>(&opened)) return token_failure(failed->text);
    auto& store = std::get<history::HistoryStore>(opened);
    // The parser has insisted on exactly one command, so what is neither `add` nor `revoke` is
    // `list`.
    if (add->parsed()) return add_token(store, arguments);
    if (revoke->parsed()) return revoke_token(store, arguments.name);
    return list_tokens(store);
}

} // namespace brisklane::server
