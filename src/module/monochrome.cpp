// The `monochrome` call: binding, conversion and validation of the arguments, the copy into
// the engine's buffer, the engine without the interpreter lock, and the result array.
#include "module/monochrome.hpp"

#include <cstddef>
#include <utility>

#include "base/packed_image.hpp"
#include "base/types.hpp"
#include "engine/fix_levels.hpp"
#include "module/arrays.hpp"
#include "module/call_input.hpp"
#include "module/engine_call.hpp"

namespace varnelle::py {

namespace {

PyObject* monochrome(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    CallInput input;
    if (read_call_input("monochrome()", args, nargs, kwnames, input) < 0) {
        return nullptr;
    }
    PackedImage& image = input.image;
    const LevelFixParams& params = input.params;
    const ImageShape& shape = input.shape;

    if (run_unlocked([&] { fix_levels(image, params); }, "unexpected failure in the level-fix engine") < 0) {
        return nullptr;
    }

    std::size_t expected = 0;
    if (!image_bytes(shape.height, shape.width, expected) || image.size() != expected) {
        PyErr_Format(PyExc_ValueError, "level-fix buffer holds %zu bytes, expected %zu", image.size(), expected);
        return nullptr;
    }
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

PyMethodDef monochrome_def = {
    "monochrome",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(monochrome)),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    monochrome_doc,
};

}  // namespace varnelle::py
