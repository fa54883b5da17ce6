// SPDX-License-Identifier: GPL-3.0-or-later
#include "application.h"

#include "cdaudio/exception.h"
#include "desktopstyle.h"
#include "messagebox.h"
#include "ownedwindows.h"
#include "resources/fonts.h"

#include <QLibraryInfo>
#include <QStyleFactory>
#include <QTranslator>

#include <mutex>
#include <new>

namespace {

// Qt's own texts in French: the standard buttons of the message boxes, the
// edit fields' context menus. The catalogue (some 160 kB) is read at the
// first text Qt asks for, which an idle window never does.
class QtTranslations final : public QTranslator
{
public:
    bool isEmpty() const override { return false; }

    QString translate(const char *context, const char *sourceText, const char *disambiguation,
                      int n) const override
    {
        // Qt asks this at once, to lay its windows out; French reads left to right.
        if (qstrcmp(sourceText, "QT_LAYOUT_DIRECTION") == 0
            && qstrcmp(context, "QGuiApplication") == 0)
            return QStringLiteral("LTR");
        // Qt may ask from any thread, under a lock that lets readers in together.
        std::call_once(m_once, [&] {
            m_loaded = m_catalogue.load(QStringLiteral("qtbase_fr"),
                                        QLibraryInfo::path(QLibraryInfo::TranslationsPath));
        });
        return m_loaded ? m_catalogue.translate(context, sourceText, disambiguation, n) : QString();
    }

private:
    mutable std::once_flag m_once;
    mutable QTranslator m_catalogue;
    mutable bool m_loaded = false;
};

}  // namespace

Application::Application(int &argc, char **argv) : QApplication(argc, argv)
{
    fonts::installSubstitutions();
    setStyle(new DesktopStyle(QStyleFactory::create(style()->name())));
}

Application::~Application() = default;

void Application::loadTranslations()
{
    m_qtTranslator = std::make_unique<QtTranslations>();
    installTranslator(m_qtTranslator.get());
}

bool Application::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const cdaudio::Exception &e) {
        showError(e.message());
    } catch (const std::bad_alloc &) {
        // The standard library names it in English; the user reads French.
        showError(QStringLiteral("Mémoire insuffisante"));
    } catch (const std::exception &e) {
        showError(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        showError(QStringLiteral("Erreur inconnue"));
    }
    return false;
}

void Application::showError(const QString &message)
{
    const QString text = message + QLatin1Char('.');
    if (m_errorShown) {
        if (text != m_shownError && !m_pendingErrors.contains(text))
            m_pendingErrors.append(text);
        return;
    }
    m_errorShown = true;
    m_shownError = text;
    for (;;) {
        // On the heap: the owner, should it go while the box is open, takes
        // the box with it.
        QPointer<MessageBox> box = new MessageBox(QMessageBox::Critical, m_title, m_shownError,
                                                  QMessageBox::Ok, m_errorOwner);
        if (m_errorOwner)
            makeOwned(box, m_errorOwner, Stacking::AboveOwner);
        box->setWindowModality(Qt::ApplicationModal);
        box->exec();
        delete box;
        if (m_pendingErrors.isEmpty())
            break;
        m_shownError = m_pendingErrors.takeFirst();
    }
    m_shownError.clear();
    m_errorShown = false;
}
