// The tool's `block_spreads` function: its method definition, for the engine module's execution step.
#pragma once

#include <Python.h>

namespace varnelle::py {

extern PyMethodDef block_spreads_def;

}  // namespace varnelle::py
