#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>

namespace brisklane::options {

// --help laid out as the man pages write the options, one entry each:
//   -t, --duration SECONDS  length of each transfer phase, 5 to 30 (default 10)
// The meta-variable is the option's type_name() (so that the parser's messages name it too), the
// default its default_str(); nothing of the parser's own (value types, validators, exclusions) is
// shown, so every check must come with an empty description. A description that does not fit in
// 100 columns goes on under itself; names that leave no room before the column stand on a line of
// their own, with the description under them in the column.
class HelpFormatter final : public CLI::Formatter {
public:
    // `synopsis` follows "Usage: "; `name_column` is where the descriptions start.
    HelpFormatter(std::string synopsis, std::size_t name_column);

    std::string make_usage(const CLI::App* app, std::string name) const override;
    std::string make_option(const CLI::Option* option, bool is_positional) const override;
    std::string make_option_name(const CLI::Option* option, bool is_positional) const override;
    std::string make_option_opts(const CLI::Option* option) const override;
    std::string make_option_desc(const CLI::Option* option) const override;

private:
    std::string m_synopsis;
};

// Gives `app` the layout above, with -h/--help and -V/--version (printing `version`).
void use_help_formatter(
    CLI::App& app, const std::string& synopsis, std::size_t name_column, const std::string& version);

} // namespace brisklane::options
