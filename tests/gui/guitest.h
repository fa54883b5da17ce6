// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Shared by the window tests: the fake device factory, a catcher for
// modal message boxes, and a test main that runs under the program's own
// application object and leaves without static destructors.

#include "application.h"
#include "fakecddevice.h"
#include "mediaplayer.h"
#include "startup.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

// Every component opened while it lives gets a FakeCdDevice, reachable as last().
class FakeFactory
{
public:
    FakeFactory()
    {
        TMediaPlayer::setDeviceFactory([this](const QByteArray &) {
            auto device = std::make_unique<FakeCdDevice>();
            if (prepare)
                prepare(*device);
            m_last = device.get();
            return std::unique_ptr<cdaudio::CdDevice>(std::move(device));
        });
    }
    ~FakeFactory() { TMediaPlayer::setDeviceFactory({}); }

    std::function<void(FakeCdDevice &)> prepare;
    FakeCdDevice *last() const { return m_last; }

private:
    FakeCdDevice *m_last = nullptr;
};

// Presses OK on every application-modal message box that shows while it
// lives, keeping what each one said.
class BoxCatcher : public QObject
{
public:
    struct Box
    {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        Qt::WindowModality modality;
    };

    BoxCatcher()
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
        m_timer.start();
    }

    QList<Box> boxes;

private:
    void poll()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box == m_closing)
            return;
        boxes.append({box->windowTitle(), box->text(), box->icon(), box->windowModality()});
        m_closing = box;
        box->button(QMessageBox::Ok)->click();
    }

    QTimer m_timer;
    QPointer<QMessageBox> m_closing;
};

#define TRAMELO_GUI_TEST_MAIN(TestClass)                                                           \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        Application app(argc, argv);                                                               \
        app.setTitle(QString::fromUtf8(startup::Title));                                           \
        app.loadTranslations();                                                                    \
        TestClass test;                                                                            \
        const int code = QTest::qExec(&test, argc, argv);                                          \
        startup::exitNow(code);                                                                    \
    }

// A control of a window by its object name; a missing one ends the test.
template<class T>
T *child(QObject *parent, const char *name)
{
    T *found = parent->findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

inline QStringList strings(std::initializer_list<const char *> items)
{
    QStringList list;
    for (const char *item : items)
        list << QString::fromUtf8(item);
    return list;
}
