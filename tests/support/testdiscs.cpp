// SPDX-License-Identifier: GPL-3.0-or-later
#include "testdiscs.h"

#include "cdaudio/packedtime.h"

#include <QFile>
#include <QTemporaryDir>

namespace fixtures {

QString discDir()
{
    // The path is fixed when the test is built, through a macro that must expand to a string
    // literal for QStringLiteral to take it.
    return QStringLiteral(TRAMELO_DISC_DIR);
}

QString disc(const char *name)
{
    return discDir() + QStringLiteral("/%1.cue").arg(QLatin1String(name));
}

namespace {

QString binOf(const QString &cue)
{
    // The last four characters are cut without a look at them, so the path must end in a suffix of
    // that length: "a/b.cue" gives "a/b.bin".
    return cue.left(cue.size() - 4) + QStringLiteral(".bin");
}

}  // namespace

QByteArray binSectors(const QString &cue, int first, int count)
{
    QFile bin(binOf(cue));
    if (!bin.open(QIODevice::ReadOnly) || !bin.seek(qint64(first) * cdaudio::BytesPerSector))
        return {};
    // A range that runs past the end of the bin gives only the bytes that are left, so the result
    // can be shorter than `count` sectors.
    return bin.read(qint64(count) * cdaudio::BytesPerSector);
}

QString copyOfDisc(const QTemporaryDir &dir, const char *name)
{
    const QString cue = dir.filePath(QStringLiteral("copie.cue"));
    const QString bin = dir.filePath(QStringLiteral("copie.bin"));
    const QString original = disc(name);
    const QByteArray originalBin = QByteArray(name) + ".bin";
    QFile from(original);
    QFile sheet(cue);
    // The sheet names its bin, so the name is rewritten, or the copy would still play the
    // original's sectors. QFile::copy() refuses an existing target: a second copy into the same
    // `dir` fails after its sheet has already been overwritten.
    const bool copied = from.open(QIODevice::ReadOnly) && sheet.open(QIODevice::WriteOnly)
        && sheet.write(from.readAll().replace(originalBin, "copie.bin")) > 0
        && QFile::copy(binOf(original), bin);
    return copied ? cue : QString();
}

DeviceRig::DeviceRig(const QString &image, cdaudio::SourceOpener opener, bool sound)
{
    auto output = std::make_unique<cdaudio::CaptureOutput>();
    output->setAvailable(sound);
    // Taken before the move below empties `output`; the pointer does not own the capture output.
    capture = output.get();
    device = std::make_unique<cdaudio::DigitalCdDevice>(QFile::encodeName(image), std::move(output),
                                                        std::move(opener));
    device->open();
}

cdaudio::DeviceFactory CaptureDevices::factory()
{
    // The lambda keeps `this` and runs once for each device, so `m_opener` is passed on without
    // being moved from and still serves the next one.
    return [this](const QByteArray &source) {
        auto output = std::make_unique<cdaudio::CaptureOutput>();
        if (prepare)
            prepare(*output);
        m_last = output.get();
        return std::unique_ptr<cdaudio::CdDevice>(
            std::make_unique<cdaudio::DigitalCdDevice>(source, std::move(output), m_opener));
    };
}

}  // namespace fixtures
