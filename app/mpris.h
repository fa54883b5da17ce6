// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The player on the session bus as an MPRIS 2 media player
// (org.mpris.MediaPlayer2.tramelo), for the desktop's media controls and
// the media keys it grabs. Every method goes through DesktopControls, so it
// acts exactly as the player's buttons do and is ignored when the matching
// button is not usable (as MPRIS asks when CanPlay and the like are false).
// Properties are announced with PropertiesChanged when they change; the
// position is not, it is read on demand, and a jump is told with Seeked.

#include <QObject>

class DesktopControls;

class MprisService : public QObject
{
    Q_OBJECT
public:
    explicit MprisService(DesktopControls *controls, QObject *parent = nullptr);
    ~MprisService() override;

    // Takes the bus name and publishes the object; false without a session
    // bus, where the player works on without desktop controls.
    bool publish();

    DesktopControls *controls() const { return m_controls; }

private:
    void announce(const QString &interface, const QVariantMap &changed);

    DesktopControls *m_controls;
    QString m_serviceName;
};
