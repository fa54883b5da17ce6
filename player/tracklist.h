// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QComboBox>

class QTimer;

// The window's list of tracks: an editable list whose drop-down (a list view
// with its scroll bars and selection model, in a window of its own) is built
// only when it is first wanted. QComboBox builds it as soon as it is given a
// face or made editable, and an idle player never shows it.
//
// Its edit field's cursor blinks while the user works the list and for
// BlinkTimeoutMs after the last key, click or wheel turn on it, then stays
// lit, as GTK's cursors do: a window left playing with the focus in the list
// would otherwise wake and repaint twice a second for the blink alone.
class TrackList final : public QComboBox
{
    Q_OBJECT
public:
    explicit TrackList(QWidget *parent = nullptr);
    ~TrackList() override;

    static constexpr int BlinkTimeoutMs = 10000;

    // What QComboBox::setEditable(true) does to the list itself; the
    // drop-down, built later, is then built for an editable list.
    void makeEditable();

    void showPopup() override;

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void blinkAgain();
    void holdCursor();

    QTimer *m_blinkTimeout = nullptr;
    bool m_dropDownSet = false;
};
