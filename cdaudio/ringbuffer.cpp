// SPDX-License-Identifier: GPL-3.0-or-later
#include "ringbuffer.h"

#include <algorithm>
#include <cstring>

namespace cdaudio {

// Keeps a byte queue in a circular block, described by a head index and a fill count from which
// the tail is derived. Bytes enter through write(), or through reserve(), fill() and commit() in
// that order, and count as buffered only once m_size rises. read() leaves the tail in place, so a
// pending reservation survives it.
RingBuffer::RingBuffer(std::size_t capacity)
    : m_data(std::make_unique_for_overwrite<char[]>(capacity)), m_capacity(capacity)
{
}

template<typename Copy>
void RingBuffer::forEachRun(std::size_t start, std::size_t bytes, Copy copy)
{
    // With capacity 10, start 8 and 5 bytes, the runs are 2 bytes at 8, then 3 at 0.
    const std::size_t first = std::min(bytes, m_capacity - start);
    copy(start, std::size_t(0), first);
    if (first < bytes)
        copy(std::size_t(0), first, bytes - first);
}

std::size_t RingBuffer::write(const char *src, std::size_t bytes)
{
    // A ring of capacity 0 has no room and returns before the modulo.
    bytes = std::min(bytes, room());
    if (bytes == 0)
        return 0;
    forEachRun((m_head + m_size) % m_capacity, bytes,
               [&](std::size_t at, std::size_t offset, std::size_t run) {
                   std::memcpy(m_data.get() + at, src + offset, run);
               });
    m_size += bytes;
    return bytes;
}

std::size_t RingBuffer::read(char *dst, std::size_t maxBytes)
{
    const std::size_t bytes = std::min(maxBytes, m_size);
    if (bytes == 0)
        return 0;
    forEachRun(m_head, bytes, [&](std::size_t at, std::size_t offset, std::size_t run) {
        std::memcpy(dst + offset, m_data.get() + at, run);
    });
    m_head = (m_head + bytes) % m_capacity;
    m_size -= bytes;
    return bytes;
}

RingBuffer::Reservation RingBuffer::reserve(std::size_t bytes)
{
    Reservation reservation;
    reservation.clears = m_clears;
    bytes = std::min(bytes, room());
    if (bytes == 0)
        return reservation;
    forEachRun((m_head + m_size) % m_capacity, bytes,
               [&](std::size_t at, std::size_t offset, std::size_t run) {
                   (offset == 0 ? reservation.first : reservation.second) = m_data.get() + at;
                   (offset == 0 ? reservation.firstBytes : reservation.secondBytes) = run;
               });
    return reservation;
}

void RingBuffer::Reservation::fill(const char *src, std::size_t silence) const
{
    // The reservation as one run of bytes: `silence` zeros, then src.
    const auto put = [&](char *to, std::size_t at, std::size_t bytes) {
        // With 6 bytes of silence and runs of 4 and 5, the first run is all zeros; the second gets
        // 2 zeros, then 3 bytes from the start of src.
        const std::size_t zeros = at < silence ? std::min(bytes, silence - at) : 0;
        std::memset(to, 0, zeros);
        if (bytes > zeros)
            std::memcpy(to + zeros, src + (at + zeros - silence), bytes - zeros);
    };
    if (firstBytes)
        put(first, 0, firstBytes);
    if (secondBytes)
        put(second, firstBytes, secondBytes);
}

bool RingBuffer::commit(const Reservation &reservation)
{
    // clear() moves the tail to index 0, away from the bytes just filled.
    if (reservation.clears != m_clears)
        return false;
    // Only the writer adds, and it reserved no more than the room there was.
    m_size += reservation.bytes();
    return true;
}

std::unique_ptr<char[]> RingBuffer::block(std::size_t capacity)
{
    // Zeroed, so that its pages are faulted in here rather than under the
    // owner's lock during the copy.
    return std::make_unique<char[]>(capacity);
}

// Growing frees the old block, which reservations point into, so none may be pending across this
// call.
void RingBuffer::grow(std::unique_ptr<char[]> data, std::size_t capacity)
{
    if (capacity <= m_capacity || !data)
        return;
    // read() brings m_size down to 0, so the count is kept for restoring once the bytes lie
    // unwrapped in the new block.
    const std::size_t size = m_size;
    read(data.get(), size);
    m_data = std::move(data);
    m_capacity = capacity;
    m_head = 0;
    m_size = size;
}

void RingBuffer::clear()
{
    m_head = 0;
    m_size = 0;
    ++m_clears;
}

}  // namespace cdaudio
