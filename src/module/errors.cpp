/*
 * Creates the internal-fault exception class on first use, raises it with a message, and looks up
 * a type's qualified name for error texts.
 */
#include "module/errors.hpp"

namespace varnelle::py {

namespace {

PyObject* internal_fault_class = nullptr;  // created once per process, with the lock held

PyDoc_STRVAR(varnelle_internal_fault_doc,
             "A broken internal invariant of varnelle (never a user error).");

}  // namespace

PyObject* internal_fault() {
    // After a failed creation the pointer stays null, so the next call tries again.
    if (internal_fault_class == nullptr) {
        internal_fault_class = PyErr_NewExceptionWithDoc(internal_fault_name, varnelle_internal_fault_doc,
                                                         PyExc_BaseException, nullptr);
    }
    return internal_fault_class;
}

void raise_internal_fault(const char* message) {
    PyObject* cls = internal_fault();
    // When the class cannot be created, that failure's own exception stays pending.
    if (cls != nullptr) {
        PyErr_SetString(cls, message);
    }
}

Ref type_qualname(PyTypeObject* type) {
    return Ref(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__"));
}

}  // namespace varnelle::py
