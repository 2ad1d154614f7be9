/*
 * Checks that read_number accepts a text only as a whole, and tells a number too large for its
 * type from a text that is no number. Each test hands a table to expect_rows, which works for
 * whichever number type the table names.
 */
#include "server/number_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace brisklane::server {
namespace {

template<class Number>
struct Row {
    std::string_view text;
    typename NumberText<Number>::Kind kind;
    Number value;
};

// The type cannot be deduced from a braced list, so callers name it.
template<class Number>
void expect_rows(const std::vector<Row<Number>>& rows)
{
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto read = read_number<Number>(row.text);
        EXPECT_EQ(read.kind, row.kind);
        // Rows of the other kinds carry a zero that is never compared.
        if (row.kind == NumberText<Number>::Kind::Valid) {
            EXPECT_EQ(read.value, row.value);
        }
    }
}

TEST(NumberText, AWholeNumberIsDigitsAloneWithinItsType)
{
    using Kind = NumberText<std::uint64_t>::Kind;
    // A stray character outweighs the overflow: twenty nines followed by x are NotANumber, while
    // digits alone past the maximum are OutOfRange.
    expect_rows<std::uint64_t>({
        { "0", Kind::Valid, 0 },
        { "18446744073709551615", Kind::Valid, 18'446'744'073'709'551'615U },
        { "18446744073709551616", Kind::OutOfRange, 0 },
        { "99999999999999999999999", Kind::OutOfRange, 0 },
        { "", Kind::NotANumber, 0 },
        { "-5", Kind::NotANumber, 0 },
        { "+5", Kind::NotANumber, 0 },
        { " 5", Kind::NotANumber, 0 },
        { "5 ", Kind::NotANumber, 0 },
        { "12abc", Kind::NotANumber, 0 },
        { "99999999999999999999x", Kind::NotANumber, 0 },
        { "1e9", Kind::NotANumber, 0 },
    });
    using PortKind = NumberText<std::uint16_t>::Kind;
    // The limit follows the type: 65536 fits 64 bits but not 16.
    expect_rows<std::uint16_t>({
        { "65535", PortKind::Valid, 65535 },
        { "65536", PortKind::OutOfRange, 0 },
    });
}

TEST(NumberText, ARateIsOneDecimalNumberAndNothingAfterIt)
{
    using Kind = NumberText<double>::Kind;
    // A double may have a sign and an exponent; 1e400 is well formed but beyond the largest
    // double, about 1.8e308.
    expect_rows<double>({
        { "0.000008", Kind::Valid, 0.000008 },
        { "1e3", Kind::Valid, 1000.0 },
        { "-3", Kind::Valid, -3.0 },
        { "1e400", Kind::OutOfRange, 0.0 },
        { "fast", Kind::NotANumber, 0.0 },
        { "8 ", Kind::NotANumber, 0.0 },
        { "", Kind::NotANumber, 0.0 },
    });
}

} // namespace
} // namespace brisklane::server
