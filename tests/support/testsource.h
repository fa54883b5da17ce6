// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The device tests' disc source: the real one it wraps, with a test's hook
// before each read of sectors (a stall, an unreadable sector), or no disc at
// all, as an empty drive that takes its time to say so. Called on the
// device's drive thread, as any source.

#include "cdaudio/discsource.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace fixtures {

class TestSource final : public cdaudio::DiscSource
{
public:
    // Called before the read of `count` sectors from `lsn`; false fails it.
    using ReadHook = std::function<bool(int lsn, int count)>;

    TestSource(std::unique_ptr<cdaudio::DiscSource> inner, ReadHook beforeRead)
        : m_inner(std::move(inner)), m_beforeRead(std::move(beforeRead))
    {
    }
    // An empty drive, whose table of contents comes after `tocDelay`, its
    // tray closed on nothing or open.
    explicit TestSource(std::chrono::milliseconds tocDelay,
                        cdaudio::DriveStatus status = cdaudio::DriveStatus::NoDisc)
        : m_tocDelay(tocDelay), m_status(status)
    {
    }

    QString driverName() const override
    {
        return m_inner ? m_inner->driverName() : QStringLiteral("test");
    }
    bool canEject() const override { return m_inner ? m_inner->canEject() : true; }
    bool mediaChanged() override { return m_inner && m_inner->mediaChanged(); }
    cdaudio::DriveStatus status() override { return m_inner ? m_inner->status() : m_status; }
    std::optional<cdaudio::Toc> readToc() override
    {
        if (m_inner)
            return m_inner->readToc();
        std::this_thread::sleep_for(m_tocDelay);
        return std::nullopt;
    }
    bool readAudio(int lsn, int count, char *dst) override
    {
        if (!m_inner || (m_beforeRead && !m_beforeRead(lsn, count)))
            return false;
        return m_inner->readAudio(lsn, count, dst);
    }
    // The real source's reads around an error, as the device has them
    // without this wrapper: a drive read plainly may read those differently
    // from its corrected reads.
    bool readAround(int lsn, int count, char *dst) override
    {
        if (!m_inner || (m_beforeRead && !m_beforeRead(lsn, count)))
            return false;
        return m_inner->readAround(lsn, count, dst);
    }
    bool readable(int lsn) override
    {
        if (!m_inner || (m_beforeRead && !m_beforeRead(lsn, 1)))
            return false;
        return m_inner->readable(lsn);
    }
    QString readingMode() const override { return m_inner ? m_inner->readingMode() : QString(); }
    bool eject() override { return m_inner ? m_inner->eject() : true; }

private:
    std::unique_ptr<cdaudio::DiscSource> m_inner;
    ReadHook m_beforeRead;
    std::chrono::milliseconds m_tocDelay{0};
    cdaudio::DriveStatus m_status = cdaudio::DriveStatus::DiscOk;
};

}  // namespace fixtures
