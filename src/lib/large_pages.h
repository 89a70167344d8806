// Large buffers that are filled once (a payload's rows and its JSON text, the script that carries
// it): the kernel is asked to back them with huge pages. A buffer's first touch then costs one page
// fault per 2 MiB instead of one per 4 KiB; for a buffer of a hundred megabytes the faults alone can
// cost more than writing it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// A hint for the whole 2 MiB pages inside [start, start + size); nothing changes when it is not taken.
void advise_huge_pages(void* start, std::size_t size);

template <class T>
void reserve_large(std::vector<T>& buffer, std::size_t count) {
    buffer.reserve(count);
    advise_huge_pages(buffer.data() + buffer.size(), (buffer.capacity() - buffer.size()) * sizeof(T));
}

inline void reserve_large(std::string& buffer, std::size_t count) {
    buffer.reserve(count);
    advise_huge_pages(buffer.data() + buffer.size(), buffer.capacity() - buffer.size());
}
