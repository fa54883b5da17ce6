#pragma once

#include "discsource.h"

#include <QByteArray>
#include <QString>

namespace cdaudio {

// A disc image at `path` (bytes as given; `shown` is its name for messages):
// scanned by the tramelo-imagescan helper, checked, then read by this
// process from the data files the helper names. Throws EMCIDeviceError.
std::unique_ptr<DiscSource> openImageSource(const QByteArray &path, const QString &shown);

// Where the helper is: TRAMELO_IMAGESCAN if set (tests put stand-ins
// there), else beside the installed programs or in the build tree.
QByteArray imageScannerPath();

}  // namespace cdaudio
