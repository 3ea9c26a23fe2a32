// Owners of what COM hands out: an interface reference released on scope
// exit, and a task-memory block freed with CoTaskMemFree.
#pragma once

#include "kvwin/com.h"

namespace quessen {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  explicit ComPtr(T* p) : p_(p) {}
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The slot a COM call fills; the old reference is released first.
  T** put() {
    reset();
    return &p_;
  }
  T* detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(T* p = nullptr) {
    if (p_) p_->Release();
    p_ = p;
  }

 private:
  T* p_ = nullptr;
};

template <class T>
class TaskMem {
 public:
  TaskMem() = default;
  ~TaskMem() { CoTaskMemFree(p_); }
  TaskMem(const TaskMem&) = delete;
  TaskMem& operator=(const TaskMem&) = delete;
  T* get() const { return p_; }
  T** put() {
    CoTaskMemFree(p_);
    p_ = nullptr;
    return &p_;
  }
  T& operator[](std::size_t i) const { return p_[i]; }

 private:
  T* p_ = nullptr;
};

}  // namespace quessen
