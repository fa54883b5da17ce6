// SPDX-License-Identifier: GPL-3.0-or-later
#include "disclookup.h"

#include "discid.h"
#include "trameloversion.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <QUrlQuery>

namespace lookup {

namespace {

// The longest wait a Retry-After is granted; a server asking for more is
// not asked again for this disc.
constexpr int MaxRetryAfterSeconds = 60;

// The first line of a cache entry: "tramelo-musicbrainz 1 <epoch> <status>".
constexpr char CacheMagic[] = "tramelo-musicbrainz 1";

QUrl urlFrom(const char *variable, const char *fallback)
{
    const QString value = qEnvironmentVariable(variable);
    QUrl url(value.isEmpty() ? QString::fromLatin1(fallback) : value, QUrl::StrictMode);
    if (!url.isValid()
        || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
        return {};
    return url;
}

QUrl withPath(QUrl base, const QString &path)
{
    QString joined = base.path();
    if (joined.endsWith(QLatin1Char('/')))
        joined.chop(1);
    base.setPath(joined + path);
    return base;
}

bool isMusicBrainzId(const QString &text)
{
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return uuid.match(text).hasMatch();
}

bool isDiscId(const QString &text)
{
    static const QRegularExpression id(QStringLiteral("^[A-Za-z0-9._]{27}-$"));
    return id.match(text).hasMatch();
}

// Retry-After in seconds, or as an HTTP date; -1 when absent or unreadable.
int retryAfterSeconds(const QNetworkReply *reply)
{
    const QByteArray value = reply->rawHeader("Retry-After").trimmed();
    if (value.isEmpty())
        return -1;
    bool number = false;
    const int seconds = value.toInt(&number);
    if (number)
        return seconds >= 0 ? seconds : -1;
    const QDateTime when = QDateTime::fromString(QString::fromLatin1(value), Qt::RFC2822Date);
    if (!when.isValid())
        return -1;
    return int(qMax<qint64>(0, QDateTime::currentDateTimeUtc().secsTo(when)));
}

// Drops a reply whose body grows past `limit`, before it is read: at its
// headers when they announce more, else as it comes.
void capBody(QNetworkReply *reply, qsizetype limit)
{
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, limit] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limit) {
            reply->setProperty("tooLarge", true);
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [reply, limit](qint64 received, qint64 total) {
                         if (received > limit || total > limit) {
                             reply->setProperty("tooLarge", true);
                             reply->abort();
                         }
                     });
}

}  // namespace

Settings Settings::fromEnvironment()
{
    Settings out;
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/tramelo/tramelo.conf");
    QSettings settings(config, QSettings::IniFormat);
    out.enabled = settings.value(QStringLiteral("musicbrainz/lookup"), true).toBool();
    out.service = urlFrom("TRAMELO_MUSICBRAINZ_URL", "https://musicbrainz.org");
    out.coverArt = urlFrom("TRAMELO_COVERART_URL", "https://coverartarchive.org");
    out.cacheDir = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
        + QStringLiteral("/tramelo");
    // An address that does not read is no service to ask.
    if (out.service.isEmpty())
        out.enabled = false;
    return out;
}

QByteArray userAgent()
{
    return QByteArrayLiteral("Tramelo/" TRAMELO_VERSION " ( tramelo@example.org )");
}

QUrl discIdUrl(const QUrl &service, const QString &discId)
{
    QUrl url = withPath(service, QStringLiteral("/ws/2/discid/") + discId);
    // Written out, not through QUrlQuery, which would encode the '+'
    // separators the web service expects.
    url.setQuery(QStringLiteral("inc=recordings+artist-credits+isrcs&cdstubs=no&fmt=json"),
                 QUrl::StrictMode);
    return url;
}

DiscFacts discFacts(const cdaudio::Toc &toc)
{
    DiscFacts facts;
    const auto mb = musicBrainzToc(toc);
    if (!mb)
        return facts;
    facts.discId = discId(*mb);
    facts.firstTrack = mb->first;
    facts.audioTracks = int(mb->offsets.size());
    facts.catalogue = toc.catalogue;
    for (const cdaudio::TrackInfo &track : toc.tracks) {
        if (!track.isrc.isEmpty())
            facts.isrcs.emplace(track.number, track.isrc);
    }
    return facts;
}

DiscLookup::DiscLookup(Settings settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings))
{
    m_wait = new QTimer(this);
    m_wait->setSingleShot(true);
    // A coarse timer may fire 5 % early: a Retry-After is a minimum.
    m_wait->setTimerType(Qt::PreciseTimer);
    connect(m_wait, &QTimer::timeout, this, &DiscLookup::send);
}

DiscLookup::~DiscLookup()
{
    // Whatever is in flight is dropped, never waited for.
    if (m_reply)
        m_reply->abort();
}

bool DiscLookup::busy() const
{
    return m_reply || m_pending;
}

void DiscLookup::clear()
{
    m_wait->stop();
    m_pending = false;
    if (m_reply) {
        QNetworkReply *reply = m_reply;
        m_reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    const bool had = m_titles.has_value() || !m_coverFile.isEmpty();
    m_discId.clear();
    m_facts = {};
    m_titles.reset();
    m_coverFile.clear();
    if (had)
        emit changed();
}

void DiscLookup::lookUp(const cdaudio::Toc &toc)
{
    DiscFacts facts = discFacts(toc);
    if (!facts.discId.isEmpty() && facts.discId == m_discId)
        return;
    clear();
    if (facts.discId.isEmpty() || !m_settings.enabled)
        return;
    m_facts = std::move(facts);
    m_discId = m_facts.discId;
    m_retries = 0;
    if (readCache()) {
        fetchCoverIfWanted();
        if (!busy())
            emit finished();
        return;
    }
    const qint64 since = m_sinceRequest.isValid() ? m_sinceRequest.elapsed() : RequestSpacingMs;
    schedule(Fetch::Answer, int(qMax<qint64>(0, RequestSpacingMs - since)));
}

void DiscLookup::schedule(Fetch what, int delayMs)
{
    m_next = what;
    m_pending = true;
    m_wait->start(delayMs);
}

void DiscLookup::send()
{
    m_pending = false;
    if (m_discId.isEmpty() || m_reply)
        return;
    // One request a second, whatever the reason for this one.
    if (m_sinceRequest.isValid() && m_sinceRequest.elapsed() < RequestSpacingMs) {
        schedule(m_next, int(RequestSpacingMs - m_sinceRequest.elapsed()));
        return;
    }
    if (!m_network) {
        m_network = std::make_unique<QNetworkAccessManager>();
        m_network->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
        // Answers are cached here, by disc id, not in Qt's own cache.
        m_network->setCache(nullptr);
    }
    const bool cover = m_next == Fetch::Cover;
    const QUrl url = cover
        ? withPath(m_settings.coverArt,
                   QStringLiteral("/release/%1/front-250").arg(m_titles->releaseId))
        : discIdUrl(m_settings.service, m_discId);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent());
    request.setRawHeader("Accept", cover ? "image/*" : "application/json");
    request.setTransferTimeout(TransferLimitMs);
    // The web service answers where it was asked; only the cover moves on
    // to where the archive keeps its pictures.
    if (!cover)
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
    m_sinceRequest.start();
    QNetworkReply *reply = m_network->get(request);
    m_reply = reply;
    capBody(reply, cover ? MaxCoverBytes : MaxAnswerBytes);
    connect(reply, &QNetworkReply::finished, this, [this, reply, cover] {
        reply->deleteLater();
        if (m_reply != reply)
            return;
        m_reply = nullptr;
        // The next request a second after this one ended, so that the
        // service sees them a second apart whatever the connection's speed.
        m_sinceRequest.start();
        if (cover)
            coverArrived(reply);
        else
            answered(reply);
        if (!busy())
            emit finished();
    });
}

void DiscLookup::answered(QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 503 || status == 429) {
        const int after = retryAfterSeconds(reply);
        if (m_retries < MaxRetries && after <= MaxRetryAfterSeconds) {
            ++m_retries;
            schedule(Fetch::Answer, qMax(RequestSpacingMs, qMax(after, 0) * 1000));
        }
        return;
    }
    if (status == 404) {
        writeCache(404, {});
        return;
    }
    if (reply->error() != QNetworkReply::NoError || status != 200
        || reply->property("tooLarge").toBool())
        return;
    const QByteArray body = reply->read(MaxAnswerBytes + 1);
    const auto answer = readAnswer(body, m_facts);
    if (!answer)
        return;
    writeCache(200, body);
    if (answer->titles) {
        m_titles = answer->titles;
        emit changed();
        fetchCoverIfWanted();
    }
}

void DiscLookup::fetchCoverIfWanted()
{
    if (!m_titles || !m_titles->frontCover || !isMusicBrainzId(m_titles->releaseId)
        || m_settings.coverArt.isEmpty())
        return;
    if (QFile::exists(coverPath())) {
        m_coverFile = coverPath();
        emit changed();
        return;
    }
    const qint64 since = m_sinceRequest.isValid() ? m_sinceRequest.elapsed() : RequestSpacingMs;
    schedule(Fetch::Cover, int(qMax<qint64>(0, RequestSpacingMs - since)));
}

void DiscLookup::coverArrived(QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status != 200
        || reply->property("tooLarge").toBool())
        return;
    QByteArray bytes = reply->read(MaxCoverBytes + 1);
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer);
    // A picture that claims to be huge is not decoded at all.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > MaxCoverSide || size.height() > MaxCoverSide)
        return;
    reader.setAllocationLimit(64);
    if (reader.read().isNull())
        return;
    QDir().mkpath(m_settings.cacheDir + QStringLiteral("/covers"));
    QSaveFile file(coverPath());
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return;
    m_coverFile = coverPath();
    emit changed();
}

QString DiscLookup::answerPath() const
{
    return m_settings.cacheDir + QStringLiteral("/musicbrainz/") + m_discId;
}

QString DiscLookup::coverPath() const
{
    return m_settings.cacheDir + QStringLiteral("/covers/") + m_titles->releaseId;
}

bool DiscLookup::readCache()
{
    if (!isDiscId(m_discId))
        return false;
    QFile file(answerPath());
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxAnswerBytes + 100)
        return false;
    const QList<QByteArray> head = file.readLine(100).trimmed().split(' ');
    if (head.size() != 4 || head[0] + ' ' + head[1] != CacheMagic)
        return false;
    bool ok = false;
    const qint64 stored = head[2].toLongLong(&ok);
    const int status = head[3].toInt();
    if (!ok || (status != 200 && status != 404))
        return false;
    const qint64 age = QDateTime::currentSecsSinceEpoch() - stored;
    if (age < 0 || age > (status == 404 ? NotFoundLifetime : AnswerLifetime))
        return false;
    if (status == 404)
        return true;
    const auto answer = readAnswer(file.readAll(), m_facts);
    if (!answer)
        return false;
    if (answer->titles) {
        m_titles = answer->titles;
        emit changed();
    }
    return true;
}

void DiscLookup::writeCache(int status, const QByteArray &body)
{
    if (!isDiscId(m_discId) || !QDir().mkpath(m_settings.cacheDir + QStringLiteral("/musicbrainz")))
        return;
    QSaveFile file(answerPath());
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(QByteArray(CacheMagic) + ' ' + QByteArray::number(QDateTime::currentSecsSinceEpoch())
               + ' ' + QByteArray::number(status) + '\n');
    file.write(body);
    file.commit();
}

}  // namespace lookup
