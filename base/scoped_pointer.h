// Points a thread's pointer at something for a scope, and back at what it pointed to before when
// the scope ends, so scopes nest.
#pragma once

template <class T>
class ScopedPointer {
 public:
  ScopedPointer(T*& slot, T* value) : slot_(slot), outer_(slot) { slot_ = value; }
  ~ScopedPointer() { slot_ = outer_; }
  ScopedPointer(const ScopedPointer&) = delete;
  ScopedPointer& operator=(const ScopedPointer&) = delete;

 private:
  T*& slot_;
  T* outer_;
};
