// SPDX-License-Identifier: GPL-3.0-or-later
#include "fonts.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QStringList>

namespace fonts {

void installSubstitutions()
{
    // Where the designed faces are missing, free fonts of close width, so
    // that texts still fit their fixed-size controls.
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                                QStringLiteral("DejaVu Sans Condensed")});
    // Arial Black is one very heavy face, as tall as Open Sans and a little
    // wider; Open Sans ExtraBold is the heaviest free face of close width.
    QFont::insertSubstitutions(QStringLiteral("Arial Black"),
                               {QStringLiteral("Open Sans"), QStringLiteral("Roboto"),
                                QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                                QStringLiteral("DejaVu Sans Condensed")});
    QFont::insertSubstitutions(
        QStringLiteral("Courier New"),
        {QStringLiteral("Liberation Mono"), QStringLiteral("DejaVu Sans Mono")});
}

QFont resolved(const QFont &font)
{
    const QStringList installed = QFontDatabase::families();
    const auto isInstalled = [&](const QString &family) {
        return installed.contains(family, Qt::CaseInsensitive);
    };
    const QString family = font.family();
    if (family.isEmpty() || isInstalled(family))
        return font;
    for (const QString &substitute : QFont::substitutes(family)) {
        if (isInstalled(substitute)) {
            QFont drawn = font;
            drawn.setFamilies({substitute});
            return drawn;
        }
    }
    return font;
}

// QGuiApplication's, not QApplication's: the latter would also send every
// window a font change and drop the fonts the desktop gives some classes.
ApplicationFontScope::ApplicationFontScope(const QFont &font) : m_saved(QGuiApplication::font())
{
    QGuiApplication::setFont(font);
}

ApplicationFontScope::~ApplicationFontScope()
{
    QGuiApplication::setFont(m_saved);
}

}  // namespace fonts
