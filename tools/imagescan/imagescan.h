// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The image scanner: reads an untrusted disc image (cue sheet, cdrdao toc,
// Nero nrg) and says what it holds as an image::Layout. It runs in the
// short-lived tramelo-imagescan process, under resource limits, never in
// the player's own process: libcdio's image parsers have crashed and hung
// on crafted files, and this code is a parser of hostile input as well.
//
// One file per format: cue.cpp (our own parser: FILE on every track, a
// track running across files, UTF-8 or Windows-1252 text, keywords in any
// case), datafiles.cpp (which file a FILE line means, and what it holds:
// a bin, wav.cpp or flac.cpp), toc.cpp (our own parser, after cdrdao's
// manual) and nrg.cpp. An nrg goes through libcdio for its table of
// contents (cdioimage.cpp); our reading of the same file says where the
// samples lie, and both must agree.
// Nothing here opens a data file before checking that it is a regular file.

#include "cdaudio/imagelayout.h"

namespace cdaudio::image {

ScanResult scanImage(const std::string &path);

// The parts, for the fuzz targets.
ScanResult scanCue(const std::string &path, std::string_view text);
ScanResult scanToc(const std::string &path, std::string_view text);
ScanResult scanNrg(const std::string &path);

}  // namespace cdaudio::image
