// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QComboBox>

// The window's list of tracks: an editable list whose drop-down is built only
// when it is first wanted. QComboBox::setEditable builds it at once (a list
// view with its scroll bars and selection model, in a window of its own),
// which an idle player never shows.
class TrackList final : public QComboBox
{
    Q_OBJECT
public:
    using QComboBox::QComboBox;

    // The edit field, made in the list's current face.
    void makeEditable();

    void showPopup() override;

private:
    bool m_linesSized = false;
};
