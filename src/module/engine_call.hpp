// Running engine code without the interpreter lock, its failures turned into exceptions.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <string>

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
    // Only plain data leaves the handlers (std::exception_ptr would tie the wheel to a newer
    // C++ runtime); each failure is raised once the lock is back.
    enum class Outcome { done, no_memory, fault, unknown };
    Outcome outcome = Outcome::done;
    std::string message;
    PyThreadState* const state = PyEval_SaveThread();
    try {
        work();
    } catch (const std::bad_alloc&) {
        outcome = Outcome::no_memory;
    } catch (const std::exception& error) {
        outcome = Outcome::fault;
        try {
            message = error.what();
        } catch (const std::bad_alloc&) {
            outcome = Outcome::no_memory;
        }
    } catch (...) {
        outcome = Outcome::unknown;
    }
    PyEval_RestoreThread(state);
    switch (outcome) {
        case Outcome::done:
            return 0;
        case Outcome::no_memory:
            PyErr_NoMemory();
            return -1;
        case Outcome::fault:
            raise_internal_fault(message.c_str());
            return -1;
        case Outcome::unknown:
            break;
    }
    raise_internal_fault(what);
    return -1;
}

}  // namespace varnelle::py
