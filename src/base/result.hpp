/*
 * Carries the outcome of an operation as a return value, so that a failure reaches the caller as
 * text. A Result keeps its value in slot 0 of a variant or its failure text in slot 1, and the
 * constructor that runs picks the slot. Callers test has_value() or the bool conversion first and
 * then read value() or error(); both assert the matching state, so that order is the caller's
 * duty.
 */
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace brisklane {

// Failures travel through the system as plain texts. Two of them are sentinels that callers
// recognise by comparing the whole text.
inline constexpr std::string_view cancelled_text = "Cancelled";
inline constexpr std::string_view phase_duration_reached_text = "Phase duration reached";

// The failure half of a Result; `fail("...")` converts into any Result<T>.
struct Failure {
    std::string text;
};

[[nodiscard]] inline Failure fail(std::string text)
{
    return Failure { std::move(text) };
}

// Either a value or a failure text, with std::expected's names (g++ 12 in C++20 mode has none).
template<class T = void>
class [[nodiscard]] Result {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    Result() requires std::is_void_v<T> : m_state(std::in_place_index<0>) { }
    // Without these exclusions the forwarding constructor could win over the copy constructor for
    // a non-const Result, or take a Failure as a value when T can be built from one.
    template<class U = Stored>
    requires(
        !std::is_void_v<
            T> && std::is_constructible_v<Stored, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Failure> && !std::is_same_v<std::remove_cvref_t<U>, Result>)
        Result(U&& value)
        : m_state(std::in_place_index<0>, std::forward<U>(value))
    {
    }
    Result(Failure failure)
        : m_state(std::in_place_index<1>, std::move(failure.text))
    {
    }

    bool has_value() const noexcept { return m_state.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    template<class U = T>
    requires(!std::is_void_v<U>) U& value() &
    {
        assert(has_value());
        return std::get<0>(m_state);
    }
    template<class U = T>
    requires(!std::is_void_v<U>) const U& value() const&
    {
        assert(has_value());
        return std::get<0>(m_state);
    }
    template<class U = T>
    requires(!std::is_void_v<U>) U && value() && {
        assert(has_value());
        return std::get<0>(std::move(m_state));
    }

    template<class U = T>
    requires(!std::is_void_v<U>) U& operator*() & { return value(); }
    template<class U = T>
    requires(!std::is_void_v<U>) const U& operator*() const& { return value(); }
    template<class U = T>
    requires(!std::is_void_v<U>) U && operator*() && { return std::move(*this).value(); }
    template<class U = T>
    requires(!std::is_void_v<U>) U* operator->() { return &value(); }
    template<class U = T>
    requires(!std::is_void_v<U>) const U* operator->() const { return &value(); }

    const std::string& error() const&
    {
        assert(!has_value());
        return std::get<1>(m_state);
    }
    // Lets a caller move the text on into its own failure without a copy; the Result still counts
    // as failed afterwards.
    std::string&& error() &&
    {
        assert(!has_value());
        return std::get<1>(std::move(m_state));
    }

private:
    // Addressed by index, not by type, because Result<std::string> holds the same type in both
    // slots. For void a std::monostate fills slot 0.
    std::variant<Stored, std::string> m_state;
};

} // namespace brisklane
