// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The tests' discs and devices on them: the generated disc images (made by
// the build's `discs` target), a device opened on one that sounds into a
// capture output, and a device factory that makes such devices for a player
// window.

#include "cdaudio/captureoutput.h"
#include "cdaudio/cddevice.h"
#include "cdaudio/digitalcddevice.h"
#include "cdaudio/discsource.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <functional>
#include <memory>

class QTemporaryDir;

namespace fixtures {

// Where the generated discs are.
QString discDir();
// The cue sheet of generated disc `name`.
QString disc(const char *name);
// `count` sectors of a cue sheet's bin from sector `first`; empty when they
// cannot be read.
QByteArray binSectors(const QString &cue, int first, int count);
// A copy of generated disc `name` in `dir`, free to be damaged; its cue
// sheet, or empty on failure.
QString copyOfDisc(const QTemporaryDir &dir, const char *name);

// A device on `image` (empty: the default drive) sounding into a capture
// output, opened. `sound` false is a machine without a sound server.
struct DeviceRig
{
    explicit DeviceRig(const QString &image, cdaudio::SourceOpener opener = cdaudio::openCdioSource,
                       bool sound = true);

    cdaudio::CaptureOutput *capture = nullptr;
    std::unique_ptr<cdaudio::DigitalCdDevice> device;
};

// Makes real devices on the player's source, each sounding into a capture
// output; last() is the newest one's. It must outlive the devices' player.
class CaptureDevices
{
public:
    explicit CaptureDevices(cdaudio::SourceOpener opener = cdaudio::openCdioSource)
        : m_opener(std::move(opener))
    {
    }

    // Called on each new output, before its device exists.
    std::function<void(cdaudio::CaptureOutput &)> prepare;

    cdaudio::DeviceFactory factory();
    // A player's set-up on the image `path`.
    cdaudio::DeviceSetup on(const QString &path) { return {QFile::encodeName(path), factory()}; }
    cdaudio::CaptureOutput *last() const { return m_last; }

private:
    cdaudio::SourceOpener m_opener;
    cdaudio::CaptureOutput *m_last = nullptr;
};

}  // namespace fixtures
