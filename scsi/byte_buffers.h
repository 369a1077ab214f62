// The byte vectors that carry a command through kelvad.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

// Data buffers go straight to unbuffered file I/O, which may require buffer
// addresses aligned to the volume's sector size; 4096 satisfies every sector
// size up to 4096, so data-in and data-out storage is always 4096-aligned.
template <class T>
struct page_aligned_allocator {
    using value_type = T;
    static constexpr std::size_t alignment = 4096;

    page_aligned_allocator() noexcept = default;
    template <class U>
    page_aligned_allocator(const page_aligned_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{alignment})); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete (p, std::align_val_t{alignment}); }

    template <class U>
    bool operator==(const page_aligned_allocator<U>&) const noexcept {
        return true;
    }
};

// CDB and sense bytes: short, never handed to the file system.
using byte_vector = std::vector<std::uint8_t>;

// Data-in and data-out bytes: read into and written from directly.
using data_buffer = std::vector<std::uint8_t, page_aligned_allocator<std::uint8_t>>;
