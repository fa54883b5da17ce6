// SPDX-License-Identifier: GPL-3.0-or-later
#include "messagebox.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QTextBoundaryFinder>

namespace {

constexpr QChar WordJoiner(0x2060);
constexpr QChar Separator(u'/');

// Where the text shows its message: Qt's name for it since Qt 4.
QLabel *textLabel(QMessageBox *box)
{
    return box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"), Qt::FindDirectChildrenOnly);
}

struct Quote
{
    qsizetype open;   // the "«"
    qsizetype close;  // the "»"
};

QList<Quote> quotesIn(const QString &text)
{
    QList<Quote> quotes;
    for (qsizetype open = text.indexOf(u'«'); open >= 0; open = text.indexOf(u'«', open + 1)) {
        const qsizetype close = text.indexOf(u'»', open + 1);
        if (close < 0)
            break;
        quotes.append({open, close});
        open = close;
    }
    return quotes;
}

bool isName(QChar c)
{
    return c != Separator && !c.isSpace();
}

// A line may end before text[at], inside the quote: right after a run of
// separators that closes a name and is followed by one.
bool endsPiece(const QString &text, const Quote &quote, qsizetype at)
{
    if (text.at(at - 1) != Separator || text.at(at) == Separator)
        return false;
    bool nameBefore = false;
    for (qsizetype i = quote.open + 1; i < at - 1 && !nameBefore; ++i)
        nameBefore = isName(text.at(i));
    bool nameAfter = false;
    for (qsizetype i = at; i < quote.close && !nameAfter; ++i)
        nameAfter = isName(text.at(i));
    return nameBefore && nameAfter;
}

QString htmlEscaped(const QString &text)
{
    QString html;
    html.reserve(text.size() + text.size() / 8);
    QChar previous = u'\n';
    for (const QChar c : text) {
        if (c == u'\n')
            html += QLatin1String("<br>");
        else if (c == u' ' && (previous == u' ' || previous == u'\n'))
            html += QLatin1String("&nbsp;");  // kept, as the plain text shows it
        else if (c == u'\u202f')
            // Qt's HTML reads a narrow no-break space as any space, and
            // may break there, except in preformatted text.
            html += QStringLiteral("<span style=\"white-space:pre-wrap\">\u202f</span>");
        else if (c == u'&')
            html += QLatin1String("&amp;");
        else if (c == u'<')
            html += QLatin1String("&lt;");
        else if (c == u'>')
            html += QLatin1String("&gt;");
        else
            html += c;
        previous = c;
    }
    return html;
}

}  // namespace

MessageBox::MessageBox(Icon icon, const QString &title, const QString &text,
                       StandardButtons buttons, QWidget *parent)
    : QMessageBox(icon, title, QString(), buttons, parent), m_plainText(text)
{
    QLabel *label = textLabel(this);
    if (!label) {
        setText(text);
        return;
    }
    setTextFormat(Qt::RichText);
    setText(wrappingText(text));
    label->setAccessibleName(text);
    // A selection copied from the label would carry the joiners, which make
    // a pasted path name another file. Only a text this program put there
    // holds them: the program writes none elsewhere.
    QClipboard *clipboard = QGuiApplication::clipboard();
    connect(clipboard, &QClipboard::changed, this, [clipboard](QClipboard::Mode mode) {
        if ((mode == QClipboard::Clipboard && !clipboard->ownsClipboard())
            || (mode == QClipboard::Selection && !clipboard->ownsSelection()))
            return;
        QString copied = clipboard->text(mode);
        if (copied.contains(WordJoiner))
            clipboard->setText(copied.remove(WordJoiner), mode);
    });
}

QString MessageBox::wrappingText(const QString &plainText)
{
    const QList<Quote> quotes = quotesIn(plainText);
    // Inside a quote a space joins too: a no-break space, which reads and
    // copies as a space.
    QString shown = plainText;
    for (const Quote &quote : quotes) {
        for (qsizetype i = quote.open + 1; i < quote.close; ++i) {
            if (shown.at(i) == u' ')
                shown[i] = QChar::Nbsp;
        }
    }
    QList<qsizetype> joins;
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, shown);
    auto quote = quotes.cbegin();
    for (qsizetype at = breaks.toNextBoundary(); at > 0 && at < shown.size();
         at = breaks.toNextBoundary()) {
        while (quote != quotes.cend() && quote->close < at)
            ++quote;
        if (quote == quotes.cend())
            break;
        if (at > quote->open && !endsPiece(shown, *quote, at))
            joins.append(at);
    }
    for (auto at = joins.crbegin(); at != joins.crend(); ++at)
        shown.insert(*at, WordJoiner);
    return htmlEscaped(shown);
}
