// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The program's message boxes. A long quoted name in a box's text, a path
// most of the time, wraps only after its separators: "« /first/", each
// "segment/", then the last name with its "»" each stay on one line, where
// Qt alone would also break after the "/" that opens the path, at a hyphen
// or a space inside a name, and before the closing "»". The box shows the
// text as rich text with word joiners (U+2060) where Qt's rules would break
// inside a piece; what the box says stays the plain text: the label's
// accessible name (what a screen reader reads), a selection copied from it,
// and plainText().

#include <QMessageBox>

class MessageBox : public QMessageBox
{
    Q_OBJECT
public:
    MessageBox(Icon icon, const QString &title, const QString &text, StandardButtons buttons,
               QWidget *parent = nullptr);

    QString plainText() const { return m_plainText; }

    // The rich text that shows plainText with those line breaks.
    static QString wrappingText(const QString &plainText);

private:
    QString m_plainText;
};
