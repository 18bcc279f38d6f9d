// Host references to JavaScript values.
//
// `WeakReference<T>` holds a reference with count 0 (it does not keep the
// value alive); `Reference<T>` raises the count to 1 when it makes one.
// Copies of a `Reference` share one host reference, each copy holding one
// count: the holder that brings the count to 0 deletes it.
//
// Release rule: the host is called only on the environment's initialized
// thread. A reference released anywhere else (an engine thread, or after the
// environment's teardown) is left as it is: the host reclaims it with the
// environment.
//
// Thread rule: made, copied and used on the environment's thread; may be
// destroyed on any thread (then it makes no host call).
#pragma once

#include <node_api.h>
#include <pthread.h>

#include <cstdint>
#include <utility>

#include "native/node_api/environment.hpp"

namespace corvane::node_api {

template <class T>
class WeakReference {
 public:
  WeakReference() = default;
  // A reference with count 0 to `value`; empty off the thread or on failure.
  explicit WeakReference(const T& value) : env_(value.env()) {
    if (value && env_.IsOnThread() && napi_create_reference(env_, value, 0, &ref_) != napi_ok) ref_ = nullptr;
  }
  virtual ~WeakReference() { Delete(); }

  WeakReference(const WeakReference&) = delete;
  WeakReference& operator=(const WeakReference&) = delete;

  explicit operator bool() const noexcept { return ref_ != nullptr; }

  // The referenced value; empty when it was collected, off the thread, or
  // when there is no reference.
  T get() const {
    napi_value value = nullptr;
    if (ref_ == nullptr || !env_.IsOnThread() || napi_get_reference_value(env_, ref_, &value) != napi_ok) {
      return T();
    }
    return T(value);
  }

 protected:
  // Adopts `ref` as it is, with its count.
  WeakReference(Environment env, napi_ref ref) : env_(std::move(env)), ref_(ref) {}

  void Delete() noexcept {
    if (ref_ != nullptr && env_.IsOnThread()) napi_delete_reference(env_, ref_);
    ref_ = nullptr;
  }

  Environment env_{nullptr};
  napi_ref ref_ = nullptr;
  pthread_t threadId_ = pthread_self();
};

template <class T>
class Reference : public WeakReference<T> {
  using Base = WeakReference<T>;

 public:
  Reference() = default;
  // A strong reference (count 1) to `value`.
  explicit Reference(const T& value) : Base(value) {
    if (this->ref_ != nullptr && napi_reference_ref(this->env_, this->ref_, nullptr) != napi_ok) this->Delete();
  }
  // Adopts `ref` without changing its count.
  Reference(Environment env, napi_ref ref) : Base(std::move(env), ref) {}

  Reference(const Reference& other) : Base(other.env_, nullptr) { ShareFrom(other); }
  Reference(Reference&& other) noexcept : Base(std::move(other.env_), std::exchange(other.ref_, nullptr)) {}
  Reference& operator=(const Reference& other) {
    if (this != &other) {
      Release();
      this->env_ = other.env_;
      ShareFrom(other);
    }
    return *this;
  }
  Reference& operator=(Reference&& other) noexcept {
    if (this != &other) {
      Release();
      this->env_ = std::move(other.env_);
      this->ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
  }
  ~Reference() override { Release(); }

 private:
  // One more count on `other`'s host reference, shared with it; nothing off
  // the thread.
  void ShareFrom(const Reference& other) {
    if (other.ref_ != nullptr && this->env_.IsOnThread() &&
        napi_reference_ref(this->env_, other.ref_, nullptr) == napi_ok) {
      this->ref_ = other.ref_;
    }
  }

  // Gives up this holder's count; deletes the host reference when it was
  // the last (a count that cannot be lowered, as on a reference that never
  // had one, counts as the last).
  void Release() noexcept {
    if (this->ref_ == nullptr || !this->env_.IsOnThread()) {
      this->ref_ = nullptr;
      return;
    }
    std::uint32_t refcount = 0;
    if (napi_reference_unref(this->env_, this->ref_, &refcount) != napi_ok) refcount = 0;
    if (refcount > 0) {
      this->ref_ = nullptr;
      return;
    }
    this->Delete();
  }
};

}  // namespace corvane::node_api
