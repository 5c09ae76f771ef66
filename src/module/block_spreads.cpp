// `block_spreads(img, black, white, block)`: the colour guard's per-block channel spread.
//
// The tool measures how far the stretched channels of each block of pixels disagree; at
// 24 megapixels NumPy needs several passes and temporaries for it, the engine one pass.
#include "module/block_spreads.hpp"

#include <cstddef>
#include <cstdint>

#include "base/types.hpp"
#include "kernels/block_spread.hpp"
#include "module/arrays.hpp"
#include "module/engine_call.hpp"
#include "module/errors.hpp"
#include "module/numpy_headers.hpp"
#include "module/points.hpp"
#include "module/pyref.hpp"

namespace varnelle::py {

namespace {

// Parses and checks the arguments, allocates the float32 result while the lock is held, then lets
// the engine fill it with the lock released. A failing step returns null with its exception set,
// and `result` drops the array on the way out.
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
    // The lower bound is tested on the signed value, before the cast to an unsigned type. It also
    // keeps the divisions by `size` below from dividing by zero.
    if (block < 1 || static_cast<std::size_t>(block) > kMaxSpreadBlock) {
        PyErr_Format(PyExc_ValueError, "block_spreads(): block must be in 1..%zu, not %zd", kMaxSpreadBlock, block);
        return nullptr;
    }
    ChannelPoints black{};
    ChannelPoints white{};
    // The first failing conversion ends the chain, so `white` is not converted while an error for
    // `black` is pending.
    if (convert_points("block_spreads", black_arg, "black", black) < 0 ||
        convert_points("block_spreads", white_arg, "white", white) < 0) {
        return nullptr;
    }
    // The array is checked last: the conversions above may run user code (__index__).
    if (check_ndarray("block_spreads", "img", img) < 0) {
        return nullptr;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(img);
    const int ndim = PyArray_NDIM(array);
    const npy_intp* dims = PyArray_DIMS(array);
    // The dimension count is tested before dims[2] is read, since an array with fewer axes has no
    // such entry. Contiguity is required because the engine receives a bare pointer with height
    // and width, and no strides.
    if (PyArray_TYPE(array) != NPY_UINT8 || ndim != 3 || dims[2] != 3 ||
        (PyArray_FLAGS(array) & NPY_ARRAY_C_CONTIGUOUS) == 0) {
        PyErr_SetString(PyExc_ValueError, "block_spreads(): img must be a C-contiguous (H, W, 3) uint8 array");
        return nullptr;
    }
    const auto height = static_cast<std::size_t>(dims[0]);
    const auto width = static_cast<std::size_t>(dims[1]);
    const auto size = static_cast<std::size_t>(block);
    // Partial blocks at the right and bottom edges are dropped: 1080 x 1920 with block 16 gives 67
    // * 120 = 8040 values, leaving out the last 8 rows.
    npy_intp count = static_cast<npy_intp>((height / size) * (width / size));
    Ref result(PyArray_SimpleNew(1, &count, NPY_FLOAT32));
    if (!result) {
        return nullptr;
    }
    auto* out = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
    const auto* data = static_cast<const std::uint8_t*>(PyArray_DATA(array));
    // An image smaller than one block in either direction has a count of 0 and returns an empty
    // array without calling the engine. The qualified name is needed because the plain one would
    // find this wrapper. The lambda handles raw pointers and plain values, as it runs without the
    // lock.
    if (count != 0 &&
        run_unlocked([&] { varnelle::block_spreads(data, height, width, size, black, white, out); },
                     "unexpected failure in the block spreads") < 0) {
        return nullptr;
    }
    return result.release();
}

// The signature line followed by "--" and a blank line is the form CPython splits off as
// __text_signature__.
PyDoc_STRVAR(block_spreads_doc,
             "block_spreads(img, black, white, block)\n"
             "--\n"
             "\n"
             "For each block x block square of img, a C-contiguous (H, W, 3) uint8 array (whole\n"
             "blocks only, row by row), the spread 255 * (max - min) over its three channel means,\n"
             "each stretched from its black to its white point (0..255) and clipped to 0..1, in\n"
             "single precision. Returns a 1-D float32 array.");

}  // namespace

// The function takes a third parameter for keywords, so it is cast to PyCFunction through a
// generic function pointer; METH_KEYWORDS makes the interpreter pass that parameter.
PyMethodDef block_spreads_def = {
    "block_spreads",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(block_spreads)),
    METH_VARARGS | METH_KEYWORDS,
    block_spreads_doc,
};

}  // namespace varnelle::py
