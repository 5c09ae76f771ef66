#define VARNELLE_DEFINE_NUMPY_API
#include "module/numpy_api.hpp"

#include "module/errors.hpp"
#include "module/numpy_headers.hpp"
#include "module/pyref.hpp"

namespace varnelle::py {

namespace {


// Leaves a RuntimeError set and returns -1 when the running NumPy cannot serve this build.
int check_numpy_api() {
    const unsigned int abi = PyArray_GetNDArrayCVersion();
    if (abi > NPY_ABI_VERSION) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     static_cast<unsigned int>(NPY_ABI_VERSION), abi);
        return -1;
    }
    const unsigned int feature = PyArray_GetNDArrayCFeatureVersion();
    if (feature < NPY_FEATURE_VERSION) {
        PyErr_Format(PyExc_RuntimeError,
                     "module was compiled against NumPy C-API version 0x%x (NumPy %s) "
                     "but the running NumPy has C-API version 0x%x",
                     static_cast<unsigned int>(NPY_FEATURE_VERSION), VARNELLE_OLDEST_NUMPY,
                     feature);
        return -1;
    }
    if (PyArray_GetEndianness() != NPY_CPU_LITTLE) {
        PyErr_SetString(PyExc_RuntimeError,
                        "module compiled as little endian, but detected different endianness at runtime");
        return -1;
    }
    return 0;
}

// Imports a module by its dotted name and returns it (the submodule itself).
Ref import_module(const char* name) {
    Ref name_obj(PyUnicode_FromString(name));
    if (!name_obj) {
        return Ref();
    }
    return Ref(PyImport_Import(name_obj.get()));
}

// Finds the interface table without keeping anything on failure; -1 with an exception set.
int find_numpy_api() {
    Ref numpy = import_module("numpy");
    if (!numpy) {
        return -1;
    }
    Ref version(PyObject_GetAttrString(numpy.get(), "__version__"));
    if (!version) {
        return -1;
    }
    Ref numpy_lib = import_module("numpy.lib");
    if (!numpy_lib) {
        return -1;
    }
    Ref numpy_version_type(PyObject_GetAttrString(numpy_lib.get(), "NumpyVersion"));
    if (!numpy_version_type) {
        return -1;
    }
    Ref parsed(PyObject_CallFunctionObjArgs(numpy_version_type.get(), version.get(), nullptr));
    if (!parsed) {
        return -1;
    }
    Ref major_obj(PyObject_GetAttrString(parsed.get(), "major"));
    if (!major_obj) {
        return -1;
    }
    const long major = PyLong_AsLong(major_obj.get());
    if (major == -1 && PyErr_Occurred()) {
        return -1;
    }
    // NumPy 2 moved its core from numpy.core to numpy._core.
    Ref multiarray = import_module(major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray");
    if (!multiarray) {
        return -1;
    }
    Ref capsule(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
    if (!capsule) {
        return -1;
    }
    if (!PyCapsule_CheckExact(capsule.get())) {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not a capsule");
        return -1;
    }
    void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
    if (table == nullptr) {
        return -1;
    }
    // The header's accessors read this table; it is kept only if the checks pass.
    PyArray_API = static_cast<void**>(table);
    if (check_numpy_api() < 0) {
        PyArray_API = nullptr;
        return -1;
    }
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
    return 0;
}


}  // namespace

// Makes NumPy's interface available; on failure raises the internal fault and returns -1.
int ensure_numpy() {
    if (PyArray_API != nullptr) {
        return 0;
    }
    if (find_numpy_api() == 0) {
        return 0;
    }
    PendingError cause;
    Ref type_name;
    if (cause.type() != nullptr) {
        type_name = Ref(PyObject_GetAttrString(cause.type(), "__qualname__"));
    }
    Ref text = cause.value() != nullptr ? Ref(PyObject_Str(cause.value())) : Ref();
    PyErr_Clear();  // a failure to render the cause only shortens the message
    Ref message;
    if (type_name && text) {
        message = Ref(PyUnicode_FromFormat("Failed to access NumPy array API capsule: %U: %U",
                                           type_name.get(), text.get()));
    } else {
        message = Ref(PyUnicode_FromString("Failed to access NumPy array API capsule: unknown error"));
    }
    PyObject* cls = internal_fault();
    if (!message || cls == nullptr) {
        return -1;
    }
    Ref fault(PyObject_CallFunctionObjArgs(cls, message.get(), nullptr));
    if (!fault) {
        return -1;
    }
    if (cause.value() != nullptr) {
        PyException_SetCause(fault.get(), Py_NewRef(cause.value()));
    }
    PyErr_SetObject(cls, fault.get());
    return -1;
}

}  // namespace varnelle::py
