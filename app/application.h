// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The application object: the program's title, Qt's French translations,
// and the one guard at event dispatch. An exception that leaves a handler or
// a timer tick is caught in notify() and shown in the error box (its message
// and a ".", the title as caption, a stop icon, OK, the other windows taking
// no input); then the program goes on. While a box is open, further errors
// wait their turn, each distinct text once, so a failing timer cannot pile
// boxes on the screen. The box belongs to the error owner (the player
// window) once one is given: it stays above it and adds no taskbar entry.

#include <QApplication>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <memory>

class QTranslator;

class Application : public QApplication
{
    Q_OBJECT
public:
    Application(int &argc, char **argv);
    ~Application() override;

    void setTitle(const QString &title) { m_title = title; }
    QString title() const { return m_title; }

    // Standard buttons and dialogs in French.
    void loadTranslations();

    bool notify(QObject *receiver, QEvent *event) override;

    void showError(const QString &message);
    void setErrorOwner(QWidget *owner) { m_errorOwner = owner; }

private:
    QString m_title;
    std::unique_ptr<QTranslator> m_qtTranslator;
    bool m_errorShown = false;
    QString m_shownError;
    QStringList m_pendingErrors;
    QPointer<QWidget> m_errorOwner;
};
