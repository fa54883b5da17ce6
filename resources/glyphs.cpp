// SPDX-License-Identifier: GPL-3.0-or-later
#include "glyphs.h"

namespace glyphs {

QIcon playerButton(const QString &name)
{
    const QString base = QStringLiteral(":/tramelo/player/") + name;
    QIcon icon;
    icon.addFile(base + QStringLiteral(".svg"), QSize(), QIcon::Normal);
    icon.addFile(base + QStringLiteral(".svg"), QSize(), QIcon::Active);
    icon.addFile(base + QStringLiteral("-disabled.svg"), QSize(), QIcon::Disabled);
    return icon;
}

QIcon programIcon()
{
    // Every size given here is decoded at start-up and sent to the window
    // system with the window; the larger ones reach the desktop through the
    // icon theme instead.
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64})
        icon.addFile(QStringLiteral(":/tramelo/icons/hicolor/tramelo-%1.png").arg(size),
                     QSize(size, size));
    return icon;
}

}  // namespace glyphs
