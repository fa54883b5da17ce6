// SPDX-License-Identifier: GPL-3.0-or-later
#include "tracklist.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QStyleHints>
#include <QStyledItemDelegate>
#include <QTimer>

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

// A QLineEdit blinks at the application's cursor flash time and follows it
// as it changes; it has no setting of its own. The program's one text cursor
// is the track list's (the information window's text is read-only), so the
// list holds the cursor still by setting the application's flash time to
// none, keeping the desktop's here until it lets the cursor blink again.
int desktopFlashTime = -1;

bool isInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::InputMethod:
    case QEvent::FocusIn:
        return true;
    default:
        return false;
    }
}

}  // namespace

TrackList::TrackList(QWidget *parent) : QComboBox(parent), m_blinkTimeout(new QTimer(this))
{
    m_blinkTimeout->setObjectName(QStringLiteral("blinkTimeout"));
    m_blinkTimeout->setSingleShot(true);
    m_blinkTimeout->setInterval(BlinkTimeoutMs);
    connect(m_blinkTimeout, &QTimer::timeout, this, &TrackList::holdCursor);
}

TrackList::~TrackList()
{
    blinkAgain();
}

void TrackList::makeEditable()
{
    auto *edit = new QLineEdit(this);
    edit->setPalette(palette());
    // Seen before the handlers: a key lets the cursor blink again before
    // the field restarts its blink. The list takes the keys and the focus
    // and hands them to the field; the field takes its own clicks.
    edit->installEventFilter(this);
    installEventFilter(this);
    setLineEdit(edit);
}

bool TrackList::eventFilter(QObject *watched, QEvent *event)
{
    if (lineEdit() && (watched == this || watched == lineEdit())) {
        if (isInput(event->type())) {
            blinkAgain();
            if (lineEdit()->hasFocus() || event->type() == QEvent::FocusIn)
                m_blinkTimeout->start();
        } else if (event->type() == QEvent::FocusOut) {
            // Without the focus the field does not blink; the next window
            // to have a text cursor finds the desktop's flash time.
            m_blinkTimeout->stop();
            blinkAgain();
        }
    }
    return QComboBox::eventFilter(watched, event);
}

void TrackList::holdCursor()
{
    if (desktopFlashTime >= 0)
        return;
    QStyleHints *hints = QGuiApplication::styleHints();
    desktopFlashTime = hints->cursorFlashTime();
    // Shown, not hidden: the field draws its cursor when the blink stops.
    hints->setCursorFlashTime(0);
}

void TrackList::blinkAgain()
{
    if (desktopFlashTime < 0)
        return;
    QGuiApplication::styleHints()->setCursorFlashTime(desktopFlashTime);
    desktopFlashTime = -1;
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
