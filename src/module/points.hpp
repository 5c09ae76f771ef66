// Arguments of the tool's engine functions: the image array, and black and white points
// (three ints in 0..255).
#pragma once

#include <Python.h>

#include "base/types.hpp"

namespace varnelle::py {

// TypeError "<function>(): <what> must be <expected>, not <type of obj>".
void raise_type(const char* function, const char* what, const char* expected, PyObject* obj);

// 0 when `obj`, argument `name` of `function`, is an ndarray (or of a subclass); -1 with
// TypeError "<function>(): <name> must be a numpy.ndarray, not <type>" (or the fault) otherwise.
int check_ndarray(const char* function, const char* name, PyObject* obj);

// Reads `points` (a sequence of three ints in 0..255; bools and floats refused) into `out`;
// -1 with TypeError or ValueError set, its message naming `function` and `name`.
int convert_points(const char* function, PyObject* points, const char* name, ChannelPoints& out);

}  // namespace varnelle::py
