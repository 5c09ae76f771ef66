// NumPy's C API for the binding's translation units. The interface table is shared
// between them under one symbol (NumPy's PY_ARRAY_UNIQUE_SYMBOL); numpy_api.cpp
// defines it and fills it on the first call that needs it, instead of import_array.
#pragma once

#include <Python.h>

// Built against NumPy 2 headers, runnable on NumPy 1.15 and later.
#define NPY_NO_DEPRECATED_API NPY_1_15_API_VERSION
#define NPY_TARGET_VERSION NPY_1_15_API_VERSION
#define VARNELLE_OLDEST_NUMPY "1.15"
#define PY_ARRAY_UNIQUE_SYMBOL varnelle_ARRAY_API
#if !defined(VARNELLE_DEFINE_NUMPY_API)
#define NO_IMPORT_ARRAY
#endif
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
