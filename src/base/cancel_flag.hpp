#pragma once

#include <atomic>
#include <memory>

namespace brisklane {

// One shared atomic boolean per run. Only the window sets it, only the worker reads it, and it is
// never reset: the next run gets a fresh flag. Copies share the same flag.
class CancelFlag {
public:
    CancelFlag()
        : m_flag(std::make_shared<std::atomic<bool>>(false))
    {
    }

    void set() const { m_flag->store(true, std::memory_order_seq_cst); }
    bool is_set() const { return m_flag->load(std::memory_order_seq_cst); }

private:
    std::shared_ptr<std::atomic<bool>> m_flag;
};

} // namespace brisklane
