// The image argument and the result array: NumPy arrays in and out of the engine's buffer.
#pragma once

#include <Python.h>

#include <cstddef>

#include "base/packed_image.hpp"
#include "kernels/copy.hpp"
#include "kernels/copy_bytes.hpp"

namespace varnelle::py {

// Accepts `img` as a 3-dimensional uint8 array; -1 with the noted TypeError (or fault) otherwise.
int convert_img(PyObject* img);

// Height, width and channel count of an array accepted by convert_img.
struct ImageShape {
    Py_ssize_t height;
    Py_ssize_t width;
    Py_ssize_t channels;
};
ImageShape image_shape(PyObject* img);

// H x W x 3, or false when the product does not fit in a signed 64-bit size.
bool image_bytes(Py_ssize_t height, Py_ssize_t width, std::size_t& out);

// Copies the array's pixels into `image` (of image_bytes size) in logical row-major order.
void copy_pixels(PyObject* img, PackedImage& image);

// Where the array's pixels are, for a copy made without the interpreter lock.
StridedPixels source_pixels(PyObject* img);

// Wraps the engine's buffer in a new ndarray whose base object owns it.
PyObject* new_result(PackedImage&& image, Py_ssize_t height, Py_ssize_t width);

}  // namespace varnelle::py
