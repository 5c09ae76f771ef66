/*
 * Checks the image argument as a NumPy array, brings its pixels into a packed buffer of three
 * bytes per pixel, and hands a finished buffer back as a new array without copying it. An object
 * must have passed convert_img before image_shape, copy_pixels or source_pixels read it, since
 * these cast without testing. On the way out the buffer moves into an owner object that becomes
 * the array's base, so the pixels live as long as the array refers to it.
 */
#include "module/arrays.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "module/arguments.hpp"
#include "module/errors.hpp"
#include "module/numpy_api.hpp"
#include "module/numpy_headers.hpp"
#include "module/pyref.hpp"

namespace varnelle::py {

namespace {

PyObject* owner_type = nullptr;  // type of the result arrays' base objects, created once

// Data address of empty results: NumPy wants a non-null pointer it never reads.
unsigned char empty_placeholder = 0;

// ---------------------------------------------------------------------------
// The owner object: keeps a result array's buffer alive and frees it with itself.

struct OwnerObject {
    PyObject_HEAD
    PackedImage image;
};

// An instance of a heap type holds a reference to its type, so the type is read first and released
// last, once the instance's memory is gone. The image was built by placement new, so its
// destructor has to be called by hand.
void owner_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<OwnerObject*>(self)->image.~PackedImage();
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

PyType_Slot owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(owner_dealloc)},
    {0, nullptr},
};

PyType_Spec owner_spec = {
    "varnelle._BufferOwner",
    static_cast<int>(sizeof(OwnerObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    owner_slots,
};

// A new owner object that has taken over `image`; null with an exception set.
Ref new_owner(PackedImage&& image) {
    // A failed creation leaves the cache null, so the next call tries again.
    if (owner_type == nullptr) {
        owner_type = PyType_FromSpec(&owner_spec);
        if (owner_type == nullptr) {
            return Ref();
        }
    }
    auto* type = reinterpret_cast<PyTypeObject*>(owner_type);
    // The type cannot be called from Python, so the instance comes straight from tp_alloc. If that
    // fails, `image` has not been moved from yet.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref owner(alloc(type, 0));
    if (!owner) {
        return Ref();
    }
    // tp_alloc returns zeroed memory, not a constructed PackedImage, so the member is constructed
    // in place rather than assigned to.
    new (&reinterpret_cast<OwnerObject*>(owner.get())->image) PackedImage(std::move(image));
    return owner;
}

// TypeError for an `img` that is not a 3-dimensional uint8 array.
void raise_not_an_array(PyObject* img) {
    Ref expected = type_qualname(&PyArray_Type);
    if (!expected) {
        return;
    }
    if (img == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%U'", expected.get());
        return;
    }
    Ref actual = type_qualname(Py_TYPE(img));
    if (!actual) {
        return;
    }
    // A list, for example, gives "'list' object is not an instance of 'ndarray'".
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%U'", actual.get(), expected.get());
}

// True when `img` is an ndarray (or subclass) of 3 dimensions with a uint8-equivalent dtype.
// -1 with an exception set when the answer cannot be found.
int is_rgb8_array(PyObject* img) {
    // PyArray_Type and the calls below go through NumPy's C API table, which has to be loaded
    // first.
    if (ensure_numpy() < 0) {
        return -1;
    }
    PyTypeObject* type = Py_TYPE(img);
    if (type != &PyArray_Type && !PyType_IsSubtype(type, &PyArray_Type)) {
        return 0;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(img);
    // The length of the third axis is not tested here; validate_arguments receives the channel
    // count.
    if (PyArray_NDIM(array) != 3) {
        return 0;
    }
    Ref uint8(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_UINT8)));
    if (!uint8) {
        return -1;
    }
    PyArray_Descr* dtype = PyArray_DESCR(array);
    auto* u8 = reinterpret_cast<PyArray_Descr*>(uint8.get());
    // The pointer comparison settles the common case; the equivalence test also accepts a uint8
    // dtype held in a different descriptor object.
    return dtype == u8 || PyArray_EquivTypes(dtype, u8) ? 1 : 0;
}

}  // namespace

int convert_img(PyObject* img) {
    const int is_array = is_rgb8_array(img);
    if (is_array > 0) {
        return 0;
    }
    if (is_array == 0) {
        raise_not_an_array(img);
    }
    // Both failure cases arrive here with an exception pending, which the note is attached to.
    add_argument_note(parameter_names[IMG]);
    return -1;
}

ImageShape image_shape(PyObject* img) {
    const npy_intp* dims = PyArray_DIMS(reinterpret_cast<PyArrayObject*>(img));
    return {static_cast<Py_ssize_t>(dims[0]), static_cast<Py_ssize_t>(dims[1]), static_cast<Py_ssize_t>(dims[2])};
}

bool image_bytes(Py_ssize_t height, Py_ssize_t width, std::size_t& out) {
    std::int64_t pixels = 0;
    std::int64_t bytes = 0;
    // For example, 4000 x 6000 gives 24,000,000 pixels and 72,000,000 bytes. 2^62 x 1 passes the
    // first product but overflows when tripled, and `out` is then left untouched.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(height), static_cast<std::int64_t>(width), &pixels) ||
        __builtin_mul_overflow(pixels, std::int64_t{3}, &bytes) || bytes < 0) {
        return false;
    }
    out = static_cast<std::size_t>(bytes);
    return true;
}

void copy_pixels(PyObject* img, PackedImage& image) {
    auto* array = reinterpret_cast<PyArrayObject*>(img);
    std::uint8_t* out = image.data();
    const auto* base = static_cast<const std::uint8_t*>(PyArray_DATA(array));
    const int flags = PyArray_FLAGS(array);
    // A contiguous array already has the buffer's layout, so one block copy does; image.size()
    // must equal the array's byte count.
    if ((flags & NPY_ARRAY_C_CONTIGUOUS) != 0 && (flags & NPY_ARRAY_ALIGNED) != 0 && base != nullptr) {
        copy_bytes(out, base, image.size());
        return;
    }
    const npy_intp* dims = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    const npy_intp height = dims[0];
    const npy_intp width = dims[1];
    const bool packed_rows = strides[1] == 3 && strides[2] == 1;
    const bool four_byte_pixels = strides[1] == 4 && strides[2] == 1;
    for (npy_intp i = 0; i < height; ++i) {
        // The row stride is signed: for img[::-1] it is -3 * width and `base` points at the last
        // row, so adding multiples of it still visits rows in logical order.
        const std::uint8_t* row = base + i * strides[0];
        if (packed_rows) {
            // Each row is already three adjacent bytes per pixel (padded or reversed rows).
            copy_bytes(out, row, static_cast<std::size_t>(width) * 3);
            out += width * 3;
            continue;
        }
        if (four_byte_pixels) {
            // RGBA or RGBX memory viewed as RGB: a decoder's pixels, or rgba[..., :3].
            pack_four_byte_pixels(row, out, static_cast<std::size_t>(width));
            out += width * 3;
            continue;
        }
        // Other layouts go byte by byte: img[..., ::-1] has strides[2] == -1, so a pixel's bytes
        // come from offsets 0, -1 and -2.
        for (npy_intp j = 0; j < width; ++j) {
            const std::uint8_t* pixel = row + j * strides[1];
            for (npy_intp k = 0; k < 3; ++k) {
                *out++ = pixel[k * strides[2]];
            }
        }
    }
}

// Gathers plain values while the lock is held, so the copy itself needs no Python object. The data
// pointer is borrowed: the array must stay alive and keep its shape until the copy ends.
StridedPixels source_pixels(PyObject* img) {
    auto* array = reinterpret_cast<PyArrayObject*>(img);
    const npy_intp* dims = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    const int flags = PyArray_FLAGS(array);
    StridedPixels source;
    source.data = static_cast<const std::uint8_t*>(PyArray_DATA(array));
    source.height = static_cast<std::size_t>(dims[0]);
    source.width = static_cast<std::size_t>(dims[1]);
    for (int k = 0; k < 3; ++k) {
        source.strides[k] = static_cast<std::ptrdiff_t>(strides[k]);
    }
    source.contiguous = (flags & NPY_ARRAY_C_CONTIGUOUS) != 0 && (flags & NPY_ARRAY_ALIGNED) != 0;
    return source;
}

PyObject* new_result(PackedImage&& image, Py_ssize_t height, Py_ssize_t width) {
    // Read before the move below, which hands the contents to the owner.
    const bool empty = image.size() == 0;
    Ref owner = new_owner(std::move(image));
    if (!owner) {
        return nullptr;
    }
    void* data = empty ? static_cast<void*>(&empty_placeholder)
                       : static_cast<void*>(reinterpret_cast<OwnerObject*>(owner.get())->image.data());
    npy_intp dims[3] = {height, width, 3};
    npy_intp strides[3] = {0, 0, 0};
    if (!empty) {
        // A width of 4 puts rows 12 bytes apart, pixels 3 and channels 1.
        strides[0] = width * 3;
        strides[1] = 3;
        strides[2] = 1;
    }
    // Until the base is set, `owner` still holds the buffer and frees it on a failing return.
    PyArray_Descr* uint8 = PyArray_DescrFromType(NPY_UINT8);
    if (uint8 == nullptr) {
        return nullptr;
    }
    // NewFromDescr takes over the dtype reference, also when it fails.
    Ref array(PyArray_NewFromDescr(&PyArray_Type, uint8, 3, dims, strides, data, NPY_ARRAY_WRITEABLE,
                                   nullptr));
    if (!array) {
        return nullptr;
    }
    // SetBaseObject takes over the owner reference, also when it fails.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0) {
        return nullptr;
    }
    return array.release();
}

}  // namespace varnelle::py
