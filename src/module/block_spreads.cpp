// `block_spreads(img, black, white, block)`: the colour guard's per-block channel spread.
//
// The tool measures how far the stretched channels of each block of pixels disagree; at
// 24 megapixels NumPy needs several passes and temporaries for it, the engine one pass.
#include "module/block_spreads.hpp"

#include <cstddef>
#include <cstdint>

#include "base/types.hpp"
#include "kernels/block_spread.hpp"
#include "module/engine_call.hpp"
#include "module/errors.hpp"
#include "module/numpy_api.hpp"
#include "module/numpy_headers.hpp"
#include "module/pyref.hpp"

namespace varnelle::py {

namespace {

// TypeError "block_spreads(): <what> must be <expected>, not <type of obj>".
void raise_type(const char* what, const char* expected, PyObject* obj) {
    Ref actual = type_qualname(Py_TYPE(obj));
    if (!actual) {
        return;
    }
    PyErr_Format(PyExc_TypeError, "block_spreads(): %s must be %s, not %U", what, expected, actual.get());
}

// Reads `points` (a sequence of three ints in 0..255) into `out`; -1 with an exception set.
int convert_points(PyObject* points, const char* name, ChannelPoints& out) {
    if (PyUnicode_Check(points) || PyBytes_Check(points) || PySequence_Check(points) == 0) {
        raise_type(name, "a sequence of 3 ints", points);
        return -1;
    }
    const Py_ssize_t n = PySequence_Size(points);
    if (n < 0) {
        return -1;
    }
    if (n != 3) {
        PyErr_Format(PyExc_ValueError, "block_spreads(): %s must hold 3 values (red, green, blue), not %zd", name,
                     n);
        return -1;
    }
    for (Py_ssize_t c = 0; c < 3; ++c) {
        Ref item(PySequence_GetItem(points, c));
        if (!item) {
            return -1;
        }
        Ref index(PyNumber_Index(item.get()));
        if (!index) {
            return -1;
        }
        const long value = PyLong_AsLong(index.get());
        if (value == -1 && PyErr_Occurred() != nullptr) {
            return -1;
        }
        if (value < 0 || value > 255) {
            PyErr_Format(PyExc_ValueError, "block_spreads(): %s[%zd] must be in 0..255, not %ld", name, c, value);
            return -1;
        }
        out[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(value);
    }
    return 0;
}

PyObject* block_spreads(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"img", "black", "white", "block", nullptr};
    PyObject* img = nullptr;
    PyObject* black_arg = nullptr;
    PyObject* white_arg = nullptr;
    Py_ssize_t block = 0;
    if (PyArg_ParseTupleAndKeywords(args, kwargs, "OOOn:block_spreads", const_cast<char**>(keywords), &img,
                                    &black_arg, &white_arg, &block) == 0) {
        return nullptr;
    }
    if (block < 1 || static_cast<std::size_t>(block) > kMaxSpreadBlock) {
        PyErr_Format(PyExc_ValueError, "block_spreads(): block must be in 1..%zu, not %zd", kMaxSpreadBlock, block);
        return nullptr;
    }
    ChannelPoints black{};
    ChannelPoints white{};
    if (convert_points(black_arg, "black", black) < 0 || convert_points(white_arg, "white", white) < 0) {
        return nullptr;
    }
    // The array is checked last: the conversions above may run user code (__index__).
    if (ensure_numpy() < 0) {
        return nullptr;
    }
    PyTypeObject* type = Py_TYPE(img);
    if (type != &PyArray_Type && !PyType_IsSubtype(type, &PyArray_Type)) {
        raise_type("img", "a numpy.ndarray", img);
        return nullptr;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(img);
    const int ndim = PyArray_NDIM(array);
    const npy_intp* dims = PyArray_DIMS(array);
    if (PyArray_TYPE(array) != NPY_UINT8 || ndim != 3 || dims[2] != 3 ||
        (PyArray_FLAGS(array) & NPY_ARRAY_C_CONTIGUOUS) == 0) {
        PyErr_SetString(PyExc_ValueError, "block_spreads(): img must be a C-contiguous (H, W, 3) uint8 array");
        return nullptr;
    }
    const auto height = static_cast<std::size_t>(dims[0]);
    const auto width = static_cast<std::size_t>(dims[1]);
    const auto size = static_cast<std::size_t>(block);
    npy_intp count = static_cast<npy_intp>((height / size) * (width / size));
    Ref result(PyArray_SimpleNew(1, &count, NPY_FLOAT32));
    if (!result) {
        return nullptr;
    }
    auto* out = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
    const auto* data = static_cast<const std::uint8_t*>(PyArray_DATA(array));
    if (count != 0 &&
        run_unlocked([&] { varnelle::block_spreads(data, height, width, size, black, white, out); },
                     "unexpected failure in the block spreads") < 0) {
        return nullptr;
    }
    return result.release();
}

PyDoc_STRVAR(block_spreads_doc,
             "block_spreads(img, black, white, block)\n"
             "--\n"
             "\n"
             "For each block x block square of img, a C-contiguous (H, W, 3) uint8 array (whole\n"
             "blocks only, row by row), the spread 255 * (max - min) over its three channel means,\n"
             "each stretched from its black to its white point (0..255) and clipped to 0..1, in\n"
             "single precision. Returns a 1-D float32 array.");

}  // namespace

PyMethodDef block_spreads_def = {
    "block_spreads",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(block_spreads)),
    METH_VARARGS | METH_KEYWORDS,
    block_spreads_doc,
};

}  // namespace varnelle::py
