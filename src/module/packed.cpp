// `packed(img)`: a C-contiguous copy of an (H, W, 3) uint8 array in any memory layout.
//
// Decoders hold colour pixels in four bytes (RGBX). NumPy copies such a view to three bytes
// per pixel one element at a time (about 170 ms at 24 megapixels); the engine's copy packs
// whole rows (about 12 ms), into the same buffers as its results.
#include "module/packed.hpp"

#include <cstddef>
#include <new>
#include <utility>

#include "base/packed_image.hpp"
#include "module/arrays.hpp"
#include "module/numpy_headers.hpp"
#include "module/points.hpp"

namespace varnelle::py {

namespace {

PyObject* packed(PyObject* /*self*/, PyObject* img) {
    if (check_ndarray("packed", "img", img) < 0) {
        return nullptr;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(img);
    const npy_intp* dims = PyArray_DIMS(array);
    if (PyArray_TYPE(array) != NPY_UINT8 || PyArray_NDIM(array) != 3 || dims[2] != 3) {
        PyErr_SetString(PyExc_ValueError, "packed(): img must be an (H, W, 3) uint8 array");
        return nullptr;
    }
    const ImageShape shape = image_shape(img);
    std::size_t size = 0;
    if (!image_bytes(shape.height, shape.width, size)) {
        PyErr_SetString(PyExc_MemoryError, "image too large for one buffer");
        return nullptr;
    }
    PackedImage image;
    try {
        image = PackedImage(size);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (size != 0) {
        copy_pixels(img, image);  // with the lock held, as monochrome's own copy by default
    }
    return new_result(std::move(image), shape.height, shape.width);
}

PyDoc_STRVAR(packed_doc,
             "packed(img)\n"
             "--\n"
             "\n"
             "A new C-contiguous copy of img, an (H, W, 3) uint8 array in any memory layout.");

}  // namespace

PyMethodDef packed_def = {
    "packed",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(packed)),
    METH_O,
    packed_doc,
};

}  // namespace varnelle::py
