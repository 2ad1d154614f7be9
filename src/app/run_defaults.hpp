#pragma once

#include <cstdint>
#include <string_view>

namespace brisklane {

// What a run uses unless the user says otherwise, and the limits of what the user may say. The
// window and the command line share them.
inline constexpr std::string_view default_download_url = "https://speed.cloudflare.com/__down";
inline constexpr std::string_view default_upload_url = "https://speed.cloudflare.com/__up";
inline constexpr std::uint64_t default_duration_secs = 10;
inline constexpr std::uint64_t min_duration_secs = 5;
inline constexpr std::uint64_t max_duration_secs = 30;

inline constexpr std::string_view urls_required_text = "Download and upload URLs are required.";
// The status a run that measured everything ends with.
inline constexpr std::string_view done_text = "Done";

} // namespace brisklane
