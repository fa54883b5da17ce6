#include "main.h"

#include "outofresources.h"
#include "plaine.h"
#include "statustext.h"
#include "ui_main.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QStyledItemDelegate>
#include <QTimer>

TTramelo *Tramelo = nullptr;

namespace {

// The track count read by the last refresh, and the refresh's loop counter.
int refreshTrackCount = 0;
int refreshTrack = 0;

bool isEnterKey(const QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const int key = static_cast<const QKeyEvent *>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

}  // namespace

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

TTramelo::TTramelo(QWidget *parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                              | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                              | Qt::WindowCloseButtonHint),
      ui(std::make_unique<Ui::TTramelo>())
{
    ui->setupUi(this);
    // uic sizes a top-level window but leaves its place to the window system.
    move(218, 171);
    ui->StatusBar1->addWidget(ui->StatusPanel, 1);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, &TTramelo::Timer1Timer);

    // The track list is picked from, never typed into: no completion, and
    // Enter in its edit field neither adds a line nor counts as a pick.
    ui->listcd->setCompleter(nullptr);
    ui->listcd->setItemDelegate(new TrackLineDelegate(ui->listcd));
    ui->listcd->installEventFilter(this);
    ui->listcd->lineEdit()->installEventFilter(this);
    // The edit field uic makes has no name of its own for screen readers.
    ui->listcd->lineEdit()->setAccessibleName(ui->listcd->accessibleName());

    // Handlers run from an event of their own, so that an exception they
    // raise unwinds through QObject::event to the application's guard only,
    // never through the widget code that reported the click.
    const auto queued = Qt::QueuedConnection;
    connect(ui->SpeedButton5, &QToolButton::clicked, this, &TTramelo::SpeedButton5Click, queued);
    connect(ui->SpeedButton6, &QToolButton::clicked, this, &TTramelo::SpeedButton6Click, queued);
    connect(ui->SpeedButton1, &QToolButton::clicked, this, &TTramelo::SpeedButton1Click, queued);
    connect(ui->SpeedButton4, &QToolButton::clicked, this, &TTramelo::SpeedButton4Click, queued);
    connect(ui->SpeedButton2, &QToolButton::clicked, this, &TTramelo::SpeedButton2Click, queued);
    connect(ui->SpeedButton3, &QToolButton::clicked, this, &TTramelo::SpeedButton3Click, queued);
    // activated: a line chosen in the drop-down, or changed with the arrow
    // keys, Page Up/Down, Home/End or the wheel; never a programmatic change.
    connect(ui->listcd, &QComboBox::activated, this, &TTramelo::SpeedButton3Click, queued);

    ui->MediaPlayer1->definitionLoaded();
    FormCreate();
}

TTramelo::~TTramelo() = default;

void TTramelo::FormCreate()
{
    ui->Label1->setText(QStringLiteral("Veuillez insérer un CD et cliquer sur l'icône CHARGER"));
}

void TTramelo::SpeedButton5Click()
{
    if (!ui->MediaPlayer1->isEnabled()) {
        ui->MediaPlayer1->seek(0);
        ui->MediaPlayer1->setEnabled(true);
        Timer1->start();
    }
    ui->SpeedButton5->hide();
    ui->SpeedButton6->show();
}

void TTramelo::SpeedButton6Click()
{
    if (ui->MediaPlayer1->isEnabled()) {
        ui->MediaPlayer1->setAutoEnable(true);
        ui->MediaPlayer1->seek(0);
        ui->MediaPlayer1->setEnabled(false);
        Timer1->stop();
    }
    ui->Label1->setText(QStringLiteral("Veuillez insérer un CD et appuyer sur l'icône CHARGER"));
    ui->Label2->clear();
    ui->Label3->clear();
    Timer1->stop();
    ui->SpeedButton6->hide();
    ui->SpeedButton5->show();
}

void TTramelo::SpeedButton1Click()
{
    close();
}

void TTramelo::SpeedButton4Click()
{
    if (Form1)
        showForm(Form1);
}

void TTramelo::SpeedButton2Click()
{
    refreshTrackCount = statustext::sensibleTrackCount(ui->MediaPlayer1->trackCount());
    ui->listcd->clear();
    for (refreshTrack = 1; refreshTrack <= refreshTrackCount; ++refreshTrack) {
        const quint32 length = ui->MediaPlayer1->trackLength(quint32(refreshTrack));
        const int before = ui->listcd->count();
        ui->listcd->addItem(statustext::trackListLine(refreshTrack, length));
        if (ui->listcd->count() != before + 1)
            throw EOutOfResources(QStringLiteral("Ne peut insérer une ligne"));
        // The first line a list gets is not a pick: the selection stays
        // empty until the user makes one.
        if (before == 0)
            ui->listcd->setCurrentIndex(-1);
    }
}

void TTramelo::SpeedButton3Click()
{
    const int index = ui->listcd->currentIndex();
    ui->MediaPlayer1->seek(quint32(index & 0xff) + 1);
}

void TTramelo::Timer1Timer()
{
    if (!ui->MediaPlayer1->isEnabled())
        return;
    const quint32 length = ui->MediaPlayer1->length();
    const quint32 position = ui->MediaPlayer1->position();
    const quint32 trackLength = ui->MediaPlayer1->trackLength(position & 0xff);
    ui->Label1->setText(statustext::infoLine(length, ui->MediaPlayer1->trackCount()));
    ui->Label2->setText(statustext::trackLine(position));
    ui->Label3->setText(statustext::timeLine(position, trackLength));
}

bool TTramelo::eventFilter(QObject *watched, QEvent *event)
{
    if ((watched == ui->listcd || watched == ui->listcd->lineEdit()) && isEnterKey(event))
        return true;
    return QMainWindow::eventFilter(watched, event);
}
