/*
 * Defines the two transfer directions and their display names; anything but `Download` reads as
 * "Upload".
 */
#pragma once

#include <cstdint>
#include <string_view>

namespace brisklane {

enum class Phase : std::uint8_t {
    Download = 0,
    Upload = 1,
};

[[nodiscard]] constexpr std::string_view phase_name(Phase phase)
{
    return phase == Phase::Download ? "Download" : "Upload";
}

} // namespace brisklane
