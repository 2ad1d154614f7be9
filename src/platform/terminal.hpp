#pragma once

namespace brisklane::platform {

// Whether standard error is shown to a person rather than written to a file or a pipe.
[[nodiscard]] bool standard_error_is_terminal();

} // namespace brisklane::platform
