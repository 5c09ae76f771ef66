// The tool's `remap16` function: its method definition, for the engine module's execution step.
#pragma once

#include <Python.h>

namespace varnelle::py {

extern PyMethodDef remap16_def;

}  // namespace varnelle::py
