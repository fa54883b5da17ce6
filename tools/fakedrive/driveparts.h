// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the parts of the simulated drive share: the sense data its commands
// fail with, the big-endian fields of commands and answers, and the trace of
// a packet. Each part answers one kind of request (see drive.h).

#include "drive.h"

#include <cstddef>
#include <string>

namespace fakedrive {

// The most one command may move: libata gives an ATAPI drive 256 sectors of
// 512 bytes per request, and the block layer refuses a larger SG_IO.
inline constexpr unsigned int kMaxTransfer = 256 * 512;

inline constexpr Sense kNoSense{};
inline constexpr Sense kInvalidOpcode{0x05, 0x20, 0x00};
inline constexpr Sense kInvalidField{0x05, 0x24, 0x00};
inline constexpr Sense kOutOfRange{0x05, 0x21, 0x00};
inline constexpr Sense kIllegalMode{0x05, 0x64, 0x00};
inline constexpr Sense kRemovalPrevented{0x05, 0x53, 0x02};
inline constexpr Sense kIncompatibleMedium{0x05, 0x30, 0x02};
inline constexpr Sense kSavingUnsupported{0x05, 0x39, 0x00};
inline constexpr Sense kMediumChanged{0x06, 0x28, 0x00};
inline constexpr Sense kSequenceError{0x05, 0x2c, 0x00};
inline constexpr Sense kInvalidParameter{0x05, 0x26, 0x00};

inline long be(const unsigned char *p, int bytes)
{
    long value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | p[i];
    return value;
}

inline void putBe(unsigned char *p, long value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        p[i] = static_cast<unsigned char>(value & 0xff);
}

inline long msfToLba(int minute, int second, int frame)
{
    return (minute * 60L + second) * 75 + frame - kMsfOffset;
}

// In sgio.cpp, beside the packets they serve:
// fixed-format sense data, as REQUEST SENSE and SG_IO give it;
void fillSense(unsigned char *out, std::size_t size, const Sense &sense);
// KEY/ASC/ASCQ, for the trace;
std::string senseText(const Sense &sense);
// a packet's line in the trace: its command's name and main fields.
std::string packetTrace(const unsigned char *cdb);

}  // namespace fakedrive
