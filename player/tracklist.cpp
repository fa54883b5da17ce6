// SPDX-License-Identifier: GPL-3.0-or-later
#include "tracklist.h"

#include <QAbstractItemView>
#include <QLineEdit>
#include <QStyledItemDelegate>

namespace {

// The drop-down's lines keep the height the window was drawn with.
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
    // What setEditable(true) does to the list itself; the drop-down, made
    // later, is made for an editable list.
    auto *edit = new QLineEdit(this);
    edit->setPalette(palette());
    setLineEdit(edit);
}

void TrackList::showPopup()
{
    if (!m_linesSized) {
        setItemDelegate(new TrackLineDelegate(this));
        m_linesSized = true;
    }
    QComboBox::showPopup();
}
