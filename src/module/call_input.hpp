// The common start of the engine calls: arguments bound, converted and validated, and the
// image copied into the engine's buffer.
#pragma once

#include <Python.h>

#include "base/packed_image.hpp"
#include "base/types.hpp"
#include "module/arrays.hpp"

namespace varnelle::py {

struct CallInput {
    PyObject* img = nullptr;  // borrowed: the caller keeps its arguments alive for the call
    LevelFixParams params{};
    ImageShape shape{};
    PackedImage image;  // H x W x 3 bytes in row-major order, once allocated
};

// Binds, converts and validates the arguments into `input`; -1 with the call's exception set.
// `function_name` ("monochrome()") starts the binding messages.
int read_call_arguments(const char* function_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        CallInput& input);

// Allocates the engine's buffer for `input.shape` (not filled); -1 with MemoryError set.
int allocate_image(CallInput& input);

// All of the above, then the copy of the pixels into the buffer.
int read_call_input(const char* function_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    CallInput& input);

}  // namespace varnelle::py
