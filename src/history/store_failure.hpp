#pragma once

#include <string>
#include <variant>

namespace brisklane::history {

// What kept the store from doing its work: the front ends tell these apart (a distinct exit
// status, a hint in the error line), so they are kinds and not only texts.
enum class StoreProblem {
    ReadOnly, // the file or its folder cannot be written
    Full, // the disk (or a quota) is full
    Locked, // another program held the file past the wait
    Corrupt, // not a database, or a damaged one
    Newer, // written by a newer version of the program; left untouched
    Unavailable, // any other failure: cannot be created, an I/O error
};

struct StoreFailure {
    StoreProblem problem = StoreProblem::Unavailable;
    std::string text; // one line, naming the file
};

// Either a value or what kept the store from giving it.
template<class T>
using StoreResult = std::variant<T, StoreFailure>;

} // namespace brisklane::history
