// SPDX-License-Identifier: GPL-3.0-or-later
#include "imagescan.h"
#include "scanparts.h"

namespace cdaudio::image {

// The name's ending decides first and its scanner's answer stands. Other names are judged by
// content, and text with TRACK but without FILE or INDEX is tried as a toc.
ScanResult scanImage(const std::string &path)
{
    const std::optional<std::string> head = readSmallFile(path, MaxSheetBytes);
    const bool cueName = endsWithNoCase(path, ".cue");
    const bool tocName = endsWithNoCase(path, ".toc");
    if (cueName)
        return head ? scanCue(path, *head) : failure(Failure::Malformed, {}, 1);
    if (tocName)
        return head ? scanToc(path, *head) : failure(Failure::Unreadable);
    if (endsWithNoCase(path, ".nrg"))
        return scanNrg(path);
    // Named otherwise: a toc or a cue sheet by its words, an nrg by its tail.
    if (head && head->find('\0') == std::string::npos) {
        // Only the first 4096 bytes are searched, in upper case. The cue test goes first because
        // its text also holds TRACK and would pass for a toc.
        const std::string text = upper(head->substr(0, 4096));
        if (text.find("TRACK") != std::string::npos && text.find("FILE") != std::string::npos
            && text.find("INDEX") != std::string::npos)
            return scanCue(path, *head);
        if (text.find("TRACK") != std::string::npos)
            return scanToc(path, *head);
    }
    // The nrg scanner's own failure is dropped here, since nothing showed that the file was meant
    // as one.
    const ScanResult nrg = scanNrg(path);
    if (nrg.failure == Failure::None)
        return nrg;
    return failure(Failure::NotAnImage);
}

}  // namespace cdaudio::image
