// The `monochrome` call: binding, conversion and validation of the arguments, the copy into
// the engine's buffer, the engine without the interpreter lock, and the result array.
#include "module/monochrome.hpp"

#include <cstddef>
#include <utility>

#include "base/packed_image.hpp"
#include "base/types.hpp"
#include "engine/fix_levels.hpp"
#include "engine/parallel.hpp"
#include "kernels/pool.hpp"
#include "module/arrays.hpp"
#include "module/call_input.hpp"
#include "module/engine_call.hpp"

namespace varnelle::py {

namespace {

// Both branches below leave the fixed pixels in `input.image`, which then moves into the result.
// `input` is local, so an early return also releases the buffer.
PyObject* monochrome(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    CallInput input;
    if (read_call_arguments("monochrome()", args, nargs, kwnames, input) < 0) {
        return nullptr;
    }
    // A bad thread setting is reported after argument errors but before the buffer is allocated.
    const ThreadSetting& threads = process_thread_setting();
    if (!threads.error.empty()) {
        PyErr_SetString(PyExc_ValueError, threads.error.c_str());
        return nullptr;
    }
    if (allocate_image(input) < 0) {
        return nullptr;
    }
    PackedImage& image = input.image;
    const LevelFixParams& params = input.params;
    const ImageShape& shape = input.shape;
    const std::size_t size = image.size();

    // An empty image takes the other branch whatever the threshold is, so the pool is not asked to
    // copy nothing.
    if (threads.enabled && size != 0 && size >= threads.parallel_from) {
        // The pool copies too, without the lock: `img` stays alive (the caller holds it), and
        // as with np.copy, another thread must not write the array during the call.
        const StridedPixels source = source_pixels(input.img);
        // `source` and `count` are settled while the lock is still held; the lambda works on them
        // and on the engine's own buffer, without touching Python objects.
        const unsigned count = threads.threads;
        if (run_unlocked(
                [&] {
                    fix_levels_parallel(image, source, params, WorkerPool::process_pool(count - 1), count);
                },
                "unexpected failure in the level-fix engine") < 0) {
            return nullptr;
        }
    } else {
        // copy_pixels reads the array object, so it runs before the lock is released. For an empty
        // image the copy is skipped, yet the engine is still called.
        if (size != 0) {
            copy_pixels(input.img, image);
        }
        if (run_unlocked([&] { fix_levels(image, params); }, "unexpected failure in the level-fix engine") < 0) {
            return nullptr;
        }
    }

    // The result's strides come from the shape, not from the buffer, so a buffer of another size
    // would let the array reach past its end. A 2 x 4 image, for example, must still hold 24 bytes
    // after the engine has worked on it.
    std::size_t expected = 0;
    if (!image_bytes(shape.height, shape.width, expected) || image.size() != expected) {
        PyErr_Format(PyExc_ValueError, "level-fix buffer holds %zu bytes, expected %zu", image.size(), expected);
        return nullptr;
    }
    // The move passes the buffer on without a copy; `input.image` must not be used after it.
    return new_result(std::move(image), shape.height, shape.width);
}

PyDoc_STRVAR(monochrome_doc,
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

}  // namespace

// METH_FASTCALL with METH_KEYWORDS passes a C array of arguments, the positional count and a tuple
// of keyword names, which matches the four parameters of `monochrome`; hence the cast through a
// generic function pointer.
PyMethodDef monochrome_def = {
    "monochrome",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(monochrome)),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    monochrome_doc,
};

}  // namespace varnelle::py
