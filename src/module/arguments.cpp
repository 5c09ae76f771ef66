/*
 * Turns the raw arguments of a Python call into checked engine parameters, in three steps that
 * report failure as -1 with a Python exception set. Binding places borrowed object pointers into
 * one slot per parameter, conversion starts from the defaults and overwrites them from the filled
 * slots, and validation checks the resulting numbers and the channel count. The steps must run in
 * that order, since each relies on the one before. A conversion error also gets a note naming its
 * parameter.
 */
#include "module/arguments.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "module/format.hpp"
#include "module/pyref.hpp"

namespace varnelle::py {

// The index of a name is also its slot number, so the order must match the `Parameter` constants.
const char* const parameter_names[kParameterCount] = {
    "img", "blur_n", "window_radius", "min_prominence", "min_distance", "percentage",
};

namespace {

// Inclusive limit: 1024 passes and 1025 is refused. Zero passes too.
constexpr std::uint64_t kMaxBlurN = 1024;
constexpr std::uint64_t kBinLimit = 256;  // window_radius and min_distance lie below it

// Never released. If creating it fails it stays null, and the next call tries again.
PyObject* str_add_note = nullptr;  // interned "add_note", created once with the lock held

// Converts an unsigned 64-bit parameter through the index protocol; -1 with the interpreter's error.
int to_u64(PyObject* value, std::uint64_t& out) {
    // Declared outside the `if` because `value` may point to the object it owns until the
    // conversion below is done.
    Ref index;
    // Integers, including bool, skip the index call. A float such as 3.0 has no `__index__` and
    // ends in TypeError.
    if (!PyLong_Check(value)) {
        index = Ref(PyNumber_Index(value));
        if (!index) {
            return -1;
        }
        value = index.get();
    }
    const unsigned long long converted = PyLong_AsUnsignedLongLong(value);
    // The largest value doubles as the error signal, so only a pending exception tells them apart:
    // 2**64-1 is accepted, while 2**64 and -1 raise OverflowError.
    if (converted == std::numeric_limits<unsigned long long>::max() && PyErr_Occurred()) {
        return -1;
    }
    out = converted;
    return 0;
}

// Converts a double parameter through the float protocol; -1 with the interpreter's error.
int to_double(PyObject* value, double& out) {
    const double converted = PyFloat_AsDouble(value);
    // -1.0 may be a real input. It then passes here and is refused later by `validate_arguments`.
    if (converted == -1.0 && PyErr_Occurred()) {
        return -1;
    }
    out = converted;
    return 0;
}

// Refuses NaN, infinities and negatives. There is no upper limit, so 150.0 passes.
bool is_valid_ratio(double value) { return std::isfinite(value) && value >= 0.0; }

}  // namespace

// Attaches "while processing '<name>'" to the pending exception where notes exist.
void add_argument_note(const char* name) {
    // Holds the original exception while the Python calls below run, so that clearing their errors
    // does not lose it.
    PendingError error;
    if (error.value() != nullptr) {
        if (str_add_note == nullptr) {
            str_add_note = PyUnicode_InternFromString("add_note");
        }
        Ref note(PyUnicode_FromFormat("while processing '%s'", name));
        Ref add_note = str_add_note != nullptr && note
                           ? Ref(PyObject_GetAttr(error.value(), str_add_note))
                           : Ref();
        if (add_note) {
            Ref done(PyObject_CallFunctionObjArgs(add_note.get(), note.get(), nullptr));
        }
        PyErr_Clear();  // no notes before 3.11: the exception goes on without one
    }
    error.restore();
}

// Binds positional and keyword arguments to the six slots; -1 with TypeError set.
int bind_arguments(const char* function_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  PyObject* (&slots)[kParameterCount]) {
    // This check also keeps the copy loop below inside the slots.
    if (nargs > kParameterCount) {
        PyErr_Format(PyExc_TypeError, "%s takes from %d to %d positional arguments but %zd %s given",
                     function_name, 1, static_cast<int>(kParameterCount), nargs,
                     "were");
        return -1;
    }
    // Slots hold borrowed references and null means "not given". They are not cleared here, so the
    // caller must pass them all null.
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        slots[i] = args[i];
    }
    // Keyword values follow the positional ones in `args`. For a call (img, blur_n=5), `nargs` is
    // 1 and `kwnames` is ("blur_n",), so k = 0 takes args[1], the 5, into the BLUR_N slot.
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
            for (Py_ssize_t p = 0; p < kParameterCount; ++p) {
                const char* candidate = parameter_names[p];
                // Comparing lengths first keeps a name with an embedded null character, such as
                // "img\0x" of length 5, from matching "img".
                if (static_cast<std::size_t>(length) == std::strlen(candidate) &&
                    std::memcmp(utf8, candidate, static_cast<std::size_t>(length)) == 0) {
                    match = p;
                    break;
                }
            }
        }
        if (match < 0) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                         function_name, name);
            return -1;
        }
        // The slot was filled by position, as in a call (a, img=b).
        if (slots[match] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                         function_name, parameter_names[match]);
            return -1;
        }
        slots[match] = args[nargs + k];
    }
    if (slots[IMG] == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s missing %d required %s %s: %s", function_name, 1,
                     "positional", "argument", "'img'");
        return -1;
    }
    return 0;
}

// Converts the five numbers in parameter order; empty slots keep their defaults.
int convert_numbers(PyObject* const (&slots)[kParameterCount],
                             LevelFixParams& params) {
    // Defaults go in first, so an empty slot needs no further work. The values are matched to
    // fields by position and depend on the field order of `LevelFixParams`.
    params = LevelFixParams{3, 3, 0.5, 10, 0.22};
    // Each row sets exactly one of the two pointers, and that choice selects the converter.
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
        // Only a missing argument keeps its default. An explicit None is not null, so it is
        // converted and fails with TypeError.
        if (value == nullptr) {
            continue;
        }
        const int status = conversion.integer != nullptr ? to_u64(value, *conversion.integer)
                                                         : to_double(value, *conversion.real);
        if (status < 0) {
            // The interpreter's own message does not say which parameter was at fault. Parameters
            // converted before the failure stay changed in `params`.
            add_argument_note(parameter_names[conversion.slot]);
            return -1;
        }
    }
    return 0;
}

// Checks the converted values in their fixed order; -1 with ValueError set.
int validate_arguments(Py_ssize_t channels, const LevelFixParams& params) {
    if (channels != 3) {
        PyErr_Format(PyExc_ValueError, "expected an (H, W, 3) array, got %zd channels",
                     channels);
        return -1;
    }
    if (params.blur_n > kMaxBlurN) {
        PyErr_Format(PyExc_ValueError, "blur_n must be <= %llu, got %llu",
                     static_cast<unsigned long long>(kMaxBlurN),
                     static_cast<unsigned long long>(params.blur_n));
        return -1;
    }
    // With both values out of range, `window_radius` is the one reported. `min_distance` is
    // checked before `min_prominence` here, although it is converted after it.
    const struct {
        const char* name;
        std::uint64_t value;
    } ranges[] = {{"window_radius", params.window_radius}, {"min_distance", params.min_distance}};
    for (const auto& range : ranges) {
        if (range.value < 1 || range.value >= kBinLimit) {
            PyErr_Format(PyExc_ValueError, "%s must be in 1..%llu, got %llu", range.name,
                         static_cast<unsigned long long>(kBinLimit),
                         static_cast<unsigned long long>(range.value));
            return -1;
        }
    }
    if (!is_valid_ratio(params.min_prominence)) {
        // `PyErr_Format` has no floating-point format, so the number is turned into text first.
        // The temporary string lives until the call ends.
        PyErr_Format(PyExc_ValueError, "min_prominence must be a finite percentage >= 0, got %s",
                     format_double(params.min_prominence).c_str());
        return -1;
    }
    if (!is_valid_ratio(params.percentage)) {
        PyErr_Format(PyExc_ValueError, "percentage must be a finite ratio >= 0, got %s",
                     format_double(params.percentage).c_str());
        return -1;
    }
    return 0;
}

}  // namespace varnelle::py
