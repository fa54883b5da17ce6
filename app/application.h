// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The application object: the program's title, Qt's French translations,
// and the one guard at event dispatch. An exception that leaves a handler or
// a timer tick is caught in notify() and shown in the error box (its message
// and a ".", the title as caption, a stop icon, OK, the other windows taking
// no input); then the program goes on. While a box is open, further errors
// wait their turn, each distinct text once, so a failing timer cannot pile
// boxes on the screen.

#include <QApplication>
#include <QStringList>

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

private:
    QString m_title;
    std::unique_ptr<QTranslator> m_qtTranslator;
    bool m_errorShown = false;
    QString m_shownError;
    QStringList m_pendingErrors;
};
