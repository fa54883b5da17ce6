// SPDX-License-Identifier: GPL-3.0-or-later
#include "main.h"

#include "info/plaine.h"
#include "lookup/disclookup.h"
#include "outofresources.h"
#include "resources/fonts.h"
#include "resources/glyphs.h"
#include "resources/syscolours.h"
#include "statustext/statustext.h"
#include "trameloversion.h"
#include "ui_main.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QTimer>

#include <utility>

TTramelo *Tramelo = nullptr;

namespace {

// The tracks read by the last refresh (line k is track first + k), and the
// track the refresh is at.
statustext::TrackRange refreshTracks;
int refreshTrack = 0;

bool isEnterKey(const QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const int key = static_cast<const QKeyEvent *>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

}  // namespace

TTramelo::TTramelo(cdaudio::DeviceSetup device, QWidget *parent)
    : QMainWindow(parent,
                  Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                      | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                      | Qt::WindowCloseButtonHint),
      ui(std::make_unique<Ui::TTramelo>())
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral(TRAMELO_TITLE));
    // uic sizes a top-level window but leaves its place to the window system:
    // the place is written here only (the form says 0, 0).
    move(218, 171);
    // The pictures come drawn in advance (glyphs.h), not through the
    // definition, whose icons would each be read by the SVG renderer.
    setWindowIcon(glyphs::icon(QStringLiteral(":/tramelo/icons/tramelo.svg")));
    ui->SpeedButton5->setIcon(glyphs::icon(QStringLiteral(":/tramelo/buttons/load.svg")));
    ui->SpeedButton6->setIcon(glyphs::icon(QStringLiteral(":/tramelo/buttons/release.svg")));
    ui->SpeedButton2->setIcon(glyphs::icon(QStringLiteral(":/tramelo/buttons/refresh.svg")));
    ui->SpeedButton4->setIcon(glyphs::icon(QStringLiteral(":/tramelo/buttons/about.svg")));
    ui->SpeedButton1->setIcon(glyphs::icon(QStringLiteral(":/tramelo/buttons/quit.svg")));
    // The notice is the bar's one simple panel, drawn across the whole bar:
    // a status bar item would lose 5 of the 16 pixels to the bar's spacing.

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, &TTramelo::Timer1Timer);

    // "Arial Black" is a family of one black face; a substitute has lighter
    // faces too, so the weight is asked for (the .ui format knows only bold).
    QFont listFont = fonts::resolved(ui->listcd->font());
    listFont.setWeight(QFont::Black);
    ui->listcd->setFont(listFont);
    // The list is made editable (its edit field created) only now, in its
    // final face, and while the application's face is the window's: the
    // field lays its text out as it is made, first in the application's
    // face, and each face it met on the way would load a font for nothing.
    {
        const fonts::ApplicationFontScope windowFace(font());
        ui->listcd->makeEditable();
    }
    // The track list is picked from, never typed into: no completion, and
    // Enter in its edit field neither adds a line nor counts as a pick.
    ui->listcd->setCompleter(nullptr);
    m_listText = ui->listcd->palette().color(QPalette::Text);
    followDesktopColours();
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
    // It also comes when the line chosen is the one already shown, which is
    // no pick: a pick stops the music.
    connect(ui->listcd, &QComboBox::currentIndexChanged, this,
            [this] { m_listLineChanged = true; });
    connect(ui->listcd, &QComboBox::activated, this, [this] {
        if (!std::exchange(m_listLineChanged, false))
            return;
        QMetaObject::invokeMethod(this, &TTramelo::SpeedButton3Click, Qt::QueuedConnection);
    });

    m_lookup = new lookup::DiscLookup(lookup::Settings::fromEnvironment(), this);
    connect(m_lookup, &lookup::DiscLookup::changed, this, &TTramelo::describe);

    ui->MediaPlayer1->setDeviceSetup(std::move(device));
    ui->MediaPlayer1->definitionLoaded();
    FormCreate();
}

TTramelo::~TTramelo()
{
    // The list empties itself as the window's controls go; by then there is
    // no window left to follow its line.
    ui->listcd->blockSignals(true);
}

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
    followDisc();
    ui->SpeedButton5->hide();
    ui->SpeedButton6->show();
}

void TTramelo::SpeedButton6Click()
{
    if (ui->MediaPlayer1->isEnabled()) {
        ui->MediaPlayer1->setAutoEnable(true);
        ui->MediaPlayer1->seek(0);
        ui->MediaPlayer1->setEnabled(false);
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
    // A disc may start at any track number (a second session, a disc cut
    // from a longer one): the lines run from its first track to its last.
    const auto begin = [this](const statustext::TrackRange &tracks) {
        refreshTracks = tracks;
        ui->listcd->clear();
    };
    followDisc();
    const auto toc = m_described;
    const auto addLine = [this, &toc](int track, const QString &line) {
        refreshTrack = track;
        const int before = ui->listcd->count();
        ui->listcd->addItem(line);
        if (ui->listcd->count() != before + 1)
            throw EOutOfResources(QStringLiteral("Ne peut insérer une ligne"));
        // What the disc names the track, for the pointer and screen readers;
        // the line itself stays as it always was.
        if (toc) {
            const int index = toc->indexOf(track);
            const QString described =
                index >= 0 ? toc->tracks[std::size_t(index)].text.titleAndPerformer() : QString();
            if (!described.isEmpty()) {
                ui->listcd->setItemData(before, described, Qt::ToolTipRole);
                ui->listcd->setItemData(before, described, Qt::AccessibleDescriptionRole);
            }
        }
        // The first line a list gets is not a pick: the selection stays
        // empty until the user makes one.
        if (before == 0)
            ui->listcd->setCurrentIndex(-1);
    };
    statustext::trackList(*ui->MediaPlayer1, begin, addLine);
    m_listLineChanged = false;
}

void TTramelo::SpeedButton3Click()
{
    const int index = ui->listcd->currentIndex();
    ui->MediaPlayer1->seek(quint32(index & 0xff) + quint32(refreshTracks.first));
}

TMediaPlayer *TTramelo::mediaPlayer() const
{
    return ui->MediaPlayer1;
}

void TTramelo::Timer1Timer()
{
    if (!ui->MediaPlayer1->isEnabled())
        return;
    ui->MediaPlayer1->updateState();
    followDisc();
    const statustext::StatusLines lines = statustext::statusLines(*ui->MediaPlayer1);
    ui->Label1->setText(lines.info);
    ui->Label2->setText(lines.track);
    ui->Label3->setText(lines.time);
}

void TTramelo::followDisc()
{
    const auto toc = ui->MediaPlayer1->device() ? ui->MediaPlayer1->device()->toc() : nullptr;
    if (toc == m_lookedUp)
        return;
    m_lookedUp = toc;
    // The disc's own texts at once; the lookup's titles join them when
    // they come (from the cache, at once).
    describe();
    if (toc)
        m_lookup->lookUp(*toc);
    else
        m_lookup->clear();
}

void TTramelo::describe()
{
    std::shared_ptr<const cdaudio::Toc> described = m_lookedUp;
    if (m_lookedUp && m_lookup->titles()) {
        auto filled = std::make_shared<cdaudio::Toc>(*m_lookedUp);
        lookup::fillTitles(*filled, *m_lookup->titles());
        described = std::move(filled);
    }
    m_described = std::move(described);
    describeLines();
    emit titlesChanged();
}

void TTramelo::describeLines()
{
    // The list's lines take the titles as they come, also during play.
    if (!m_described)
        return;
    for (int line = 0; line < ui->listcd->count(); ++line) {
        const int index = m_described->indexOf(refreshTracks.first + line);
        if (index < 0)
            continue;
        const QString text = m_described->tracks[std::size_t(index)].text.titleAndPerformer();
        if (text.isEmpty() || ui->listcd->itemData(line, Qt::ToolTipRole).toString() == text)
            continue;
        ui->listcd->setItemData(line, text, Qt::ToolTipRole);
        ui->listcd->setItemData(line, text, Qt::AccessibleDescriptionRole);
    }
}

void TTramelo::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        followDesktopColours();
    // The definition gives the window its designed face before it makes the
    // controls: where that face is missing, its stand-in is taken at once,
    // before a text is measured (fonts.h).
    if (event->type() == QEvent::FontChange) {
        const QFont drawn = fonts::resolved(font());
        if (drawn.families() != font().families())
            setFont(drawn);
    }
    QMainWindow::changeEvent(event);
}

void TTramelo::followDesktopColours()
{
    // The lines sit on the desktop's 3-D light (Midlight is that role), in
    // the definition's black while it reads there. The status lines keep
    // their own black and aqua whatever the desktop.
    const QColor face = palette().color(QPalette::Midlight);
    QPalette list;
    list.setColor(QPalette::Base, face);
    list.setColor(QPalette::Text,
                  syscolours::readableOn(m_listText, face, palette().color(QPalette::Text)));
    ui->listcd->setPalette(list);
}

bool TTramelo::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ui->listcd || watched == ui->listcd->lineEdit()) {
        if (isEnterKey(event))
            return true;
        // A wheel turned while the pointer passes over the list changes
        // nothing; only the list with the keyboard focus takes it.
        if (event->type() == QEvent::Wheel && !ui->listcd->hasFocus()) {
            event->ignore();
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}
