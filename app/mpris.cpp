// SPDX-License-Identifier: GPL-3.0-or-later
#include "mpris.h"

#include "desktopcontrols.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QStringList>
#include <QVariantMap>

#include <unistd.h>

namespace {

// Puts the player on the session bus by hanging two adaptors on one QObject, one for each MPRIS
// interface. Calls and property reads come in through the adaptors and end in DesktopControls;
// changes go the other way, from its changed signal through a comparison of two states to a
// PropertiesChanged message. The service name ties the two ends together: publish() stores it on
// success, and until then announce() sends nothing and the destructor has nothing to withdraw.
constexpr char ObjectPath[] = "/org/mpris/MediaPlayer2";
constexpr char ServiceName[] = "org.mpris.MediaPlayer2.tramelo";
constexpr char PlayerInterface[] = "org.mpris.MediaPlayer2.Player";

// These are the fixed words of the MPRIS protocol, so they must not be translated. Stopped leaves
// the switch for the last return, which also covers a value outside the enumeration.
QString statusName(DesktopControls::Status status)
{
    switch (status) {
    case DesktopControls::Status::Playing:
        return QStringLiteral("Playing");
    case DesktopControls::Status::Paused:
        return QStringLiteral("Paused");
    case DesktopControls::Status::Stopped:
        break;
    }
    return QStringLiteral("Stopped");
}

// Serves both the Metadata property and its change signal, so a client sees the same map either
// way. A key whose value is unknown is left out, not sent empty.
QVariantMap metadata(const DesktopControls::State &state)
{
    // Track 0 means no current track; the reserved NoTrack path then stands alone in the map.
    if (state.track == 0) {
        return {{QStringLiteral("mpris:trackid"),
                 QVariant::fromValue(QDBusObjectPath(
                     QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack")))}};
    }
    // What the disc names (its CD-TEXT, else its MusicBrainz release), where
    // it names it; "Piste N" for a track it does not.
    QVariantMap out = {
        {QStringLiteral("mpris:trackid"),
         QVariant::fromValue(
             QDBusObjectPath(QStringLiteral("/org/tramelo/Track/%1").arg(state.track)))},
        {QStringLiteral("mpris:length"), QVariant::fromValue(qlonglong(state.trackLength))},
        {QStringLiteral("xesam:trackNumber"), state.track},
        {QStringLiteral("xesam:title"),
         state.text.title.isEmpty() ? QStringLiteral("Piste %1").arg(state.track)
                                    : state.text.title},
    };
    // xesam's people are lists; a disc names one text for each.
    const auto people = [&out](const char *key, const QString &text) {
        if (!text.isEmpty())
            out.insert(QLatin1String(key), QStringList{text});
    };
    // A disc often names its performer only once, for the album.
    people("xesam:artist",
           state.text.performer.isEmpty() ? state.album.performer : state.text.performer);
    // No fallback here: with album performer A and track performer B, the artist is B and the
    // album artist A; if only the track names B, this key is absent.
    people("xesam:albumArtist", state.album.performer);
    people("xesam:composer", state.text.composer);
    people("xesam:lyricist", state.text.songwriter);
    if (!state.album.title.isEmpty())
        out.insert(QStringLiteral("xesam:album"), state.album.title);
    if (state.discNumber > 0)
        out.insert(QStringLiteral("xesam:discNumber"), state.discNumber);
    if (!state.artUrl.isEmpty())
        out.insert(QStringLiteral("mpris:artUrl"), state.artUrl);
    if (!state.isrc.isEmpty())
        out.insert(QStringLiteral("tramelo:isrc"), state.isrc);
    return out;
}

// Qt exports the properties and slots under their C++ names, so renaming one changes the bus
// interface. The getters are not slots and cannot be called from the bus.
class RootAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ yes)
    Q_PROPERTY(bool CanRaise READ yes)
    Q_PROPERTY(bool HasTrackList READ no)
    Q_PROPERTY(bool Fullscreen READ no)
    Q_PROPERTY(bool CanSetFullscreen READ no)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QString DesktopEntry READ desktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ none)
    Q_PROPERTY(QStringList SupportedMimeTypes READ none)
public:
    explicit RootAdaptor(MprisService *service) : QDBusAbstractAdaptor(service), m_service(service)
    {
    }

    bool yes() const { return true; }
    bool no() const { return false; }
    QString identity() const { return QStringLiteral("Tramelo"); }
    QString desktopEntry() const { return QStringLiteral("tramelo"); }
    QStringList none() const { return {}; }

public slots:
    void Raise() { m_service->controls()->raise(); }
    void Quit() { m_service->controls()->quit(); }

private:
    MprisService *m_service;
};

class PlayerAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(double Rate READ one)
    Q_PROPERTY(double MinimumRate READ one)
    Q_PROPERTY(double MaximumRate READ one)
    Q_PROPERTY(double Volume READ one)
    Q_PROPERTY(QVariantMap Metadata READ metadataNow)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(bool CanGoNext READ canGoNext)
    Q_PROPERTY(bool CanGoPrevious READ canGoPrevious)
    Q_PROPERTY(bool CanPlay READ canPlay)
    Q_PROPERTY(bool CanPause READ canPause)
    Q_PROPERTY(bool CanSeek READ no)
    Q_PROPERTY(bool CanControl READ canControl)
public:
    explicit PlayerAdaptor(MprisService *service)
        : QDBusAbstractAdaptor(service), m_service(service)
    {
        // A signal emitted by an adaptor is relayed to the bus by Qt, so emitting Seeked is all it
        // takes.
        connect(controls(), &DesktopControls::seeked, this,
                [this](qint64 position) { emit Seeked(qlonglong(position)); });
    }

    DesktopControls *controls() const { return m_service->controls(); }
    // Each property read takes a new state, so two reads in a row may describe different moments.
    DesktopControls::State state() const { return controls()->state(); }

    QString playbackStatus() const { return statusName(state().status); }
    // Shared by the three rates and the volume: speed and level are fixed as seen from the bus,
    // and without a WRITE accessor a client cannot set them.
    double one() const { return 1.0; }
    QVariantMap metadataNow() const { return metadata(state()); }
    qlonglong position() const
    {
        // Asked rarely and expected to be exact, so read afresh.
        controls()->refresh();
        // Must follow the refresh, or the position would be that of the last update. It is passed
        // on unconverted, as the track length is, and MPRIS counts both in microseconds.
        return state().position;
    }
    bool canGoNext() const { return state().canGoNext(); }
    bool canGoPrevious() const { return state().canGoPrevious(); }
    bool canPlay() const { return state().canPlay(); }
    bool canPause() const { return state().canPause(); }
    bool canControl() const { return state().canControl(); }
    bool no() const { return false; }

public slots:
    void Next() { controls()->next(); }
    void Previous() { controls()->previous(); }
    void Pause() { controls()->pause(); }
    void PlayPause() { controls()->playPause(); }
    void Stop() { controls()->stop(); }
    void Play() { controls()->play(); }
    // CanSeek is false and no address can be opened: these do nothing.
    void Seek(qlonglong) {}
    // The parameter types give the method its D-Bus signature, so they matter even though the
    // values are ignored.
    void SetPosition(const QDBusObjectPath &, qlonglong) {}
    void OpenUri(const QString &) {}

signals:
    void Seeked(qlonglong Position);

private:
    MprisService *m_service;
};

}  // namespace

MprisService::MprisService(DesktopControls *controls, QObject *parent)
    : QObject(parent), m_controls(controls)
{
    // Both adaptors are children of the service, which deletes them; they have to exist before
    // publish() registers the object.
    new RootAdaptor(this);
    new PlayerAdaptor(this);
    connect(controls, &DesktopControls::changed, this,
            [this](const DesktopControls::State &before, const DesktopControls::State &now) {
                QVariantMap changed;
                if (before.status != now.status)
                    changed.insert(QStringLiteral("PlaybackStatus"), statusName(now.status));
                // Metadata is a single property, so the whole map is sent again even if one field
                // differs.
                if (!before.sameTrackAs(now))
                    changed.insert(QStringLiteral("Metadata"), metadata(now));
                // Calls the same getter on both states and records the new value if the answers
                // differ. The name must match the Q_PROPERTY spelling, since clients look it up by
                // that string.
                const auto differs = [&](bool (DesktopControls::State::*can)() const,
                                         const char *name) {
                    if ((before.*can)() != (now.*can)())
                        changed.insert(QLatin1String(name), (now.*can)());
                };
                differs(&DesktopControls::State::canPlay, "CanPlay");
                differs(&DesktopControls::State::canPause, "CanPause");
                differs(&DesktopControls::State::canGoNext, "CanGoNext");
                differs(&DesktopControls::State::canGoPrevious, "CanGoPrevious");
                differs(&DesktopControls::State::canControl, "CanControl");
                if (!changed.isEmpty())
                    announce(QLatin1String(PlayerInterface), changed);
            });
}

MprisService::~MprisService()
{
    // The stored name is used because it may be the one with the process number.
    if (!m_serviceName.isEmpty()) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterObject(QLatin1String(ObjectPath));
        bus.unregisterService(m_serviceName);
    }
}

bool MprisService::publish()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    // The object comes before the name: a client that sees the name appear may query it at once
    // and must find the object there.
    if (!bus.registerObject(QLatin1String(ObjectPath), this))
        return false;
    // A second player beside the first takes a name of its own, as MPRIS
    // lets several instances do.
    QString name = QLatin1String(ServiceName);
    if (!bus.registerService(name)) {
        // Process 4242 would get org.mpris.MediaPlayer2.tramelo.instance4242. The word before the
        // number is needed, as no part of a bus name may begin with a digit.
        name += QStringLiteral(".instance%1").arg(::getpid());
        if (!bus.registerService(name)) {
            // Undoes the registration, so that a failed call leaves nothing published.
            bus.unregisterObject(QLatin1String(ObjectPath));
            return false;
        }
    }
    m_serviceName = name;
    return true;
}

void MprisService::announce(const QString &interface, const QVariantMap &changed)
{
    // Changes dropped here are not lost: a client reads the current properties once the name
    // exists.
    if (m_serviceName.isEmpty())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(
        QLatin1String(ObjectPath), QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("PropertiesChanged"));
    // The last list is for properties named without a value; it is empty because each change
    // carries its own.
    signal << interface << changed << QStringList();
    QDBusConnection::sessionBus().send(signal);
}

#include "mpris.moc"
