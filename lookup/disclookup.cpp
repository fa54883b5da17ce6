// SPDX-License-Identifier: GPL-3.0-or-later
#include "disclookup.h"

#include "discid.h"
#include "trameloversion.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFutureWatcher>
#include <QPromise>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>
#include <QUrlQuery>

namespace lookup {

namespace {

// The longest wait a Retry-After is granted; a server asking for more is
// not asked again for this disc.
constexpr int MaxRetryAfterSeconds = 60;

// The first line of a cache entry: "tramelo-musicbrainz 1 <epoch> <status>".
constexpr char CacheMagic[] = "tramelo-musicbrainz 1";

// The environment variable wins over the fallback when it is set and not empty. A value that is
// malformed, or neither http nor https, gives an empty URL and does not bring the fallback back.
QUrl urlFrom(const char *variable, const char *fallback)
{
    const QString value = qEnvironmentVariable(variable);
    QUrl url(value.isEmpty() ? QString::fromLatin1(fallback) : value, QUrl::StrictMode);
    if (!url.isValid()
        || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
        return {};
    return url;
}

// The base may have a path of its own: "/mb/" with "/ws/2/x" gives "/mb/ws/2/x", without a doubled
// slash.
QUrl withPath(QUrl base, const QString &path)
{
    QString joined = base.path();
    if (joined.endsWith(QLatin1Char('/')))
        joined.chop(1);
    base.setPath(joined + path);
    return base;
}

// A release id becomes part of a URL path and the name of a cover file, so its form is checked
// before either use; the pattern has no room for a slash or a dot.
bool isMusicBrainzId(const QString &text)
{
    static const QRegularExpression uuid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return uuid.match(text).hasMatch();
}

// The form discId() gives: 27 characters of the altered base64, then the '-' that replaced the
// padding. The id names a cache file, so readCache() and writeCache() check it first.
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
    // A negative number of seconds counts as no header at all.
    if (number)
        return seconds >= 0 ? seconds : -1;
    const QDateTime when = QDateTime::fromString(QString::fromLatin1(value), Qt::RFC2822Date);
    if (!when.isValid())
        return -1;
    // A date already past gives 0, not a negative wait.
    return int(qMax<qint64>(0, QDateTime::currentDateTimeUtc().secsTo(when)));
}

// Drops a reply whose body grows past `limit`, before it is read: at its
// headers when they announce more, else as it comes.
void capBody(QNetworkReply *reply, qsizetype limit)
{
    // The property is set before abort(), which can emit finished() at once: answered() and
    // coverArrived() read it there to tell a dropped body from a complete one.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, limit] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limit) {
            reply->setProperty("tooLarge", true);
            reply->abort();
        }
    });
    // Covers replies that announce no length: total is then -1, and what has been received so far
    // decides.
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
    // An empty cover address leaves the look-up itself enabled; fetchCoverIfWanted() then asks for
    // no picture.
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
    // The inc list asks for what candidate() reads. Without isrcs, for one, no release could score
    // an ISRC match.
    QUrl url = withPath(service, QStringLiteral("/ws/2/discid/") + discId);
    // Written out, not through QUrlQuery, which would encode the '+'
    // separators the web service expects.
    url.setQuery(QStringLiteral("inc=recordings+artist-credits+isrcs&cdstubs=no&fmt=json"),
                 QUrl::StrictMode);
    return url;
}

// An empty discId in the result marks a disc that cannot be looked up, such as one with no audio
// track.
DiscFacts discFacts(const cdaudio::Toc &toc)
{
    DiscFacts facts;
    const auto mb = musicBrainzToc(toc);
    if (!mb)
        return facts;
    facts.discId = discId(*mb);
    facts.firstTrack = mb->first;
    // Counts the offsets up to the last audio track, so a data track in front is included and one
    // at the end is not.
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
    // Whatever is in flight is dropped, never waited for, and its end is
    // heard by no one.
    if (m_reply) {
        // Disconnected before abort(), which would otherwise run the finished() handler on an
        // object that is being destroyed.
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

// Any of three stages counts: a request in flight, one waiting for the timer, or a job on a
// worker. m_readingCache also stands for the writing of a cover. finished() is emitted only once
// none is left.
bool DiscLookup::busy() const
{
    return m_reply || m_pending || m_readingCache;
}

// Ends the current look-up and forgets its disc. finished() is not emitted for work that is
// dropped this way.
void DiscLookup::clear()
{
    m_wait->stop();
    m_pending = false;
    m_readingCache = false;
    // A worker job cannot be called back; its result arrives later, finds another generation and
    // is ignored.
    ++m_generation;
    if (m_reply) {
        // The member is emptied and the signals cut before abort(), so that the end of this reply
        // is not taken for the end of a look-up.
        QNetworkReply *reply = m_reply;
        m_reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    // Noted before the reset and announced after it: listeners hear changed() only if there was
    // something to lose, and they then find the state already empty.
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
    // The same disc again keeps its titles or its running look-up. This also holds after a failed
    // one: clear() has to come first for another try.
    if (!facts.discId.isEmpty() && facts.discId == m_discId)
        return;
    clear();
    if (facts.discId.isEmpty() || !m_settings.enabled)
        return;
    m_facts = std::move(facts);
    m_discId = m_facts.discId;
    m_retries = 0;
    // The cache is read on a worker: a file may keep the reader waiting.
    m_readingCache = true;
    const int generation = ++m_generation;
    // The folder and the facts are copied into the job, so the worker touches no member of this
    // object.
    inPool<CacheEntry>(
        [dir = m_settings.cacheDir, facts = m_facts] { return readCache(dir, facts); },
        [this, generation](const CacheEntry &entry) {
            if (generation != m_generation)
                return;
            m_readingCache = false;
            if (!entry.fresh) {
                // With no request made yet, the spacing counts as already over and the delay is 0;
                // otherwise only what is left of it is waited for.
                const qint64 since =
                    m_sinceRequest.isValid() ? m_sinceRequest.elapsed() : RequestSpacingMs;
                schedule(Fetch::Answer, int(qMax<qint64>(0, RequestSpacingMs - since)));
                return;
            }
            m_titles = entry.titles;
            m_coverFile = entry.coverFile;
            if (m_titles)
                emit changed();
            // This may schedule the cover, which makes busy() true and puts finished() off until
            // the picture is dealt with. A stored "not found" has no titles, schedules nothing and
            // finishes at once.
            if (m_coverFile.isEmpty())
                fetchCoverIfWanted();
            if (!busy())
                emit finished();
        });
}

// Runs work on the thread pool, then hands its result to then on this object's thread. The watcher
// is a child of this object, so after its destruction the job may still run but then is not
// called.
template<typename Result, typename Work, typename Then>
void DiscLookup::inPool(Work work, Then then)
{
    // Shared, as the pool copies its task.
    auto promise = std::make_shared<QPromise<Result>>();
    auto *watcher = new QFutureWatcher<Result>(this);
    // Connected before setFuture(), so that a job that ends quickly is not missed.
    connect(watcher, &QFutureWatcherBase::finished, this, [watcher, then] {
        watcher->deleteLater();
        // A job that ended without a result has nothing to hand over, and then is not called.
        if (watcher->future().resultCount() > 0)
            then(watcher->future().result());
    });
    watcher->setFuture(promise->future());
    QThreadPool::globalInstance()->start([promise, work = std::move(work)] {
        promise->start();
        promise->addResult(work());
        promise->finish();
    });
}

// There is one slot: a later call replaces what was waiting and starts the delay anew.
void DiscLookup::schedule(Fetch what, int delayMs)
{
    m_next = what;
    m_pending = true;
    m_wait->start(delayMs);
}

void DiscLookup::send()
{
    m_pending = false;
    // The disc may have gone, and two requests never overlap.
    if (m_discId.isEmpty() || m_reply)
        return;
    // One request a second, whatever the reason for this one.
    if (m_sinceRequest.isValid() && m_sinceRequest.elapsed() < RequestSpacingMs) {
        schedule(m_next, int(RequestSpacingMs - m_sinceRequest.elapsed()));
        return;
    }
    // Made at the first request: as long as the cache answers, there is no network manager.
    if (!m_network) {
        m_network = std::make_unique<QNetworkAccessManager>();
        m_network->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
        // Answers are cached here, by disc id, not in Qt's own cache.
        m_network->setCache(nullptr);
    }
    // A cover is scheduled only when m_titles is set and its id checked, and clear() stops the
    // timer before it resets the titles; so m_titles can be read here.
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
        // Asked for before the test below, so that a reply that is no longer the current one is
        // freed too.
        reply->deleteLater();
        if (m_reply != reply)
            return;
        // Emptied before the handlers run: with it still set, busy() would stay true and
        // finished() would never come.
        m_reply = nullptr;
        // The next request a second after this one ended, so that the
        // service sees them a second apart whatever the connection's speed.
        m_sinceRequest.start();
        if (cover)
            coverArrived(reply);
        else
            answered(reply);
        // The handler may have scheduled a retry or the cover, or begun to store a picture; the
        // look-up is then not over.
        if (!busy())
            emit finished();
    });
}

// Turns the reply to the disc id request into titles, a retry, or a stored "not found". Other
// failures are not stored, so a later look-up asks again.
void DiscLookup::answered(QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 503 || status == 429) {
        const int after = retryAfterSeconds(reply);
        // An absent Retry-After is -1 and passes this test; the wait is then the usual spacing. A
        // value of 5 waits 5000 ms, and one of 61 gives up. The limit also keeps the product by
        // 1000 small.
        if (m_retries < MaxRetries && after <= MaxRetryAfterSeconds) {
            ++m_retries;
            schedule(Fetch::Answer, qMax(RequestSpacingMs, qMax(after, 0) * 1000));
        }
        return;
    }
    // Tested before the general errors, as Qt reports a 404 as an error too. Stored without a
    // body, it spares the service the same question until NotFoundLifetime has passed.
    if (status == 404) {
        writeCache(404, {});
        return;
    }
    // Redirects are not followed for this request, so a 3xx status ends here as well.
    if (reply->error() != QNetworkReply::NoError || status != 200
        || reply->property("tooLarge").toBool())
        return;
    // One byte more than allowed, so that readAnswer() can tell a body that is too long from one
    // that just fits.
    const QByteArray body = reply->read(MaxAnswerBytes + 1);
    const auto answer = readAnswer(body, m_facts);
    if (!answer)
        return;
    // Stored only after it has parsed, and as it came: readCache() makes the choice among releases
    // again from the body. An answer without titles is stored as well.
    writeCache(200, body);
    if (answer->titles) {
        m_titles = answer->titles;
        emit changed();
        fetchCoverIfWanted();
    }
}

void DiscLookup::fetchCoverIfWanted()
{
    // The archive's flag avoids a request for a cover it does not have.
    if (!m_titles || !m_titles->frontCover || !isMusicBrainzId(m_titles->releaseId)
        || m_settings.coverArt.isEmpty())
        return;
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
    // An unreadable size is refused along with one that is too large, before any pixels are
    // decoded.
    if (!size.isValid() || size.width() > MaxCoverSide || size.height() > MaxCoverSide)
        return;
    // In megabytes: a second bound, on the memory that decoding may take.
    reader.setAllocationLimit(64);
    // Decoded only to prove that it is a picture; the file gets the bytes as they arrived.
    if (reader.read().isNull())
        return;
    const int generation = m_generation;
    m_readingCache = true;  // busy until the file is written
    // Both copies of the path are taken now, while m_titles is this disc's; by the time the file
    // is written, the titles may be gone or another disc's.
    inPool<bool>([path = coverPath(), bytes] { return store(path, bytes); },
                 [this, generation, path = coverPath()](bool stored) {
                     // The disc has changed meanwhile: the file stays in the cache for its next
                     // visit, but is not shown now.
                     if (generation != m_generation)
                         return;
                     m_readingCache = false;
                     if (stored) {
                         m_coverFile = path;
                         emit changed();
                     }
                     if (!busy())
                         emit finished();
                 });
}

QString DiscLookup::answerPath() const
{
    return m_settings.cacheDir + QStringLiteral("/musicbrainz/") + m_discId;
}

// Needs m_titles set, with an id that isMusicBrainzId() accepted, as fetchCoverIfWanted() sees to.
QString DiscLookup::coverPath() const
{
    return m_settings.cacheDir + QStringLiteral("/covers/") + m_titles->releaseId;
}

// Runs on a worker, hence static and given all it needs. Each early return with fresh still false
// sends the look-up to the network, so a damaged or outdated entry costs one request and no more.
DiscLookup::CacheEntry DiscLookup::readCache(const QString &dir, const DiscFacts &facts)
{
    CacheEntry out;
    if (!isDiscId(facts.discId))
        return out;
    QFile file(dir + QStringLiteral("/musicbrainz/") + facts.discId);
    // The 100 bytes over the limit leave room for the first line, whose reading below is bounded
    // by the same number.
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxAnswerBytes + 100)
        return out;
    const QList<QByteArray> head = file.readLine(100).trimmed().split(' ');
    // The magic holds a space itself and so splits in two; with the time and the status, that
    // makes four parts.
    if (head.size() != 4 || head[0] + ' ' + head[1] != CacheMagic)
        return out;
    bool ok = false;
    const qint64 stored = head[2].toLongLong(&ok);
    const int status = head[3].toInt();
    if (!ok || (status != 200 && status != 404))
        return out;
    const qint64 age = QDateTime::currentSecsSinceEpoch() - stored;
    // An entry dated in the future, as after the clock was set back, counts as outdated.
    if (age < 0 || age > (status == 404 ? NotFoundLifetime : AnswerLifetime))
        return out;
    if (status == 404) {
        out.fresh = true;
        return out;
    }
    // The first line has been read already, so the rest of the file is the body alone.
    const auto answer = readAnswer(file.readAll(), facts);
    if (!answer)
        return out;
    out.fresh = true;
    out.titles = answer->titles;
    if (out.titles && isMusicBrainzId(out.titles->releaseId)) {
        // A cover has no age limit of its own: it is used for as long as the file is there.
        const QString cover = dir + QStringLiteral("/covers/") + out.titles->releaseId;
        if (QFile::exists(cover))
            out.coverFile = cover;
    }
    return out;
}

bool DiscLookup::store(const QString &path, const QByteArray &bytes)
{
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    // QSaveFile writes beside the target and puts the file in place at commit(), so a reader finds
    // the old entry or the new one, never half of one. A short write skips commit() and leaves the
    // old file.
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

void DiscLookup::writeCache(int status, const QByteArray &body)
{
    if (!isDiscId(m_discId))
        return;
    // A "not found" reads, for example, "tramelo-musicbrainz 1 1700000000 404", with nothing after
    // the line end.
    const QByteArray entry = QByteArray(CacheMagic) + ' '
        + QByteArray::number(QDateTime::currentSecsSinceEpoch()) + ' ' + QByteArray::number(status)
        + '\n' + body;
    // Written on a worker, as the disk may keep a writer waiting; nobody
    // waits for it.
    QThreadPool::globalInstance()->start([path = answerPath(), entry] { store(path, entry); });
}

}  // namespace lookup
