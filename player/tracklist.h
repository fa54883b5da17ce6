// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QComboBox>

// The window's list of tracks: an editable list whose drop-down (a list view
// with its scroll bars and selection model, in a window of its own) is built
// only when it is first wanted. QComboBox builds it as soon as it is given a
// face or made editable, and an idle player never shows it.
class TrackList final : public QComboBox
{
    Q_OBJECT
public:
    using QComboBox::QComboBox;

    // What QComboBox::setEditable(true) does to the list itself; the
    // drop-down, built later, is then built for an editable list.
    void makeEditable();

    void showPopup() override;

protected:
    void changeEvent(QEvent *event) override;

private:
    bool m_dropDownSet = false;
};
