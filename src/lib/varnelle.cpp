// varnelle: monochrome level fix for RGB8 image arrays.
//
// The Python surface: module registration, the `monochrome` call (binding,
// conversion, validation, copy, result array) and the lazy lookup of NumPy's
// array interface. All computation lives in the engine (src/levels,
// src/peaks), which never sees a Python object.

#include <Python.h>

// Built against NumPy 2 headers, runnable on NumPy 1.15 and later.
#define NPY_NO_DEPRECATED_API NPY_1_15_API_VERSION
#define NPY_TARGET_VERSION NPY_1_15_API_VERSION
#define VARNELLE_OLDEST_NUMPY "1.15"
// The header defines an import helper that this module replaces with its own
// lookup (done on the first call, not at import).
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
#include <numpy/arrayobject.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "levels/fix_levels.hpp"
#include "levels/packed_image.hpp"
#include "levels/types.hpp"
#include "lib/format.hpp"
#include "lib/pyref.hpp"

namespace {

using varnelle::py::PendingError;
using varnelle::py::Ref;

// ---------------------------------------------------------------------------
// Once-per-process objects, created on first use with the interpreter lock held.

PyObject* varnelle_internal_fault = nullptr;  // exception class, BaseException subclass
PyObject* varnelle_owner_type = nullptr;      // type of the result arrays' base objects
PyObject* varnelle_str_add_note = nullptr;    // interned "add_note"

// Data address of empty results: NumPy wants a non-null pointer it never reads.
unsigned char varnelle_empty_placeholder = 0;

PyDoc_STRVAR(varnelle_internal_fault_doc,
             "A broken internal invariant of varnelle (never a user error).");

PyObject* varnelle_get_internal_fault() {
    if (varnelle_internal_fault == nullptr) {
        varnelle_internal_fault = PyErr_NewExceptionWithDoc(
            "varnelle.InternalFault", varnelle_internal_fault_doc, PyExc_BaseException, nullptr);
    }
    return varnelle_internal_fault;
}

// Sets the internal-fault exception with `message` as its only argument.
void varnelle_raise_internal_fault(const char* message) {
    PyObject* cls = varnelle_get_internal_fault();
    if (cls != nullptr) {
        PyErr_SetString(cls, message);
    }
}

// Qualified name of a type, as a new str reference (null with an exception set).
Ref varnelle_type_qualname(PyTypeObject* type) {
    return Ref(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__"));
}

// ---------------------------------------------------------------------------
// NumPy's array interface, looked up on the first call that needs it.

// Leaves a RuntimeError set and returns -1 when the running NumPy cannot serve this build.
int varnelle_check_numpy_api() {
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
Ref varnelle_import(const char* name) {
    Ref name_obj(PyUnicode_FromString(name));
    if (!name_obj) {
        return Ref();
    }
    return Ref(PyImport_Import(name_obj.get()));
}

// Finds the interface table without keeping anything on failure; -1 with an exception set.
int varnelle_find_numpy_api() {
    Ref numpy = varnelle_import("numpy");
    if (!numpy) {
        return -1;
    }
    Ref version(PyObject_GetAttrString(numpy.get(), "__version__"));
    if (!version) {
        return -1;
    }
    Ref numpy_lib = varnelle_import("numpy.lib");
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
    Ref multiarray = varnelle_import(major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray");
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
    if (varnelle_check_numpy_api() < 0) {
        PyArray_API = nullptr;
        return -1;
    }
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
    return 0;
}

// Makes NumPy's interface available; on failure raises the internal fault and returns -1.
int varnelle_ensure_numpy() {
    if (PyArray_API != nullptr) {
        return 0;
    }
    if (varnelle_find_numpy_api() == 0) {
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
    PyObject* cls = varnelle_get_internal_fault();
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

// ---------------------------------------------------------------------------
// The owner object: keeps a result array's buffer alive and frees it with itself.

struct OwnerObject {
    PyObject_HEAD
    varnelle::PackedImage image;
};

void varnelle_owner_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<OwnerObject*>(self)->image.~PackedImage();
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(self);
    Py_DECREF(type);
}

PyType_Slot varnelle_owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(varnelle_owner_dealloc)},
    {0, nullptr},
};

PyType_Spec varnelle_owner_spec = {
    "varnelle._BufferOwner",
    static_cast<int>(sizeof(OwnerObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    varnelle_owner_slots,
};

// A new owner object that has taken over `image`; null with an exception set.
Ref varnelle_new_owner(varnelle::PackedImage&& image) {
    if (varnelle_owner_type == nullptr) {
        varnelle_owner_type = PyType_FromSpec(&varnelle_owner_spec);
        if (varnelle_owner_type == nullptr) {
            return Ref();
        }
    }
    auto* type = reinterpret_cast<PyTypeObject*>(varnelle_owner_type);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref owner(alloc(type, 0));
    if (!owner) {
        return Ref();
    }
    new (&reinterpret_cast<OwnerObject*>(owner.get())->image) varnelle::PackedImage(std::move(image));
    return owner;
}

// ---------------------------------------------------------------------------
// The monochrome call.

constexpr const char* varnelle_function_name = "monochrome()";
constexpr Py_ssize_t varnelle_parameter_count = 6;
constexpr const char* varnelle_parameter_names[varnelle_parameter_count] = {
    "img", "blur_n", "window_radius", "min_prominence", "min_distance", "percentage",
};
enum Parameter : Py_ssize_t { IMG, BLUR_N, WINDOW_RADIUS, MIN_PROMINENCE, MIN_DISTANCE, PERCENTAGE };

constexpr std::uint64_t varnelle_max_blur_n = 1024;
constexpr std::uint64_t varnelle_bin_limit = 256;  // window_radius and min_distance lie below it

// Attaches "while processing '<name>'" to the pending exception where notes exist.
void varnelle_add_argument_note(const char* name) {
    PendingError error;
    if (error.value() != nullptr) {
        if (varnelle_str_add_note == nullptr) {
            varnelle_str_add_note = PyUnicode_InternFromString("add_note");
        }
        Ref note(PyUnicode_FromFormat("while processing '%s'", name));
        Ref add_note = varnelle_str_add_note != nullptr && note
                           ? Ref(PyObject_GetAttr(error.value(), varnelle_str_add_note))
                           : Ref();
        if (add_note) {
            Ref done(PyObject_CallFunctionObjArgs(add_note.get(), note.get(), nullptr));
        }
        PyErr_Clear();  // no notes before 3.11: the exception goes on without one
    }
    error.restore();
}

// Binds positional and keyword arguments to the six slots; -1 with TypeError set.
int varnelle_bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  PyObject* (&slots)[varnelle_parameter_count]) {
    if (nargs > varnelle_parameter_count) {
        PyErr_Format(PyExc_TypeError, "%s takes from %d to %d positional arguments but %zd %s given",
                     varnelle_function_name, 1, static_cast<int>(varnelle_parameter_count), nargs,
                     "were");
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        slots[i] = args[i];
    }
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* name = PyTuple_GetItem(kwnames, k);
        if (name == nullptr) {
            return -1;
        }
        Py_ssize_t match = -1;
        Py_ssize_t length = 0;
        const char* utf8 = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &length) : nullptr;
        if (utf8 == nullptr) {
            PyErr_Clear();  // an unencodable name simply matches nothing
        } else {
            for (Py_ssize_t p = 0; p < varnelle_parameter_count; ++p) {
                const char* candidate = varnelle_parameter_names[p];
                if (static_cast<std::size_t>(length) == std::strlen(candidate) &&
                    std::memcmp(utf8, candidate, static_cast<std::size_t>(length)) == 0) {
                    match = p;
                    break;
                }
            }
        }
        if (match < 0) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                         varnelle_function_name, name);
            return -1;
        }
        if (slots[match] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                         varnelle_function_name, varnelle_parameter_names[match]);
            return -1;
        }
        slots[match] = args[nargs + k];
    }
    if (slots[IMG] == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s missing %d required %s %s: %s", varnelle_function_name, 1,
                     "positional", "argument", "'img'");
        return -1;
    }
    return 0;
}

// TypeError for an `img` that is not a 3-dimensional uint8 array.
void varnelle_raise_not_an_array(PyObject* img) {
    Ref expected = varnelle_type_qualname(&PyArray_Type);
    if (!expected) {
        return;
    }
    if (img == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%U'", expected.get());
        return;
    }
    Ref actual = varnelle_type_qualname(Py_TYPE(img));
    if (!actual) {
        return;
    }
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%U'", actual.get(), expected.get());
}

// True when `img` is an ndarray (or subclass) of 3 dimensions with a uint8-equivalent dtype.
// -1 with an exception set when the answer cannot be found.
int varnelle_is_rgb8_array(PyObject* img) {
    if (varnelle_ensure_numpy() < 0) {
        return -1;
    }
    PyTypeObject* type = Py_TYPE(img);
    if (type != &PyArray_Type && !PyType_IsSubtype(type, &PyArray_Type)) {
        return 0;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(img);
    if (PyArray_NDIM(array) != 3) {
        return 0;
    }
    Ref uint8(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_UINT8)));
    if (!uint8) {
        return -1;
    }
    PyArray_Descr* dtype = PyArray_DESCR(array);
    auto* u8 = reinterpret_cast<PyArray_Descr*>(uint8.get());
    return dtype == u8 || PyArray_EquivTypes(dtype, u8) ? 1 : 0;
}

// Accepts `img` as a 3-dimensional uint8 array; -1 with the noted TypeError (or fault) otherwise.
int varnelle_convert_img(PyObject* img) {
    const int is_array = varnelle_is_rgb8_array(img);
    if (is_array > 0) {
        return 0;
    }
    if (is_array == 0) {
        varnelle_raise_not_an_array(img);
    }
    varnelle_add_argument_note(varnelle_parameter_names[IMG]);
    return -1;
}

// Converts an unsigned 64-bit parameter through the index protocol; -1 with the interpreter's error.
int varnelle_to_u64(PyObject* value, std::uint64_t& out) {
    Ref index;
    if (!PyLong_Check(value)) {
        index = Ref(PyNumber_Index(value));
        if (!index) {
            return -1;
        }
        value = index.get();
    }
    const unsigned long long converted = PyLong_AsUnsignedLongLong(value);
    if (converted == std::numeric_limits<unsigned long long>::max() && PyErr_Occurred()) {
        return -1;
    }
    out = converted;
    return 0;
}

// Converts a double parameter through the float protocol; -1 with the interpreter's error.
int varnelle_to_double(PyObject* value, double& out) {
    const double converted = PyFloat_AsDouble(value);
    if (converted == -1.0 && PyErr_Occurred()) {
        return -1;
    }
    out = converted;
    return 0;
}

// Converts the five numbers in parameter order; empty slots keep their defaults.
int varnelle_convert_numbers(PyObject* const (&slots)[varnelle_parameter_count],
                             varnelle::LevelFixParams& params) {
    params = varnelle::LevelFixParams{3, 3, 0.5, 10, 0.22};
    const struct {
        Parameter slot;
        std::uint64_t* integer;
        double* real;
    } conversions[] = {
        {BLUR_N, &params.blur_n, nullptr},
        {WINDOW_RADIUS, &params.window_radius, nullptr},
        {MIN_PROMINENCE, nullptr, &params.min_prominence},
        {MIN_DISTANCE, &params.min_distance, nullptr},
        {PERCENTAGE, nullptr, &params.percentage},
    };
    for (const auto& conversion : conversions) {
        PyObject* value = slots[conversion.slot];
        if (value == nullptr) {
            continue;
        }
        const int status = conversion.integer != nullptr ? varnelle_to_u64(value, *conversion.integer)
                                                         : varnelle_to_double(value, *conversion.real);
        if (status < 0) {
            varnelle_add_argument_note(varnelle_parameter_names[conversion.slot]);
            return -1;
        }
    }
    return 0;
}

bool varnelle_is_valid_ratio(double value) { return std::isfinite(value) && value >= 0.0; }

// Checks the converted values in their fixed order; -1 with ValueError set.
int varnelle_validate(npy_intp channels, const varnelle::LevelFixParams& params) {
    if (channels != 3) {
        PyErr_Format(PyExc_ValueError, "expected an (H, W, 3) array, got %zd channels",
                     static_cast<Py_ssize_t>(channels));
        return -1;
    }
    if (params.blur_n > varnelle_max_blur_n) {
        PyErr_Format(PyExc_ValueError, "blur_n must be <= %llu, got %llu",
                     static_cast<unsigned long long>(varnelle_max_blur_n),
                     static_cast<unsigned long long>(params.blur_n));
        return -1;
    }
    const struct {
        const char* name;
        std::uint64_t value;
    } ranges[] = {{"window_radius", params.window_radius}, {"min_distance", params.min_distance}};
    for (const auto& range : ranges) {
        if (range.value < 1 || range.value >= varnelle_bin_limit) {
            PyErr_Format(PyExc_ValueError, "%s must be in 1..%llu, got %llu", range.name,
                         static_cast<unsigned long long>(varnelle_bin_limit),
                         static_cast<unsigned long long>(range.value));
            return -1;
        }
    }
    if (!varnelle_is_valid_ratio(params.min_prominence)) {
        PyErr_Format(PyExc_ValueError, "min_prominence must be a finite percentage >= 0, got %s",
                     varnelle::format_double(params.min_prominence).c_str());
        return -1;
    }
    if (!varnelle_is_valid_ratio(params.percentage)) {
        PyErr_Format(PyExc_ValueError, "percentage must be a finite ratio >= 0, got %s",
                     varnelle::format_double(params.percentage).c_str());
        return -1;
    }
    return 0;
}

// H x W x 3, or false when the product does not fit in a signed 64-bit size.
bool varnelle_image_bytes(npy_intp height, npy_intp width, std::size_t& out) {
    std::int64_t pixels = 0;
    std::int64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(height), static_cast<std::int64_t>(width), &pixels) ||
        __builtin_mul_overflow(pixels, std::int64_t{3}, &bytes) || bytes < 0) {
        return false;
    }
    out = static_cast<std::size_t>(bytes);
    return true;
}

// Copies the array's pixels into `image` in logical row-major order.
void varnelle_copy_pixels(PyArrayObject* array, varnelle::PackedImage& image) {
    std::uint8_t* out = image.data();
    const auto* base = static_cast<const std::uint8_t*>(PyArray_DATA(array));
    const int flags = PyArray_FLAGS(array);
    if ((flags & NPY_ARRAY_C_CONTIGUOUS) != 0 && (flags & NPY_ARRAY_ALIGNED) != 0 && base != nullptr) {
        std::memcpy(out, base, image.size());
        return;
    }
    const npy_intp* dims = PyArray_DIMS(array);
    const npy_intp* strides = PyArray_STRIDES(array);
    const npy_intp height = dims[0];
    const npy_intp width = dims[1];
    const bool packed_rows = strides[1] == 3 && strides[2] == 1;
    for (npy_intp i = 0; i < height; ++i) {
        const std::uint8_t* row = base + i * strides[0];
        if (packed_rows) {
            // Each row is already three adjacent bytes per pixel (padded or reversed rows).
            std::memcpy(out, row, static_cast<std::size_t>(width) * 3);
            out += width * 3;
            continue;
        }
        for (npy_intp j = 0; j < width; ++j) {
            const std::uint8_t* pixel = row + j * strides[1];
            for (npy_intp k = 0; k < 3; ++k) {
                *out++ = pixel[k * strides[2]];
            }
        }
    }
}

// Runs the engine without the interpreter lock; -1 with an exception set on a fault.
int varnelle_run_engine(varnelle::PackedImage& image, const varnelle::LevelFixParams& params) {
    // The lock is re-taken in this plain frame, never in a destructor or a handler: at
    // interpreter shutdown, re-taking it ends the thread with a forced unwind, which
    // must not meet a noexcept frame. The handlers see only the engine's own failures.
    enum class Outcome { done, no_memory, fault, unknown };
    Outcome outcome = Outcome::done;
    std::string message;
    PyThreadState* const state = PyEval_SaveThread();
    try {
        varnelle::fix_levels(image, params);
    } catch (const std::bad_alloc&) {
        outcome = Outcome::no_memory;
    } catch (const std::exception& error) {
        outcome = Outcome::fault;
        try {
            message = error.what();
        } catch (const std::bad_alloc&) {
            outcome = Outcome::no_memory;
        }
    } catch (...) {
        outcome = Outcome::unknown;
    }
    PyEval_RestoreThread(state);
    switch (outcome) {
    case Outcome::done:
        return 0;
    case Outcome::no_memory:
        PyErr_NoMemory();
        return -1;
    case Outcome::fault:
        varnelle_raise_internal_fault(message.c_str());
        return -1;
    case Outcome::unknown:
        break;
    }
    varnelle_raise_internal_fault("unexpected failure in the level-fix engine");
    return -1;
}

// Wraps the engine's buffer in a new ndarray whose base object owns it.
PyObject* varnelle_new_result(varnelle::PackedImage&& image, npy_intp height, npy_intp width) {
    const bool empty = image.size() == 0;
    Ref owner = varnelle_new_owner(std::move(image));
    if (!owner) {
        return nullptr;
    }
    void* data = empty ? static_cast<void*>(&varnelle_empty_placeholder)
                       : static_cast<void*>(reinterpret_cast<OwnerObject*>(owner.get())->image.data());
    npy_intp dims[3] = {height, width, 3};
    npy_intp strides[3] = {0, 0, 0};
    if (!empty) {
        strides[0] = width * 3;
        strides[1] = 3;
        strides[2] = 1;
    }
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

PyObject* varnelle_monochrome(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* slots[varnelle_parameter_count] = {};
    if (varnelle_bind(args, nargs, kwnames, slots) < 0) {
        return nullptr;
    }

    if (varnelle_convert_img(slots[IMG]) < 0) {
        return nullptr;
    }
    Ref img = Ref::borrow(slots[IMG]);
    auto* array = reinterpret_cast<PyArrayObject*>(img.get());

    varnelle::LevelFixParams params{};
    if (varnelle_convert_numbers(slots, params) < 0) {
        return nullptr;
    }
    // A conversion may have run user code that gave the array a new shape or dtype in
    // place: everything below reads the array as it is now, so test it again.
    if (varnelle_convert_img(slots[IMG]) < 0) {
        return nullptr;
    }
    const npy_intp* dims = PyArray_DIMS(array);
    if (varnelle_validate(dims[2], params) < 0) {
        return nullptr;
    }

    const npy_intp height = dims[0];
    const npy_intp width = dims[1];
    std::size_t size = 0;
    if (!varnelle_image_bytes(height, width, size)) {
        PyErr_SetString(PyExc_MemoryError, "image too large for one buffer");
        return nullptr;
    }
    varnelle::PackedImage image;
    try {
        image = varnelle::PackedImage(size);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (size != 0) {
        varnelle_copy_pixels(array, image);
    }
    // Nothing below reads the array. Dropping this reference now, with the lock held,
    // leaves no Python object for the unwind to release should the thread be ended
    // while re-taking the lock at shutdown.
    img = Ref();

    if (varnelle_run_engine(image, params) < 0) {
        return nullptr;
    }

    std::size_t expected = 0;
    if (!varnelle_image_bytes(height, width, expected) || image.size() != expected) {
        PyErr_Format(PyExc_ValueError, "level-fix buffer holds %zu bytes, expected %zu", image.size(), expected);
        return nullptr;
    }
    return varnelle_new_result(std::move(image), height, width);
}

// ---------------------------------------------------------------------------
// Module registration.

PyDoc_STRVAR(varnelle_monochrome_doc,
             "monochrome(img, blur_n=3, window_radius=3, min_prominence=0.5, min_distance=10, percentage=0.22)\n"
             "--\n"
             "\n"
             "Fix black/white levels of monochrome (neutral) images.\n"
             "\n"
             "Args:\n"
             "    img: ``(H, W, 3)`` uint8 RGB array.\n"
             "    blur_n: histogram smoothing passes, ``>= 0``.\n"
             "    window_radius: local maximum search radius in histogram bins.\n"
             "    min_prominence: minimum peak prominence in percent of the total pixel count.\n"
             "    min_distance: minimum distance between accepted peaks, in bins.\n"
             "    percentage: max relative channel mass deviation treated as neutral colour.\n"
             "\n"
             "Returns:\n"
             "    New ``(H, W, 3)`` uint8 array; unchanged pixels when the image is not monochrome.");

PyDoc_STRVAR(varnelle_module_doc, "Monochrome level fix for RGB8 image arrays.");

PyMethodDef varnelle_monochrome_def = {
    "monochrome",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(varnelle_monochrome)),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    varnelle_monochrome_doc,
};

// Appends `name` to the module's __all__ (creating the list if needed) and sets the attribute.
int varnelle_module_add(PyObject* module, PyObject* name, PyObject* value) {
    Ref all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        all = Ref(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) {
            return -1;
        }
    } else if (!PyList_Check(all.get())) {
        Ref actual = varnelle_type_qualname(Py_TYPE(all.get()));
        Ref expected = varnelle_type_qualname(&PyList_Type);
        if (actual && expected) {
            PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%U'", actual.get(), expected.get());
        }
        return -1;
    }
    if (PyList_Append(all.get(), name) < 0) {
        return -1;
    }
    return PyObject_SetAttr(module, name, value);
}

int varnelle_exec(PyObject* module) {
    Ref module_name(PyModule_GetNameObject(module));
    if (!module_name) {
        return -1;
    }
    Ref function(PyCMethod_New(&varnelle_monochrome_def, module, module_name.get(), nullptr));
    if (!function) {
        return -1;
    }
    Ref function_name(PyObject_GetAttrString(function.get(), "__name__"));
    if (!function_name) {
        return -1;
    }
    if (!PyUnicode_Check(function_name.get())) {
        PyErr_SetString(PyExc_TypeError, "function __name__ must be a str");
        return -1;
    }
    if (varnelle_module_add(module, function_name.get(), function.get()) < 0) {
        return -1;
    }
    Ref doc_name(PyUnicode_FromString("__doc__"));
    Ref doc(PyUnicode_FromString(varnelle_module_doc));
    if (!doc_name || !doc || varnelle_module_add(module, doc_name.get(), doc.get()) < 0) {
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
