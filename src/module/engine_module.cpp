// varnelle_cli._engine: the level-fix engine's decision for the command-line tool.
//
// A private module of the tool, built from the same engine as `varnelle`, so that the
// tool can say why an image was or was not fixed. Not part of varnelle's surface.

#include <Python.h>

#include "module/analyse.hpp"
#include "module/block_spreads.hpp"
#include "module/errors.hpp"
#include "module/packed.hpp"
#include "module/registration.hpp"
#include "module/remap16.hpp"

namespace varnelle::py {

const char* const internal_fault_name = "varnelle_cli._engine.InternalFault";

}  // namespace varnelle::py

namespace {

// The module's functions, published in this order.
PyMethodDef* const engine_functions[] = {
    &varnelle::py::analyse_def,
    &varnelle::py::remap16_def,
    &varnelle::py::block_spreads_def,
    &varnelle::py::packed_def,
};

int engine_exec(PyObject* module) {
    for (PyMethodDef* def : engine_functions) {
        if (varnelle::py::module_add_function(module, def) < 0) {
            return -1;
        }
    }
    return 0;
}

PyModuleDef_Slot engine_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(engine_exec)},
    {0, nullptr},
};

PyModuleDef engine_module = {
    PyModuleDef_HEAD_INIT,
    "varnelle_cli._engine",
    "The level-fix engine's decision, for the varnelle command-line tool.",
    0,
    nullptr,
    engine_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__engine(void) { return PyModuleDef_Init(&engine_module); }
