#pragma once

namespace brisklane {

// The deleter of a unique_ptr that owns a C library's handle: it frees the handle with the function
// the library gives for it.
template<auto Fn>
struct CDeleter {
    template<class P>
    void operator()(P* p) const noexcept
    {
        Fn(p);
    }
};

} // namespace brisklane
