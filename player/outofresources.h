// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "cdaudio/exception.h"

// Raised when a list control refuses another line.
class EOutOfResources : public cdaudio::Exception
{
public:
    using Exception::Exception;
    const char *className() const noexcept override { return "EOutOfResources"; }
};
