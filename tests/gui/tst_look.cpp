// How the three windows look and feel on the desktop: tooltip timing, the
// faces that draw their texts.

#include "desktopstyle.h"
#include "guitest.h"
#include "main.h"
#include "plaine.h"
#include "plaine3.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QElapsedTimer>
#include <QRawFont>
#include <QRegularExpression>
#include <QToolButton>
#include <QToolTip>

class TestLook : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void toolTipTiming();
    void trackListFaceIsHeavy();

private:
    void makeWindows();

    std::unique_ptr<FakeFactory> m_factory;
    std::unique_ptr<TTramelo> m_window;
};

void TestLook::init()
{
    m_factory = std::make_unique<FakeFactory>();
}

void TestLook::cleanup()
{
    QToolTip::hideText();
    delete Form3;
    Form3 = nullptr;
    delete Form1;
    Form1 = nullptr;
    m_window.reset();
    m_factory.reset();
}

void TestLook::makeWindows()
{
    m_window = std::make_unique<TTramelo>();
    Tramelo = m_window.get();
    Form1 = new TForm1(Tramelo);
    Form3 = new TForm3(Tramelo);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void TestLook::toolTipTiming()
{
    makeWindows();
    auto *about = child<QToolButton>(m_window.get(), "SpeedButton4");
    QTest::mouseMove(m_window.get(), QPoint(300, 95));
    QTest::qWait(50);
    QElapsedTimer rest;
    QTest::mouseMove(about, about->rect().center());
    rest.start();

    QTest::qWait(400);
    QVERIFY2(!QToolTip::isVisible(), "the tooltip came before 500 ms of rest");
    QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), 2000);
    const qint64 shownAfter = rest.elapsed();
    QCOMPARE(QToolTip::text(), QStringLiteral("A propos de"));
    // Qt's own delay is 700 ms; a loaded machine may add a little to ours.
    QVERIFY2(shownAfter < 690, qPrintable(QStringLiteral("shown after %1 ms").arg(shownAfter)));

    QTest::qWait(2000);
    QVERIFY2(QToolTip::isVisible(), "the tooltip went before 2500 ms");
    QTRY_VERIFY_WITH_TIMEOUT(!QToolTip::isVisible(), 1500);
}

void TestLook::trackListFaceIsHeavy()
{
    makeWindows();
    auto *list = child<QComboBox>(m_window.get(), "listcd");
    // The face that draws, not the one asked for: Qt reports the weight
    // asked for, so the face's style name tells. Arial Black names its one
    // face Regular.
    const QRawFont face = QRawFont::fromFont(list->font());
    const QRegularExpression heavy(QStringLiteral("black|heavy|extra ?bold|ultra ?bold"),
                                   QRegularExpression::CaseInsensitiveOption);
    QVERIFY2(face.familyName() == QLatin1String("Arial Black")
                 || heavy.match(face.styleName()).hasMatch(),
             qPrintable(face.familyName() + QLatin1Char(' ') + face.styleName()));
    QCOMPARE(QRawFont::fromFont(list->view()->font()).styleName(), face.styleName());
}

TRAMELO_GUI_TEST_MAIN(TestLook)
#include "tst_look.moc"
