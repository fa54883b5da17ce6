// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <exception>

namespace cdaudio {

// Base of the program's own exceptions: a French message for the user and the
// class name the fatal-error box reports.
class Exception : public std::exception
{
public:
    explicit Exception(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8())
    {
    }

    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }
    virtual const char *className() const noexcept = 0;

private:
    QString m_message;
    QByteArray m_utf8;
};

// Raised by the CD audio device and the media player component.
class EMCIDeviceError : public Exception
{
public:
    using Exception::Exception;
    const char *className() const noexcept override { return "EMCIDeviceError"; }

    // What every reading of a closed device raises, the component's as the
    // device's.
    static EMCIDeviceError notOpen()
    {
        return EMCIDeviceError(QStringLiteral("Aucun périphérique MCI ouvert"));
    }
};

}  // namespace cdaudio
