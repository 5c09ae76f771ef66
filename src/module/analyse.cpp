// The `analyse` call of the tool's private engine module: the arguments of `monochrome`,
// bound, converted and validated the same way, and the engine's decision returned as a
// dict instead of the fixed pixels.
#include "module/analyse.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/packed_image.hpp"
#include "base/types.hpp"
#include "engine/analysis.hpp"
#include "module/call_input.hpp"
#include "module/engine_call.hpp"
#include "module/pyref.hpp"

namespace varnelle::py {

namespace {

// Returns string literals, so nothing has to be freed. The texts reach Python as the `reason`
// value and are also listed in `analyse_doc`, so change both together.
const char* verdict_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::remap:
            return "remap";
        case Verdict::empty:
            return "empty";
        case Verdict::no_peak:
            return "no peak";
        case Verdict::too_many_peaks:
            return "too many peaks";
        case Verdict::dark_masses:
            return "dark masses";
        case Verdict::light_masses:
            return "light masses";
    }
    // Reached only by a value with no case above. Without a default label, compilers can warn when
    // a new enumerator lacks a case.
    return "unknown";
}

// A tuple of `count` items made by `make(i)` (each a new reference); null with an exception set.
template <class Make>
Ref tuple_of(std::size_t count, Make&& make) {
    // The new tuple starts with empty slots, so `Ref` can drop it half filled when a later item
    // fails.
    Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(count)));
    if (!tuple) {
        return Ref();
    }
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* item = make(i);
        // A null item means `make` has left its exception pending; the items stored so far go away
        // with the tuple.
        if (item == nullptr) {
            return Ref();
        }
        // SetItem steals the item's reference, also when it fails.
        if (PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item) < 0) {
            return Ref();
        }
    }
    return tuple;
}

// Values pass through unsigned long long, so a negative element would come out as a huge positive
// number.
template <class T, std::size_t N>
Ref integers(const std::array<T, N>& values) {
    return tuple_of(N, [&](std::size_t i) { return PyLong_FromUnsignedLongLong(values[i]); });
}

template <std::size_t N>
Ref reals(const std::array<double, N>& values) {
    return tuple_of(N, [&](std::size_t i) { return PyFloat_FromDouble(values[i]); });
}

// Per channel, a tuple made by `make(segments of that channel)`.
template <class Make>
Ref per_channel(const LevelAnalysis& a, Make&& make) {
    // `release()` hands the inner tuple's reference to `tuple_of`, which stores it. An inner tuple
    // that failed arrives as null and ends the outer one as well.
    return tuple_of(3, [&](std::size_t c) { return make(a.segments[c]).release(); });
}

// Takes over `value`, so builders can be nested straight into the call. A null `value` already
// carries an exception, which -1 passes on. The dict takes its own reference, and this one is
// dropped on return.
int set_item(PyObject* dict, const char* key, Ref value) {
    if (!value) {
        return -1;
    }
    return PyDict_SetItemString(dict, key, value.get());
}

Ref none() { return Ref::borrow(Py_None); }

// The record of one analysis; null with an exception set.
PyObject* analysis_record(const LevelAnalysis& a) {
    Ref dict(PyDict_New());
    if (!dict) {
        return nullptr;
    }
    PyObject* d = dict.get();
    // A channel without segments gives an empty tuple, not None.
    const auto positions = [](const std::vector<PeakSegment>& segs) {
        return tuple_of(segs.size(), [&](std::size_t i) { return PyLong_FromLong(segs[i].position); });
    };
    const auto masses = [](const std::vector<PeakSegment>& segs) {
        return tuple_of(segs.size(), [&](std::size_t i) { return PyLong_FromUnsignedLongLong(segs[i].mass); });
    };
    // `channel` is reported only for these two verdicts; with the others the key is still present
    // and holds None.
    const bool peak_verdict = a.verdict == Verdict::no_peak || a.verdict == Verdict::too_many_peaks;
    // The `||` chain stops at the first failure, so no later value is built while an exception is
    // pending. Keys keep this order in the dict. Without `has_points`, the six keys from
    // `dark_masses` to `white` are all None, so callers find the same keys whatever the verdict.
    if (set_item(d, "pixels", Ref(PyLong_FromUnsignedLongLong(a.pixels))) < 0 ||
        set_item(d, "threshold", Ref(PyLong_FromUnsignedLongLong(a.threshold))) < 0 ||
        set_item(d, "histograms", tuple_of(3, [&](std::size_t c) { return integers(a.histograms[c]).release(); })) < 0 ||
        set_item(d, "peaks", per_channel(a, positions)) < 0 || set_item(d, "masses", per_channel(a, masses)) < 0 ||
        set_item(d, "dark_masses", a.has_points ? integers(a.dark) : none()) < 0 ||
        set_item(d, "light_masses", a.has_points ? integers(a.light) : none()) < 0 ||
        set_item(d, "dark_deviations", a.has_points ? reals(a.dark_deviations) : none()) < 0 ||
        set_item(d, "light_deviations", a.has_points ? reals(a.light_deviations) : none()) < 0 ||
        set_item(d, "black", a.has_points ? integers(a.black) : none()) < 0 ||
        set_item(d, "white", a.has_points ? integers(a.white) : none()) < 0 ||
        set_item(d, "remap", Ref::borrow(a.verdict == Verdict::remap ? Py_True : Py_False)) < 0 ||
        set_item(d, "reason", Ref(PyUnicode_FromString(verdict_name(a.verdict)))) < 0 ||
        set_item(d, "channel", peak_verdict ? Ref(PyLong_FromSize_t(a.channel)) : none()) < 0) {
        return nullptr;
    }
    return dict.release();
}

PyObject* analyse(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    CallInput input;
    if (read_call_input("analyse()", args, nargs, kwnames, input) < 0) {
        return nullptr;
    }
    // Both references point into `input`, which therefore has to outlive the engine run.
    const PackedImage& image = input.image;
    const LevelFixParams& params = input.params;
    LevelAnalysis analysis;
    // The lambda itself makes no Python API call: it writes to `analysis` by reference, and Python
    // objects are made only after `run_unlocked` has returned success. Keep Python calls out of
    // it.
    if (run_unlocked([&] { analysis = analyse_levels(image.data(), image.size(), params); },
                     "unexpected failure in the level-fix engine") < 0) {
        return nullptr;
    }
    return analysis_record(analysis);
}

// The first line and the `--` line follow CPython's convention for a text signature, which
// `inspect.signature` can read. The defaults are plain text repeating those in `convert_numbers`;
// nothing keeps the two in step.
PyDoc_STRVAR(analyse_doc,
             "analyse(img, blur_n=3, window_radius=3, min_prominence=0.5, min_distance=10, percentage=0.22)\n"
             "--\n"
             "\n"
             "What varnelle.monochrome decides for these arguments, as a dict.\n"
             "\n"
             "Keys: pixels, threshold, histograms (smoothed), peaks and masses per channel;\n"
             "dark_masses, light_masses, dark_deviations, light_deviations, black, white\n"
             "(None unless every channel has one or two peaks); remap (True exactly when\n"
             "monochrome rewrites the image); reason (\"remap\", \"empty\", \"no peak\",\n"
             "\"too many peaks\", \"dark masses\" or \"light masses\"); channel (the channel\n"
             "a peak-count reason names, else None).");

}  // namespace

// Sits outside the anonymous namespace because the header declares it extern. The fastcall and
// keywords flags make the interpreter pass the four parameters that `analyse` takes, and the casts
// hide any mismatch from the compiler, so flags and signature must change together.
PyMethodDef analyse_def = {
    "analyse",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(analyse)),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    analyse_doc,
};

}  // namespace varnelle::py
