// `remap16(img, black, white)`: the 16-bit grey remap of the engine on a uint16 image, in place.
//
// The tool decides on the 8-bit view of a 16-bit master and applies the stretch at 16 bits,
// so the points are 8-bit bin positions. The image is rewritten in place rather than copied:
// a 24-megapixel master is 144 MB, and the tool owns the array it passes.
#include "module/remap16.hpp"

#include <cstddef>
#include <cstdint>

#include "base/types.hpp"
#include "kernels/remap16.hpp"
#include "module/arrays.hpp"
#include "module/engine_call.hpp"
#include "module/errors.hpp"
#include "module/numpy_headers.hpp"
#include "module/points.hpp"
#include "module/pyref.hpp"

namespace varnelle::py {

namespace {

const char* const channel_names[3] = {"red", "green", "blue"};

// The array's data when it is a writeable, aligned, C-contiguous (H, W, 3) uint16 array;
// null with TypeError or ValueError set otherwise.
std::uint16_t* writable_samples(PyObject* img, std::size_t& samples) {
    if (check_ndarray("remap16", "img", img) < 0) {
        return nullptr;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(img);
    Ref uint16(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_UINT16)));
    if (!uint16) {
        return nullptr;
    }
    PyArray_Descr* dtype = PyArray_DESCR(array);
    auto* u16 = reinterpret_cast<PyArray_Descr*>(uint16.get());
    if (dtype != u16 && !PyArray_EquivTypes(dtype, u16)) {
        PyErr_Format(PyExc_TypeError, "remap16(): img must have dtype uint16 in native byte order, not %R",
                     reinterpret_cast<PyObject*>(dtype));
        return nullptr;
    }
    const int ndim = PyArray_NDIM(array);
    const npy_intp* dims = PyArray_DIMS(array);
    if (ndim != 3 || dims[2] != 3) {
        Ref shape(PyObject_GetAttrString(img, "shape"));
        if (!shape) {
            return nullptr;
        }
        PyErr_Format(PyExc_ValueError, "remap16(): img must have shape (H, W, 3), not %R", shape.get());
        return nullptr;
    }
    const int flags = PyArray_FLAGS(array);
    if ((flags & NPY_ARRAY_C_CONTIGUOUS) == 0 || (flags & NPY_ARRAY_ALIGNED) == 0) {
        PyErr_SetString(PyExc_ValueError,
                        "remap16(): img must be C-contiguous and aligned (numpy.ascontiguousarray makes such a copy)");
        return nullptr;
    }
    if ((flags & NPY_ARRAY_WRITEABLE) == 0) {
        PyErr_SetString(PyExc_ValueError, "remap16(): img must be writeable: it is rewritten in place");
        return nullptr;
    }
    samples = static_cast<std::size_t>(dims[0]) * static_cast<std::size_t>(dims[1]) * 3;
    return static_cast<std::uint16_t*>(PyArray_DATA(array));
}

PyObject* remap16(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"img", "black", "white", nullptr};
    PyObject* img = nullptr;
    PyObject* black_arg = nullptr;
    PyObject* white_arg = nullptr;
    if (PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:remap16", const_cast<char**>(keywords), &img, &black_arg,
                                    &white_arg) == 0) {
        return nullptr;
    }
    ChannelPoints black{};
    ChannelPoints white{};
    if (convert_points("remap16", black_arg, "black", black) < 0 ||
        convert_points("remap16", white_arg, "white", white) < 0) {
        return nullptr;
    }
    for (std::size_t c = 0; c < 3; ++c) {
        if (black[c] > white[c]) {
            PyErr_Format(PyExc_ValueError, "remap16(): the %s black point %d is above its white point %d",
                         channel_names[c], static_cast<int>(black[c]), static_cast<int>(white[c]));
            return nullptr;
        }
    }
    // The array is checked last: the conversions above may run user code (__index__).
    std::size_t samples = 0;
    std::uint16_t* data = writable_samples(img, samples);
    if (data == nullptr) {
        return nullptr;
    }
    if (samples != 0 &&
        run_unlocked([&] { remap16_to_grey(data, samples, black, white); }, "unexpected failure in the 16-bit remap") <
            0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyDoc_STRVAR(remap16_doc,
             "remap16(img, black, white)\n"
             "--\n"
             "\n"
             "Rewrites img, a writeable C-contiguous (H, W, 3) uint16 array, in place with the\n"
             "engine's grey remap at 16 bits: each channel value read as v / 65535, stretched\n"
             "from its black to its white point (8-bit bin positions, 0..255, black <= white),\n"
             "the Rec. 601 grey scaled to 0..65535, rounded half away from zero, written to all\n"
             "three samples. Returns None.");

}  // namespace

PyMethodDef remap16_def = {
    "remap16",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(remap16)),
    METH_VARARGS | METH_KEYWORDS,
    remap16_doc,
};

}  // namespace varnelle::py
