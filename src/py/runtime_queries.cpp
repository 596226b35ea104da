// Two questions asked by threads that may not hold the interpreter lock, which
// the stable ABI of CPython 3.12 (the one the wheel is built against) cannot
// ask: whether this thread holds the lock, and whether the main interpreter is
// finalizing. Every CPython from 3.12 on exports a function for each, the
// second under a name that changed in 3.13; they are found in the running
// interpreter by name.
#include <dlfcn.h>

#include <initializer_list>

#include "py/interpreter_lock.h"

namespace quorvelin::py {

namespace {

using Query = int (*)();

Query find_query(std::initializer_list<const char *> names) {
    for (const char *name : names) {
        if (void *symbol = dlsym(RTLD_DEFAULT, name)) {
            return reinterpret_cast<Query>(symbol);
        }
    }
    return nullptr;
}

struct RuntimeQueries {
    Query holds_lock = find_query({"PyGILState_Check"});
    Query finalizing = find_query({"Py_IsFinalizing", "_Py_IsFinalizing"});
};

const RuntimeQueries &runtime_queries() {
    static const RuntimeQueries queries;
    return queries;
}

}  // namespace

bool runtime_queries_found() {
    const RuntimeQueries &queries = runtime_queries();
    return queries.holds_lock != nullptr && queries.finalizing != nullptr;
}

bool holds_interpreter_lock() {
    return runtime_queries().holds_lock() != 0;
}

bool interpreter_finalizing() {
    return runtime_queries().finalizing() != 0;
}

}  // namespace quorvelin::py
