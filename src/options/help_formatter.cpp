#include "options/help_formatter.hpp"

#include <memory>
#include <sstream>
#include <utility>
#include <vector>

namespace brisklane::options {

namespace {

// The width of the rest of the help text.
constexpr std::size_t line_width = 100;
// At least this much room between an option's names and its description.
constexpr std::size_t gap = 2;
constexpr std::string_view indent = "  ";

std::vector<std::string> words_of(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(std::move(word));
    return words;
}

} // namespace

HelpFormatter::HelpFormatter(std::string synopsis, std::size_t name_column)
    : m_synopsis(std::move(synopsis))
{
    column_width(name_column);
}

std::string HelpFormatter::make_usage(const CLI::App*, std::string) const
{
    return "Usage: " + m_synopsis + "\n";
}

std::string HelpFormatter::make_option(const CLI::Option* option, bool is_positional) const
{
    std::string entry
        = std::string(indent) + make_option_name(option, is_positional) + make_option_opts(option);
    // The description on the first line, then under itself on as many lines as it needs; the
    // default is one piece, so that its value never starts a line of its own.
    auto pieces = words_of(make_option_desc(option));
    if (const auto value = option->get_default_str(); !value.empty())
        pieces.push_back("(default " + value + ")");
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::size_t line_length = entry.size() - line_start;
        if (i == 0 && line_length + gap > column_width_) {
            // Names too wide for their column: the description starts on the next line, in the
            // column, as every other description does.
            entry += '\n';
            line_start = entry.size();
            entry.append(column_width_, ' ');
        } else if (i == 0) {
            entry.append(column_width_ - line_length, ' ');
        } else if (line_length + 1 + pieces[i].size() > line_width) {
            entry += '\n';
            line_start = entry.size();
            entry.append(column_width_, ' ');
        } else {
            entry += ' ';
        }
        entry += pieces[i];
    }
    return entry + '\n';
}

std::string HelpFormatter::make_option_name(const CLI::Option* option, bool is_positional) const
{
    std::string names = Formatter::make_option_name(option, is_positional);
    for (std::size_t comma = names.find(','); comma != std::string::npos; comma = names.find(',', comma + 2))
        names.insert(comma + 1, " ");
    return names;
}

std::string HelpFormatter::make_option_opts(const CLI::Option* option) const
{
    // Flags take no value; an option's type name is its meta-variable, which the parser's own
    // messages ("1 required SECONDS missing") use too.
    return option->get_type_size() == 0 ? std::string() : " " + option->get_type_name();
}

std::string HelpFormatter::make_option_desc(const CLI::Option* option) const
{
    return option->get_description();
}

void use_help_formatter(
    CLI::App& app, const std::string& synopsis, std::size_t name_column, const std::string& version)
{
    app.formatter(std::make_shared<HelpFormatter>(synopsis, name_column));
    app.set_help_flag("-h,--help", "print this help and exit");
    app.set_version_flag("-V,--version", version, "print the version and exit");
}

} // namespace brisklane::options
