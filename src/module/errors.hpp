// The module's internal-fault exception and small helpers for error messages.
#pragma once

#include <Python.h>

#include "module/pyref.hpp"

namespace varnelle::py {

// The dotted name of the internal-fault class: each extension module defines its own.
extern const char* const internal_fault_name;

// The internal-fault class (a direct BaseException subclass), created on first use.
PyObject* internal_fault();

// Sets the internal-fault exception with `message` as its only argument.
void raise_internal_fault(const char* message);

// Qualified name of a type, as a new str reference (null with an exception set).
Ref type_qualname(PyTypeObject* type);

}  // namespace varnelle::py
