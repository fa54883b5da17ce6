// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Where the sectors come from. A DiscSource is used from the device's drive
// thread only, so an implementation may block (a physical drive can take
// seconds to spin up or to give up on a scratched sector).

#include "cdformat.h"
#include "discinfo.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace cdaudio {

struct TrackInfo
{
    TrackInfo() = default;
    TrackInfo(int number, bool audio, int start) : number(number), audio(audio), start(start) {}

    int number = 0;
    bool audio = true;
    int start = 0;  // LSN of INDEX 01
    TrackControl control;
    DiscText text;
    QString isrc;
    bool operator==(const TrackInfo &other) const = default;
};

struct Toc
{
    Toc() = default;
    Toc(std::vector<TrackInfo> tracks, int leadout) : tracks(std::move(tracks)), leadout(leadout) {}

    std::vector<TrackInfo> tracks;
    int leadout = 0;  // LSN just past the last track
    DiscText album;
    QString catalogue;  // the MCN (UPC/EAN), 13 digits

    int firstTrack() const { return tracks.empty() ? 0 : tracks.front().number; }
    int lastTrack() const { return tracks.empty() ? 0 : tracks.back().number; }
    // Index into tracks of the track with that number, or -1.
    int indexOf(int number) const;
    // Index of the track holding the sector, or -1 before the first track.
    int indexAt(int lsn) const;
    int trackEnd(int index) const;
    bool operator==(const Toc &other) const = default;
};

namespace cdtext {
struct Decoded;
}

// The texts of decoded CD-TEXT put on the table's album and tracks; its
// UPC and ISRC packs fill a catalogue number or ISRC not known otherwise.
void applyCdText(Toc &toc, const cdtext::Decoded &decoded);
// A catalogue number as a disc carries it: 13 digits, not all zeros.
bool isCatalogueNumber(const QString &text);
// An ISRC: a country and owner code, then year and number (12 characters).
bool isIsrc(const QString &text);

// What a drive says of its tray and medium, as the kernel's drive status.
enum class DriveStatus { DiscOk, NoDisc, TrayOpen, NotReady };

class DiscSource
{
public:
    virtual ~DiscSource() = default;

    virtual QString driverName() const = 0;
    virtual bool canEject() const = 0;
    // True once after the drive reports a new medium. Images never change,
    // and say so without touching the file system.
    virtual bool mediaChanged() = 0;
    // The tray and medium now. Images always hold their disc.
    virtual DriveStatus status() { return DriveStatus::DiscOk; }
    // The disc's table of contents, or nothing when there is no readable
    // disc; with it, whatever the disc says of itself (see discinfo.h),
    // read at the same time, once per disc.
    virtual std::optional<Toc> readToc() = 0;
    // Reads `count` raw audio sectors (2352 bytes each) into dst; false when
    // any of them could not be read.
    virtual bool readAudio(int lsn, int count, char *dst) = 0;
    // The reads that narrow down a read error: exactly the sectors asked
    // for, never through a correction that reads beyond them (and would
    // fail with the bad sectors there), yet each checked against the sector
    // before it where that was just read.
    virtual bool readAround(int lsn, int count, char *dst) { return readAudio(lsn, count, dst); }
    // Whether the sector reads at all, its samples not wanted: one command,
    // the cheapest a drive takes, to find where a bad stretch ends.
    virtual bool readable(int lsn)
    {
        char sector[BytesPerSector];
        return readAround(lsn, 1, sector);
    }
    virtual bool eject() = 0;

    // Asked, from the reading thread, between the commands of a read: true
    // once the read is no longer wanted (a stop, a seek, the device
    // closing), and the read then gives up at once. A source that never
    // waits long on one read has no need of it.
    using Interruption = std::function<bool()>;
    virtual void setInterruption(Interruption interrupted) { (void)interrupted; }

    // How a drive's sectors are read, in a few words, once the first read
    // has been made; nothing for an image. Any thread may ask.
    virtual QString readingMode() const { return {}; }

    // The files an image's samples are read from, one for each FILE line
    // of its sheet; nothing for a drive.
    virtual std::vector<QByteArray> dataFiles() const { return {}; }
    // The lines of an image's sheet passed over as unreadable; nothing for
    // a drive.
    virtual std::vector<int> skippedLines() const { return {}; }
};

// A source is named by the bytes of its path, as the command line gave them.
// A function object, so that a test's opener can carry the faults it injects.
using SourceOpener = std::function<std::unique_ptr<DiscSource>(const QByteArray &source)>;

// libcdio-backed source: the default drive for an empty name, a drive's
// device path, or a cue/bin, cdrdao toc or nrg image. Throws EMCIDeviceError
// with a French message when the source cannot be opened.
std::unique_ptr<DiscSource> openCdioSource(const QByteArray &source);

}  // namespace cdaudio
