#pragma once
// Box<T>: an owned, value-semantic pointer (never empty unless moved from) for recursive record fields
// (an expression holding expressions). Copies copy the pointee; == compares pointees.

#include <memory>
#include <utility>

namespace morvane::schema_base {

template <class T>
class Box {
public:
    Box() : p_(std::make_unique<T>()) {}
    Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
    Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
    Box(Box&& o) noexcept = default;  // leaves `o` empty: only assign to it or drop it
    Box& operator=(const Box& o) {
        if (this != &o) *p_ = *o.p_;
        return *this;
    }
    Box& operator=(Box&& o) noexcept = default;

    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }

    friend bool operator==(const Box& a, const Box& b) { return *a.p_ == *b.p_; }

private:
    std::unique_ptr<T> p_;
};

}  // namespace morvane::schema_base
