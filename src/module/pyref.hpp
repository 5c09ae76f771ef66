// Small RAII helpers over the CPython limited API.
#pragma once

#include <Python.h>

#include <utility>

namespace varnelle::py {

// An owned (strong) reference; released when it goes out of scope.
class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (may be null).
    explicit Ref(PyObject* owned) noexcept : p_(owned) {}
    // Takes a new reference to a borrowed object.
    static Ref borrow(PyObject* borrowed) noexcept {
        Py_XINCREF(borrowed);
        return Ref(borrowed);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    // Hands the reference over to the caller.
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void swap(Ref& other) noexcept { std::swap(p_, other.p_); }

private:
    PyObject* p_ = nullptr;
};

// The pending exception, taken out of the interpreter and normalised.
class PendingError {
public:
    PendingError() noexcept {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (value != nullptr && traceback != nullptr) {
            PyException_SetTraceback(value, traceback);
        }
        type_ = Ref(type);
        value_ = Ref(value);
        traceback_ = Ref(traceback);
    }
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;

    PyObject* value() const noexcept { return value_.get(); }
    PyObject* type() const noexcept { return type_.get(); }
    // Puts the exception back as the interpreter's pending one.
    void restore() noexcept {
        PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    }

private:
    Ref type_;
    Ref value_;
    Ref traceback_;
};

}  // namespace varnelle::py
