// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "discsource.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace cdaudio {

// A disc image at `path` (bytes as given; `shown` is its name for messages):
// scanned by the tramelo-imagescan helper, checked, then read by this
// process from the data files the helper names. Throws EMCIDeviceError.
std::unique_ptr<DiscSource> openImageSource(const QByteArray &path, const QString &shown);

// Starts the helper on the image at `path` now, so that it runs while the
// program starts; the first openImageSource() of the same path reads what it
// wrote instead of starting another. Does nothing for anything but a
// readable regular file, or when the helper is missing: the open then
// reports it as before.
void prescanImage(const QByteArray &path);

// Told how long the open of an image has waited for the helper (seconds),
// about ten times a second once a second has passed, then once with 0 when
// the wait is over; from the thread that opens the image, which waits
// meanwhile. The helper is given the time its image's storage needs, up to
// a minute (TRAMELO_STORAGE_WAIT_LIMIT, in seconds, for the tests). The
// handler returns false when the user gives up the wait: the open then
// fails with a message of its own.
using ImageWaitHandler = std::function<bool(const QString &shown, int seconds)>;
void setImageWaitHandler(ImageWaitHandler handler);

// Where the helper is: TRAMELO_IMAGESCAN if set (tests put stand-ins
// there), else beside the installed programs, or in the build tree that
// holds the program.
QByteArray imageScannerPath();

// The refusal of the data file of a cue/bin pair, which holds no table of
// contents, named instead of a sheet on a command line; nullopt for any
// other name.
std::optional<QString> dataFileRefusal(const QByteArray &source);

}  // namespace cdaudio
