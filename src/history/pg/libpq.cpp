#include "history/pg/libpq.hpp"

#include <cassert>
#include <dlfcn.h>
#include <string>
#include <utility>

namespace brisklane::history::pg {

namespace {

// A symbol found by dlsym as the function pointer it is; the two have the same representation on
// every platform that has dlsym, which POSIX requires of it.
template<class Function>
bool find(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

const Result<Libpq>& loaded()
{
    static const Result<Libpq> functions = load_libpq_from(libpq_file);
    return functions;
}

} // namespace

Result<Libpq> load_libpq_from(const char* file)
{
    // Local, so that its symbols cannot stand in for anyone else's; never closed, as its own
    // libraries keep state (OpenSSL's, Kerberos') that an unload would leave dangling.
    void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        return fail(std::string("cannot load ") + file + (why != nullptr ? std::string(": ") + why : ""));
    }
    Libpq functions;
    const std::pair<const char*, bool> found[] {
        { "PQconnectdbParams", find(library, "PQconnectdbParams", functions.connectdb_params) },
        { "PQstatus", find(library, "PQstatus", functions.status) },
        { "PQerrorMessage", find(library, "PQerrorMessage", functions.error_message) },
        { "PQfinish", find(library, "PQfinish", functions.finish) },
        { "PQprepare", find(library, "PQprepare", functions.prepare) },
        { "PQexecPrepared", find(library, "PQexecPrepared", functions.exec_prepared) },
        { "PQexec", find(library, "PQexec", functions.exec) },
        { "PQexecParams", find(library, "PQexecParams", functions.exec_params) },
        { "PQresultStatus", find(library, "PQresultStatus", functions.result_status) },
        { "PQntuples", find(library, "PQntuples", functions.ntuples) },
        { "PQgetvalue", find(library, "PQgetvalue", functions.getvalue) },
        { "PQgetisnull", find(library, "PQgetisnull", functions.getisnull) },
        { "PQcmdTuples", find(library, "PQcmdTuples", functions.cmd_tuples) },
        { "PQclear", find(library, "PQclear", functions.clear) },
    };
    for (const auto& [name, present] : found) {
        if (present) continue;
        dlclose(library);
        return fail(std::string(file) + " has no " + name + "; it is not libpq");
    }
    return functions;
}

Result<const Libpq*> load_libpq()
{
    const auto& functions = loaded();
    if (!functions) return fail(functions.error());
    return &*functions;
}

const Libpq& libpq()
{
    assert(loaded());
    return *loaded();
}

} // namespace brisklane::history::pg
