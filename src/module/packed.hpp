// The tool's `packed` function: its method definition, for the engine module's execution step.
#pragma once

#include <Python.h>

namespace varnelle::py {

extern PyMethodDef packed_def;

}  // namespace varnelle::py
