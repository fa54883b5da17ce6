// SPDX-License-Identifier: GPL-3.0-or-later
#include "startup.h"

#include "application.h"
#include "cdaudio/exception.h"
#include "cdaudio/imagesource.h"
#include "cdaudio/leakcheck.h"
#include "desktopcontrols.h"
#include "keeponscreen.h"
#include "messagebox.h"
#include "mpris.h"
#include "player/main.h"
#include "resources/glyphs.h"
#include "windowset.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

namespace startup {

namespace {

QString demangledName(const std::type_info &type)
{
    int status = 0;
    char *name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    const QString result = QString::fromLatin1(status == 0 && name ? name : type.name());
    std::free(name);
    return result;
}

// Where the player window's creation was called from, as an offset into
// the module that holds the code. The process is loaded at a new address on
// every run (ASLR), so an absolute address would change each time; the
// offset is the same on every run of one build, and `addr2line -e PROGRAM
// OFFSET` names the source line.
quintptr failedCallAddress = 0;

quintptr moduleOffset(const void *code)
{
    Dl_info info{};
    if (dladdr(code, &info) == 0 || !info.dli_fbase)
        return reinterpret_cast<quintptr>(code);
    return reinterpret_cast<quintptr>(code) - reinterpret_cast<quintptr>(info.dli_fbase);
}

// Not inlined, so that its return address is the call that failed.
[[gnu::noinline]] std::unique_ptr<WindowSet> createWindows(cdaudio::DeviceSetup device)
{
    try {
        return std::make_unique<WindowSet>(std::move(device));
    } catch (...) {
        failedCallAddress = moduleOffset(__builtin_return_address(0));
        throw;
    }
}

// A small fixed box, like the program's other boxes, that counts the
// seconds; Cancel or its close box end the wait.
class WaitNotice final : public QDialog
{
public:
    explicit WaitNotice(const QString &fileName)
        : QDialog(nullptr,
                  Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint
                      | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
          m_fileName(fileName)
    {
        setWindowTitle(QString::fromUtf8(Title));
        setWindowIcon(glyphs::programIcon());
        setAccessibleName(QStringLiteral("Ouverture de l'image"));
        setWindowModality(Qt::ApplicationModal);
        auto *layout = new QVBoxLayout(this);
        layout->setSizeConstraint(QLayout::SetFixedSize);
        m_text = new QLabel(this);
        // As wide as the longest count of seconds, so that the box keeps its size.
        m_text->setMinimumWidth(m_text->fontMetrics().horizontalAdvance(text(99)));
        layout->addWidget(m_text);
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
        buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Annuler"));
        layout->addWidget(buttons);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        connect(this, &QDialog::rejected, this, [this] { m_cancelled = true; });
    }

    void setSeconds(int seconds) { m_text->setText(text(seconds)); }
    bool cancelled() const { return m_cancelled; }

private:
    QString text(int seconds) const
    {
        return QStringLiteral("Lecture de l'image « %1 » : son support est lent (%2 s)…")
            .arg(m_fileName)
            .arg(seconds);
    }

    QString m_fileName;
    QLabel *m_text = nullptr;
    bool m_cancelled = false;
};

}  // namespace

QString fatalErrorText(const QString &className, const QString &module, quintptr address,
                       const QString &message)
{
    const QString hex =
        QStringLiteral("%1").arg(quint32(address), 8, 16, QLatin1Char('0')).toUpper();
    const QString end = message.endsWith(QLatin1Char('.')) ? QString() : QStringLiteral(".");
    return QStringLiteral("Exception %1 dans le module %2 à %3.\n%4%5")
        .arg(className, module, hex, message, end);
}

void showFatalError(const QString &className, quintptr address, const QString &message)
{
    const QString module = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QString text = fatalErrorText(className, module, address, message);
    // Also on the standard error stream, for a start from a terminal or a script.
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    if (QGuiApplication::windowIcon().isNull())
        QGuiApplication::setWindowIcon(glyphs::programIcon());
    MessageBox box(QMessageBox::Critical, QStringLiteral("Erreur de l'application"), text,
                   QMessageBox::Ok);
    // The box is the program's only window then: its taskbar entry reads
    // the program's title, as the entry of any of its windows does, while
    // its caption names the failure (a taskbar labels an entry with the
    // window's icon name).
    box.setWindowIconText(QString::fromUtf8(Title));
    box.exec();
}

int runWindows(Application &app, cdaudio::DeviceSetup device)
{
    KeepOnScreen keepOnScreen;
    // The image opens while the windows are made (the player's device opens
    // with its window), before any shows: storage slow to answer (a network
    // share, a disk waking up) is said in a small window of its own after a
    // second, drawn by the window system's events only. Its Cancel and close
    // box give up the wait; no other input, and no desktop command, reaches
    // a window still being made (it is the one window shown, and modal).
    std::unique_ptr<WaitNotice> waiting;
    cdaudio::setImageWaitHandler([&waiting](const QString &shown, int seconds) {
        if (seconds == 0) {
            waiting.reset();
            return true;
        }
        if (!waiting)
            waiting = std::make_unique<WaitNotice>(QFileInfo(shown).fileName());
        waiting->setSeconds(seconds);
        waiting->show();
        QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers);
        return !waiting->cancelled();
    });
    struct HandlerReset
    {
        ~HandlerReset() { cdaudio::setImageWaitHandler({}); }
    } handlerReset;
    std::unique_ptr<WindowSet> windows;
    try {
        windows = createWindows(std::move(device));
    } catch (const cdaudio::Exception &e) {
        showFatalError(QString::fromLatin1(e.className()), failedCallAddress, e.message());
        return 1;
    } catch (const std::exception &e) {
        showFatalError(demangledName(typeid(e)), failedCallAddress,
                       QString::fromLocal8Bit(e.what()));
        return 1;
    }
    // The media keys and the desktop's media controls.
    auto controls = std::make_unique<DesktopControls>(windows->player());
    auto mpris = std::make_unique<MprisService>(controls.get());

    windows->player()->show();
    // The program's icon goes to the windows that have none of their own.
    // Given before the player's window was made, it would be drawn and sent
    // to X first, then replaced by the window's own.
    app.setWindowIcon(glyphs::programIcon());
    // The name is taken on the session bus once the window is on its way to
    // the screen: that round trip to the bus need not hold it back.
    QTimer::singleShot(0, mpris.get(), [service = mpris.get()] { service->publish(); });
    const int code = app.exec();

    mpris.reset();
    controls.reset();
    windows.reset();  // closes the device
    return code;
}

int run(char *programPath, const QByteArray &source)
{
    static int argc = 1;
    static char *argv[] = {programPath, nullptr};
    // The window repaints a line of text a second. Through X's shared
    // memory each repaint first waits for the server to have read the last
    // one, a round trip that wakes the window and Qt's X thread again; sent
    // within the request, those few hundred bytes cost nothing of the kind.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"))
        qputenv("QT_XCB_NO_MITSHM", "1");
    Application app(argc, argv);
    // One name for both programs: their windows' class (StartupWMClass) and
    // Wayland application id are those of tramelo.desktop.
    QCoreApplication::setApplicationName(QStringLiteral("tramelo"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tramelo"));
    app.setTitle(QString::fromUtf8(Title));
    app.loadTranslations();
    return runWindows(app, {source, {}});
}

void exitNow(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    cdaudio::checkLeaks();
    _exit(code);
}

}  // namespace startup
