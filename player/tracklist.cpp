// SPDX-License-Identifier: GPL-3.0-or-later
#include "tracklist.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QLineEdit>
#include <QStyledItemDelegate>

namespace {

class TrackLineDelegate final : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(15);
        return size;
    }
};

}  // namespace

void TrackList::makeEditable()
{
    auto *edit = new QLineEdit(this);
    edit->setPalette(palette());
    setLineEdit(edit);
}

void TrackList::showPopup()
{
    if (!m_dropDownSet) {
        // The lines keep the height the window was drawn with, and a long
        // disc scrolls, as in any editable list's drop-down.
        setItemDelegate(new TrackLineDelegate(this));
        view()->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        m_dropDownSet = true;
    }
    QComboBox::showPopup();
}

void TrackList::changeEvent(QEvent *event)
{
    const bool dropDownBuilt = findChild<QAbstractItemView *>() != nullptr;
    // QComboBox passes a new face on to its drop-down, building it to do so.
    // Before there is one, or an edit field to lay out again, the drop-down
    // takes the list's face when it is built.
    if (event->type() == QEvent::FontChange && !dropDownBuilt && !lineEdit()) {
        QWidget::changeEvent(event);
        return;
    }
    // QComboBox passes new colours on to its edit field only along with its
    // drop-down's; the drop-down takes them when it is built.
    if (event->type() == QEvent::PaletteChange && !dropDownBuilt && lineEdit())
        lineEdit()->setPalette(palette());
    QComboBox::changeEvent(event);
}
