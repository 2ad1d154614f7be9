#pragma once

#include "platform/arrivals.hpp"

#include <cstdint>
#include <optional>

namespace brisklane::engine {

// What a receiving connection holds behind a missing segment, out of its reader's reach until the
// repair arrives, estimated from its arrival counts taken often. Every segment that arrived is
// taken at the full segment size, which overstates a short one (the end of a paced write, say) and
// a duplicate; what segments arriving in order fall short of that is set aside. So the estimate
// errs only by the short segments that arrive together with ones behind a gap. Where the system
// keeps no segment counts (they read zero), nothing is ever taken as held.
class HeldBytes {
public:
    void observe(const platform::ArrivalCounts& counts);
    [[nodiscard]] std::uint64_t bytes() const { return m_held; }

private:
    std::optional<platform::ArrivalCounts> m_last;
    std::int64_t m_excess = 0; // of "arrived at full size less in order", the part that is no data held
    std::uint64_t m_held = 0;
};

} // namespace brisklane::engine
