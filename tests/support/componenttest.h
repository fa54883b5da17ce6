// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// For tests of widgets below the windows: controls found by name, and a test
// main whose application stands in for the program's guard at event
// dispatch, keeping the message of every cdaudio exception an event raised.

#include "cdaudio/exception.h"

#include <QApplication>
#include <QStringList>
#include <QTest>

class GuardedApplication : public QApplication
{
public:
    using QApplication::QApplication;

    bool notify(QObject *receiver, QEvent *event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const cdaudio::Exception &e) {
            raised.append(e.message());
        }
        return false;
    }

    static GuardedApplication *instance() { return static_cast<GuardedApplication *>(qApp); }

    QStringList raised;
};

#define TRAMELO_COMPONENT_TEST_MAIN(TestClass) \
    int main(int argc, char **argv) \
    { \
        GuardedApplication app(argc, argv); \
        TestClass test; \
        return QTest::qExec(&test, argc, argv); \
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
