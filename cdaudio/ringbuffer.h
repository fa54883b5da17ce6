// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace cdaudio {

// A fixed-size byte FIFO over one block of memory: the drive thread appends
// sectors at the tail, the output's thread takes samples from the head, and
// neither ever moves what the other has not used yet. It has no lock of its
// own; its owner guards it. The one thread that writes may copy without the
// owner's lock, so that a thread which shares that lock never waits on the
// copy: reserve() and commit() under the lock, the copy between them
// without it; a larger block for grow() is made without it too.
class RingBuffer
{
public:
    explicit RingBuffer(std::size_t capacity);

    std::size_t capacity() const { return m_capacity; }
    std::size_t size() const { return m_size; }
    std::size_t room() const { return m_capacity - m_size; }
    bool isEmpty() const { return m_size == 0; }

    // Appends as much of `bytes` as there is room for; returns how much.
    std::size_t write(const char *src, std::size_t bytes);

    // Free space at the tail, as one or two runs, that nothing reads or
    // writes until commit(): the writer fills it without the owner's lock.
    struct Reservation
    {
        char *first = nullptr;
        std::size_t firstBytes = 0;
        char *second = nullptr;
        std::size_t secondBytes = 0;
        std::uint64_t clears = 0;  // clear() calls when it was made
        std::size_t bytes() const { return firstBytes + secondBytes; }
        // Fills the runs with `silence` zero bytes, then bytes of src
        // (from its start) up to `bytes()` in all.
        void fill(const char *src, std::size_t silence = 0) const;
    };
    // Up to `bytes` of the room there is.
    Reservation reserve(std::size_t bytes);
    // Appends what was filled, unless clear() came in between: false then,
    // and nothing is appended.
    bool commit(const Reservation &reservation);

    // Takes up to `maxBytes` of the oldest bytes; returns how many.
    std::size_t read(char *dst, std::size_t maxBytes);
    void clear();
    // Makes room for more without losing or moving what is buffered: the
    // read-ahead grows for a drive that reads slowly. Never shrinks. The
    // block comes from block(), made without the owner's lock: its pages
    // are resident from the start, so that only the copy is made under it.
    void grow(std::unique_ptr<char[]> block, std::size_t capacity);
    static std::unique_ptr<char[]> block(std::size_t capacity);

private:
    // Calls copy(ringOffset, offset, run) for the one or two runs that make
    // up `bytes` bytes from `start` on, the second one from the ring's start.
    template<typename Copy>
    void forEachRun(std::size_t start, std::size_t bytes, Copy copy);

    // Left uninitialised: its pages become resident only once something is
    // written to them, not for an idle player.
    std::unique_ptr<char[]> m_data;
    std::size_t m_capacity;
    std::size_t m_head = 0;
    std::size_t m_size = 0;
    std::uint64_t m_clears = 0;
};

}  // namespace cdaudio
