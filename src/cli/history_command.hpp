#pragma once

namespace brisklane::cli {

// `brisklane-cli history ...`: lists, exports, imports, summarises and prunes the runs kept with
// --record; `argv[0]` is "history". Returns the exit status.
[[nodiscard]] int run_history_command(int argc, char** argv);

} // namespace brisklane::cli
