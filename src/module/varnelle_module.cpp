// varnelle: monochrome level fix for RGB8 image arrays.
//
// Registration of the extension module: its definition, and the execution step that
// publishes `monochrome` (monochrome.cpp) and the docstring. Everything else of the
// binding lives beside this file, one job per file; the computation is in the engine
// (src/engine, src/kernels), which never sees a Python object.

#include <Python.h>

#include "module/errors.hpp"
#include "module/monochrome.hpp"
#include "module/pyref.hpp"
#include "module/registration.hpp"

namespace varnelle::py {

const char* const internal_fault_name = "varnelle.InternalFault";

}  // namespace varnelle::py

namespace {

using varnelle::py::Ref;

PyDoc_STRVAR(varnelle_module_doc, "Monochrome level fix for RGB8 image arrays.");

int varnelle_exec(PyObject* module) {
    if (varnelle::py::module_add_function(module, &varnelle::py::monochrome_def) < 0) {
        return -1;
    }
    Ref doc_name(PyUnicode_FromString("__doc__"));
    Ref doc(PyUnicode_FromString(varnelle_module_doc));
    if (!doc_name || !doc || varnelle::py::module_add(module, doc_name.get(), doc.get()) < 0) {
        return -1;
    }
    return 0;
}

PyModuleDef_Slot varnelle_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(varnelle_exec)},
    {0, nullptr},
};

PyModuleDef varnelle_module = {
    PyModuleDef_HEAD_INIT,
    "varnelle",
    "",
    0,
    nullptr,
    varnelle_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_varnelle(void) { return PyModuleDef_Init(&varnelle_module); }
