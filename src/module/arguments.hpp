// Binding, conversion and validation of the level-fix call's arguments (no NumPy here).
#pragma once

#include <Python.h>

#include "base/types.hpp"

namespace varnelle::py {

inline constexpr Py_ssize_t kParameterCount = 6;
enum Parameter : Py_ssize_t { IMG, BLUR_N, WINDOW_RADIUS, MIN_PROMINENCE, MIN_DISTANCE, PERCENTAGE };
extern const char* const parameter_names[kParameterCount];

// Binds positional and keyword arguments to the six slots; -1 with TypeError set.
// `function_name` ("monochrome()") starts the interpreter-style messages.
int bind_arguments(const char* function_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject* (&slots)[kParameterCount]);

// Attaches "while processing '<name>'" to the pending exception where notes exist.
void add_argument_note(const char* name);

// Converts the five numbers in parameter order; empty slots keep their defaults.
int convert_numbers(PyObject* const (&slots)[kParameterCount], LevelFixParams& params);

// Checks the channel count and the converted values in their fixed order; -1 with ValueError set.
int validate_arguments(Py_ssize_t channels, const LevelFixParams& params);

}  // namespace varnelle::py
