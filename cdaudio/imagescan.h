// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The image scanner: reads an untrusted disc image (cue sheet, cdrdao toc,
// Nero nrg) and says what it holds as an image::Layout. It runs in the
// short-lived tramelo-imagescan process, under resource limits, never in
// the player's own process: libcdio's image parsers have crashed and hung
// on crafted files, and this code is a parser of hostile input as well.
//
// Cue sheets are read by our own parser (FILE on every track, a UTF-8 BOM,
// keywords in any case). A toc or nrg goes through libcdio for its table of
// contents; our reading of the same file says where the samples lie, and
// both must agree. Nothing here opens a data file before checking that it
// is a regular file.

#include "imagelayout.h"

namespace cdaudio::image {

ScanResult scanImage(const std::string &path);

// The parts, for the fuzz targets.
ScanResult scanCue(const std::string &path, std::string_view text);
ScanResult scanToc(const std::string &path, std::string_view text);
ScanResult scanNrg(const std::string &path);

}  // namespace cdaudio::image
