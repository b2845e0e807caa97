/*
 * Lets several holders share one heap object that deletes itself once the last of them lets go.
 * RefCountedObject supplies the counter for a T that declares AddRef and Release, and
 * scoped_refptr calls the two as handles are made, copied and destroyed. The count starts at 0, so
 * a new object has no owner until a first scoped_refptr takes it.
 */
#pragma once

// Intrusive reference counting for objects shared between the engine and its owner (decoder
// factories).

#include <atomic>
#include <utility>

namespace rtc {

enum class RefCountReleaseStatus { kDroppedLastRef, kOtherRefsRemained };

class RefCountInterface {
public:
    virtual void AddRef() const = 0;
    virtual RefCountReleaseStatus Release() const = 0;

protected:
    virtual ~RefCountInterface() = default;
};

// Adds an atomic reference count to T; deletes itself when the count reaches 0.
template <class T>
class RefCountedObject : public T {
public:
    template <class... Args>
    explicit RefCountedObject(Args&&... args) : T(std::forward<Args>(args)...) {}

    void AddRef() const override { ref_count_.fetch_add(1, std::memory_order_relaxed); }

    RefCountReleaseStatus Release() const override {
        // fetch_sub returns the count before the subtraction, so 1 means this call dropped the
        // last reference. The acquire-release order makes writes by earlier holders visible before
        // the delete.
        if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
            return RefCountReleaseStatus::kDroppedLastRef;
        }
        return RefCountReleaseStatus::kOtherRefsRemained;
    }

    bool HasOneRef() const { return ref_count_.load(std::memory_order_acquire) == 1; }

protected:
    ~RefCountedObject() override = default;

private:
    mutable std::atomic<int> ref_count_{0};
};

template <class T>
class scoped_refptr {
public:
    scoped_refptr() = default;
    scoped_refptr(T* p) : ptr_(p) {  // NOLINT: implicit like a raw pointer
        if (ptr_) {
            ptr_->AddRef();
        }
    }
    scoped_refptr(const scoped_refptr& r) : scoped_refptr(r.ptr_) {}
    template <typename U>
    scoped_refptr(const scoped_refptr<U>& r) : scoped_refptr(r.get()) {}
    // Moving takes over the reference of r, so the count stays unchanged.
    scoped_refptr(scoped_refptr&& r) noexcept : ptr_(std::exchange(r.ptr_, nullptr)) {}
    ~scoped_refptr() {
        if (ptr_) {
            ptr_->Release();
        }
    }

    // Passing r by value serves both copy and move; the old pointee is released when r is
    // destroyed.
    scoped_refptr& operator=(scoped_refptr r) noexcept {
        std::swap(ptr_, r.ptr_);
        return *this;
    }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    T& operator*() const { return *ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    T* ptr_ = nullptr;
};

}  // namespace rtc
