#pragma once

#include "base/result.hpp"

#include <libpq-fe.h>

namespace brisklane::history::pg {

// The functions of libpq that the store calls. libpq is loaded when a history names a database
// rather than linked: it brings Kerberos, LDAP, GnuTLS and a dozen more libraries with it, whose
// relocated and touched pages (about 3 MB, as much as the rest of the server's libraries together)
// a server keeping its history in a file, or none, would otherwise carry all its life.
struct Libpq {
    decltype(&PQconnectdbParams) connectdb_params = nullptr;
    decltype(&PQstatus) status = nullptr;
    decltype(&PQerrorMessage) error_message = nullptr;
    decltype(&PQfinish) finish = nullptr;
    decltype(&PQprepare) prepare = nullptr;
    decltype(&PQexecPrepared) exec_prepared = nullptr;
    decltype(&PQexec) exec = nullptr;
    decltype(&PQexecParams) exec_params = nullptr;
    decltype(&PQresultStatus) result_status = nullptr;
    decltype(&PQntuples) ntuples = nullptr;
    decltype(&PQgetvalue) getvalue = nullptr;
    decltype(&PQgetisnull) getisnull = nullptr;
    decltype(&PQcmdTuples) cmd_tuples = nullptr;
    decltype(&PQclear) clear = nullptr;
};

// The library file, by the name its package installs for programs: its major version has stayed
// the same since PostgreSQL 8.
inline constexpr const char* libpq_file = "libpq.so.5";

// Loads the shared library `file` and finds each of the functions in it; the library stays loaded
// for the rest of the program, as a linked one would.
[[nodiscard]] Result<Libpq> load_libpq_from(const char* file);

// libpq's functions, loaded from `libpq_file` on the first call; every later call gives the same
// answer, so that a library that cannot be loaded is told of once per caller, not tried again.
[[nodiscard]] Result<const Libpq*> load_libpq();

// The functions, once load_libpq has succeeded.
[[nodiscard]] const Libpq& libpq();

} // namespace brisklane::history::pg
