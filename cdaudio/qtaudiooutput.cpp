#include "qtaudiooutput.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace cdaudio {

QtAudioOutput::QtAudioOutput(QObject *parent) : AudioOutput(parent) {}

QtAudioOutput::~QtAudioOutput()
{
    // The backend's code lives in the module: it goes first. The module
    // itself stays mapped, as Qt's own plugins do, since the backend's
    // thread-local and static state may outlive it.
    m_backend.reset();
}

QStringList QtAudioOutput::moduleCandidates()
{
    const QString exeDir = QCoreApplication::instance()
                               ? QCoreApplication::applicationDirPath()
                               : QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget().section(
                                     QLatin1Char('/'), 0, -2);
    // Installed: a fixed place relative to the program. In the build tree,
    // the programs sit in several folders: the module's own folder is used
    // only by programs that live inside that same build tree.
    QStringList candidates{QDir(exeDir).filePath(QStringLiteral(TRAMELO_AUDIO_MODULE_RELPATH))};
    const QString buildDir = QStringLiteral(TRAMELO_BUILD_DIR);
    if (QDir::cleanPath(exeDir).startsWith(buildDir + QLatin1Char('/')))
        candidates << QStringLiteral(TRAMELO_AUDIO_MODULE_BUILD_PATH);
    return candidates;
}

bool QtAudioOutput::loadBackend()
{
    if (m_backend)
        return true;
    for (const QString &candidate : moduleCandidates()) {
        if (!QFileInfo::exists(candidate))
            continue;
        m_module.setFileName(candidate);
        if (m_module.load())
            break;
    }
    if (!m_module.isLoaded())
        return false;
    const auto create = reinterpret_cast<CreateAudioBackend>(m_module.resolve(AudioBackendEntry));
    if (!create)
        return false;
    // Signals are emitted from the backend's thread; the device receives
    // them queued, on its own.
    m_backend.reset(create({[this] { emit finished(); }, [this] { emit failed(); }}));
    return m_backend != nullptr;
}

bool QtAudioOutput::open()
{
    return loadBackend() && m_backend->open();
}

bool QtAudioOutput::isOpen() const
{
    return m_backend && m_backend->isOpen();
}

bool QtAudioOutput::start(PcmSource *source)
{
    return m_backend && m_backend->start(source);
}

void QtAudioOutput::suspend()
{
    if (m_backend)
        m_backend->suspend();
}

void QtAudioOutput::resume()
{
    if (m_backend)
        m_backend->resume();
}

void QtAudioOutput::stop()
{
    if (m_backend)
        m_backend->stop();
}

qint64 QtAudioOutput::playedFrames() const
{
    return m_backend ? m_backend->playedFrames() : 0;
}

}  // namespace cdaudio
