// The tool's `analyse` function: its method definition, for the engine module's execution step.
#pragma once

#include <Python.h>

namespace varnelle::py {

extern PyMethodDef analyse_def;

}  // namespace varnelle::py
