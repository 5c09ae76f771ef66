// The `monochrome` function: its method definition, for the module's execution step.
#pragma once

#include <Python.h>

namespace varnelle::py {

extern PyMethodDef monochrome_def;

}  // namespace varnelle::py
