/*
 * Checks and converts the Python arguments of the engine functions into C++ values. Failure is a
 * -1 return with an exception pending, so callers return at once. The type errors raised here go
 * through raise_type, which puts the function and argument names into the message.
 */
#include "module/points.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "module/errors.hpp"
#include "module/numpy_api.hpp"
#include "module/numpy_headers.hpp"
#include "module/pyref.hpp"

namespace varnelle::py {

void raise_type(const char* function, const char* what, const char* expected, PyObject* obj) {
    Ref actual = type_qualname(Py_TYPE(obj));
    if (!actual) {
        return;
    }
    PyErr_Format(PyExc_TypeError, "%s(): %s must be %s, not %U", function, what, expected, actual.get());
}

int check_ndarray(const char* function, const char* name, PyObject* obj) {
    // Must come first: PyArray_Type is itself read through the interface table that this call
    // fills.
    if (ensure_numpy() < 0) {
        return -1;
    }
    PyTypeObject* type = Py_TYPE(obj);
    if (type != &PyArray_Type && !PyType_IsSubtype(type, &PyArray_Type)) {
        raise_type(function, name, "a numpy.ndarray", obj);
        return -1;
    }
    return 0;
}

int convert_points(const char* function, PyObject* points, const char* name, ChannelPoints& out) {
    // Strings and bytes are sequences too, so they are refused by type before the length is looked
    // at.
    if (PyUnicode_Check(points) || PyBytes_Check(points) || PySequence_Check(points) == 0) {
        raise_type(function, name, "a sequence of 3 ints", points);
        return -1;
    }
    const Py_ssize_t n = PySequence_Size(points);
    if (n < 0) {
        return -1;
    }
    if (n != 3) {
        PyErr_Format(PyExc_ValueError, "%s(): %s must hold 3 values (red, green, blue), not %zd", function, name, n);
        return -1;
    }
    for (Py_ssize_t c = 0; c < 3; ++c) {
        Ref item(PySequence_GetItem(points, c));
        if (!item) {
            return -1;
        }
        // bool is a subclass of int, so PyNumber_Index would take True as 1.
        if (PyBool_Check(item.get()) || PyFloat_Check(item.get())) {
            char what[16];
            std::snprintf(what, sizeof what, "%s[%d]", name, static_cast<int>(c));
            raise_type(function, what, "an int", item.get());
            return -1;
        }
        Ref index(PyNumber_Index(item.get()));
        if (!index) {
            return -1;
        }
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        // -1 is also a legitimate result; without a pending exception it goes on to the range
        // check.
        if (value == -1 && PyErr_Occurred() != nullptr) {
            return -1;
        }
        // A huge int sets overflow without raising, so it is reported here like 256 or -1.
        if (overflow != 0 || value < 0 || value > 255) {
            PyErr_Format(PyExc_ValueError, "%s(): %s[%zd] must be in 0..255, not %S", function, name, c,
                         index.get());
            return -1;
        }
        out[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(value);
    }
    return 0;
}

}  // namespace varnelle::py
