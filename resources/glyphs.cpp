// SPDX-License-Identifier: GPL-3.0-or-later
#include "glyphs.h"

#include "rastertable.h"

#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>

#include <array>

namespace glyphs {

namespace {

const raster::Entry *findRaster(QStringView name, QSize asked)
{
    for (int i = 0; i < raster::entryCount; ++i) {
        const raster::Entry &e = raster::entries[i];
        if (QSize(e.askedWidth, e.askedHeight) == asked && name == QStringView(e.name))
            return &e;
    }
    return nullptr;
}

constexpr int MaxKeptSide = 32;

// The pixels stay where the table keeps them; the pixmap takes a copy.
QPixmap pixmapOf(const raster::Entry &e)
{
    const QImage image(e.pixels, e.width, e.height, e.bytesPerLine, QImage::Format(e.format));
    return QPixmap::fromImage(image);
}

// An icon of SVG files that answers from the build-time drawings, falling
// back to the SVG icon engine for what they do not hold. It picks the file
// for a mode as that engine does, and leaves to it the looks it computes
// (a mode drawn from another mode's file goes through the style).
class RasterIconEngine final : public QIconEngine
{
public:
    void addSvg(const QString &path, QIcon::Mode mode) { m_files[mode] = path; }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        const QIcon::Mode from = fileMode(mode);
        if (from == mode || mode == QIcon::Normal) {
            const quint64 key = (quint64(quint32(size.width())) << 32) | quint32(size.height());
            auto &cache = m_cache[from];
            if (const auto it = cache.constFind(key); it != cache.constEnd())
                return *it;
            if (const raster::Entry *e = findRaster(m_files[from], size)) {
                const QPixmap pm = pixmapOf(*e);
                // Glyphs are drawn again at every repaint; a window icon's
                // large sizes are asked for once, by the window system.
                if (size.width() <= MaxKeptSide)
                    cache.insert(key, pm);
                return pm;
            }
        }
        return svg().pixmap(size, 1.0, mode, state);
    }

    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        const QPixmap pm = pixmap(size, mode, state);
        return pm.isNull() ? QSize() : pm.size();
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        QSize pixmapSize = rect.size();
        if (painter->device())
            pixmapSize *= painter->device()->devicePixelRatio();
        painter->drawPixmap(rect, pixmap(pixmapSize, mode, state));
    }

    QIconEngine *clone() const override
    {
        auto *copy = new RasterIconEngine;
        copy->m_files = m_files;
        return copy;
    }

    QString key() const override { return QStringLiteral("tramelo-raster"); }

private:
    // The SVG engine's order of fallbacks when a mode has no file of its own.
    QIcon::Mode fileMode(QIcon::Mode mode) const
    {
        using M = QIcon::Mode;
        std::array<M, 4> order{};
        switch (mode) {
        case M::Disabled:
            order = {M::Disabled, M::Normal, M::Active, M::Selected};
            break;
        case M::Selected:
            order = {M::Selected, M::Normal, M::Active, M::Disabled};
            break;
        case M::Active:
            order = {M::Active, M::Normal, M::Disabled, M::Selected};
            break;
        case M::Normal:
            order = {M::Normal, M::Active, M::Disabled, M::Selected};
            break;
        }
        for (M m : order) {
            if (!m_files[m].isEmpty())
                return m;
        }
        return M::Normal;
    }

    QIcon &svg()
    {
        if (m_svg.isNull()) {
            for (int m = 0; m < int(m_files.size()); ++m) {
                if (!m_files[m].isEmpty())
                    m_svg.addFile(m_files[m], QSize(), QIcon::Mode(m), QIcon::Off);
            }
        }
        return m_svg;
    }

    std::array<QString, 4> m_files;  // by QIcon::Mode
    std::array<QHash<quint64, QPixmap>, 4> m_cache;
    QIcon m_svg;
};

// The program's icon of PNG files, made at its first use: it goes to the
// windows that have none of their own (message boxes), and an idle player
// shows none.
QIcon makeProgramIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64}) {
        const QString path = QStringLiteral(":/tramelo/icons/hicolor/tramelo-%1.png").arg(size);
        if (const raster::Entry *e = findRaster(path, QSize(0, 0)))
            icon.addPixmap(pixmapOf(*e));
        else
            icon.addFile(path, QSize(size, size));
    }
    return icon;
}

class ProgramIconEngine final : public QIconEngine
{
public:
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return made().pixmap(size, 1.0, mode, state);
    }

    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override
    {
        return made().pixmap(size / scale, scale, mode, state);
    }

    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return made().actualSize(size, mode, state);
    }

    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return made().availableSizes(mode, state);
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        made().paint(painter, rect, Qt::AlignCenter, mode, state);
    }

    QIconEngine *clone() const override { return new ProgramIconEngine(*this); }

    QString key() const override { return QStringLiteral("tramelo-program"); }

private:
    QIcon &made()
    {
        if (!m_made) {
            m_icon = makeProgramIcon();
            m_made = true;
        }
        return m_icon;
    }

    QIcon m_icon;
    bool m_made = false;
};

}  // namespace

QIcon icon(const QString &path)
{
    auto *engine = new RasterIconEngine;
    engine->addSvg(path, QIcon::Normal);
    return QIcon(engine);
}

QIcon playerButton(const QString &name)
{
    const QString base = QStringLiteral(":/tramelo/player/") + name;
    auto *engine = new RasterIconEngine;
    engine->addSvg(base + QStringLiteral(".svg"), QIcon::Normal);
    engine->addSvg(base + QStringLiteral(".svg"), QIcon::Active);
    engine->addSvg(base + QStringLiteral("-disabled.svg"), QIcon::Disabled);
    return QIcon(engine);
}

QPixmap picture(const QString &path)
{
    if (const raster::Entry *e = findRaster(path, QSize(0, 0)))
        return pixmapOf(*e);
    return QPixmap(path);
}

QIcon programIcon()
{
    return QIcon(new ProgramIconEngine);
}

}  // namespace glyphs
