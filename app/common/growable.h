// A growable array whose growth answers false when memory runs out, where a
// standard container would throw: for the server's paths on which running
// out of memory must close one connection or end a load, and never end the
// process.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

template <typename T>
class Growable {
    static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_destructible_v<T>,
                  "growing moves the items and must not fail half-way");
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "the storage is plain new");

public:
    Growable() = default;
    ~Growable() {
        clear();
        ::operator delete(items_);
    }
    Growable(const Growable&) = delete;
    Growable& operator=(const Growable&) = delete;

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    T* data() { return items_; }
    const T* data() const { return items_; }
    T& operator[](std::size_t at) { return items_[at]; }
    const T& operator[](std::size_t at) const { return items_[at]; }
    T& back() { return items_[size_ - 1]; }
    T* begin() { return items_; }
    T* end() { return items_ + size_; }
    const T* begin() const { return items_; }
    const T* end() const { return items_ + size_; }

    // Room for count items in all, so that adding up to that many cannot
    // fail: false, nothing changed, when memory ran out. Growing one at a
    // time doubles, as pushing does.
    bool reserve(std::size_t count) {
        return count <= capacity_ || moveTo(std::max(count, 2 * capacity_));
    }

    // Appends one item made from item: false, nothing changed (item not
    // taken), when memory ran out.
    template <typename U>
    bool push(U&& item) {
        if (size_ == capacity_ && !moveTo(capacity_ == 0 ? kFirstCapacity : capacity_ * 2)) {
            return false;
        }
        new (items_ + size_) T(std::forward<U>(item));
        ++size_;
        return true;
    }

    void pop() { items_[--size_].~T(); }

    void swap(Growable& other) noexcept {
        std::swap(items_, other.items_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    // Ends every item and keeps the memory.
    void clear() {
        while (size_ > 0) {
            pop();
        }
    }

    // Ends every item and gives the memory back.
    void release() {
        clear();
        ::operator delete(items_);
        items_ = nullptr;
        capacity_ = 0;
    }

    // For plain bytes and numbers: appends count items at once (false,
    // nothing changed, when memory ran out) and drops the first count.
    bool append(const T* from, std::size_t count) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::size_t wanted = capacity_ == 0 ? kFirstCapacity : capacity_;
        while (wanted - size_ < count) {
            if (wanted > static_cast<std::size_t>(-1) / 2) {
                return false;
            }
            wanted *= 2;
        }
        if (!reserve(wanted)) {
            return false;
        }
        std::memcpy(items_ + size_, from, count * sizeof(T));
        size_ += count;
        return true;
    }
    void dropFront(std::size_t count) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::memmove(items_, items_ + count, (size_ - count) * sizeof(T));
        size_ -= count;
    }

private:
    static constexpr std::size_t kFirstCapacity = 16;

    bool moveTo(std::size_t capacity) {
        if (capacity > static_cast<std::size_t>(-1) / sizeof(T)) {
            return false;
        }
        T* moved = static_cast<T*>(::operator new(capacity * sizeof(T), std::nothrow));
        if (moved == nullptr) {
            return false;
        }
        for (std::size_t i = 0; i < size_; ++i) {
            new (moved + i) T(std::move(items_[i]));
            items_[i].~T();
        }
        ::operator delete(items_);
        items_ = moved;
        capacity_ = capacity;
        return true;
    }

    T* items_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};
