#include "module/call_input.hpp"

#include <cstddef>
#include <new>

#include "module/arguments.hpp"

namespace varnelle::py {

// `img` stays a borrowed reference: the caller keeps the arguments alive for the call, and
// nothing above the engine may own a reference while the lock is released (engine_call.hpp).
int read_call_arguments(const char* function_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        CallInput& input) {
    PyObject* slots[kParameterCount] = {};
    if (bind_arguments(function_name, args, nargs, kwnames, slots) < 0) {
        return -1;
    }

    if (convert_img(slots[IMG]) < 0) {
        return -1;
    }
    PyObject* const img = slots[IMG];
    input.img = img;

    if (convert_numbers(slots, input.params) < 0) {
        return -1;
    }
    // A conversion may have run user code that gave the array a new shape or dtype in
    // place: everything below reads the array as it is now, so test it again.
    if (convert_img(img) < 0) {
        return -1;
    }
    input.shape = image_shape(img);
    return validate_arguments(input.shape.channels, input.params);
}

int allocate_image(CallInput& input) {
    std::size_t size = 0;
    if (!image_bytes(input.shape.height, input.shape.width, size)) {
        PyErr_SetString(PyExc_MemoryError, "image too large for one buffer");
        return -1;
    }
    try {
        input.image = PackedImage(size);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

int read_call_input(const char* function_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    CallInput& input) {
    if (read_call_arguments(function_name, args, nargs, kwnames, input) < 0 || allocate_image(input) < 0) {
        return -1;
    }
    if (input.image.size() != 0) {
        copy_pixels(input.img, input.image);
    }
    return 0;
}

}  // namespace varnelle::py
