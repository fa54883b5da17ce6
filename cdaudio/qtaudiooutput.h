#pragma once

#include "audiobackend.h"
#include "audiooutput.h"

#include <QLibrary>

#include <memory>

namespace cdaudio {

// Plays through the system's audio server (PulseAudio or PipeWire) with Qt
// Multimedia. The work is done by the audio module (see audiobackend.h),
// loaded at the first open(); without the module, or without a server,
// open() fails and the device refuses to play.
class QtAudioOutput final : public AudioOutput
{
    Q_OBJECT
public:
    explicit QtAudioOutput(QObject *parent = nullptr);
    ~QtAudioOutput() override;

    bool open() override;
    bool isOpen() const override;
    bool start(PcmSource *source) override;
    void suspend() override;
    void resume() override;
    void stop() override;
    qint64 playedFrames() const override;

    // Where the audio module is looked for, best first.
    static QStringList moduleCandidates();

private:
    bool loadBackend();

    QLibrary m_module;
    std::unique_ptr<AudioBackend> m_backend;
};

}  // namespace cdaudio
