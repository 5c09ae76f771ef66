// Running engine code without the interpreter lock, its failures turned into exceptions.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

#include "module/errors.hpp"

namespace varnelle::py {

// Runs `work()` with the interpreter lock released; 0 when it returned, -1 with MemoryError
// or the internal fault set when it threw. `work` must not touch Python objects.
//
// The lock is re-taken in this frame, never in a destructor: at interpreter exit CPython ends
// a thread that asks for the lock with a forced unwind, which cannot cross a noexcept frame
// (destructors are implicitly noexcept) and must find no handler that swallows it on its way.
template <class Work>
int run_unlocked(Work&& work, const char* what) {
    std::exception_ptr failure;
    PyThreadState* state = PyEval_SaveThread();
    try {
        work();
    } catch (...) {
        failure = std::current_exception();  // judged once the lock is back
    }
    PyEval_RestoreThread(state);
    if (!failure) {
        return 0;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        raise_internal_fault(error.what());
    } catch (...) {
        raise_internal_fault(what);
    }
    return -1;
}

}  // namespace varnelle::py
