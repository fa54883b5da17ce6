#pragma once

// The sound server side of QtAudioOutput, in a module of its own
// (libtramelo-audio.so) that is loaded at the first play: Qt Multimedia and
// the audio server's client library stay out of the program's start-up and
// memory until there is something to hear. Only plain C++ crosses the
// boundary: no QObject, no signals.

#include "audiooutput.h"

#include <functional>

namespace cdaudio {

class AudioBackend
{
public:
    // Called from the backend's own thread.
    struct Events
    {
        std::function<void()> finished;
        std::function<void()> failed;
    };

    virtual ~AudioBackend() = default;
    virtual bool open() = 0;
    virtual bool isOpen() const = 0;
    virtual bool start(PcmSource *source) = 0;
    virtual void suspend() = 0;
    virtual void resume() = 0;
    virtual void stop() = 0;
    virtual qint64 playedFrames() const = 0;
};

// The module's one entry point.
using CreateAudioBackend = AudioBackend *(*)(AudioBackend::Events events);
inline constexpr char AudioBackendEntry[] = "tramelo_create_audio_backend";

}  // namespace cdaudio
