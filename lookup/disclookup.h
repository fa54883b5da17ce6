// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The disc's titles from MusicBrainz, for the discs whose CD-TEXT names
// nothing (most of them). A look-up is a GET of the web service's disc id
// resource and, when the release has a front cover, one of its 250-pixel
// picture from the Cover Art Archive; both run on the caller's event loop
// through Qt Network, so no thread ever waits on the network and Quit
// drops whatever is in flight.
//
// What is sent: the disc id, in the address, and a User-Agent naming the
// program, its version and a contact address, as MusicBrainz asks. At most
// one request is in flight and one starts a second; each has 10 s to
// finish; 503 and 429 are retried after their Retry-After, three times at
// most; a 404 is an answer (the disc is not known). Nothing is said to the
// user when a look-up fails: the disc then simply has no titles.
//
// Cache files are read and written on Qt's thread pool, never on the
// caller's thread. Answers are kept in the user's cache (one file per disc id, with its
// date) and used for 30 days, a 404 for 3 days; a body that does not read
// as an answer is never kept. `lookup=false` under [musicbrainz] in
// tramelo.conf turns it all off: no request, no cache read.

#include "answer.h"
#include "cdaudio/discsource.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace lookup {

struct Settings
{
    bool enabled = true;
    QUrl service;   // MusicBrainz, or TRAMELO_MUSICBRAINZ_URL
    QUrl coverArt;  // the Cover Art Archive, or TRAMELO_COVERART_URL
    QString cacheDir;

    // From the environment, the user's tramelo.conf and Qt's cache location.
    static Settings fromEnvironment();
};

// How long answers are kept, in seconds.
inline constexpr qint64 AnswerLifetime = 30 * 24 * 3600;
inline constexpr qint64 NotFoundLifetime = 3 * 24 * 3600;
inline constexpr int TransferLimitMs = 10000;
inline constexpr int MaxRetries = 3;
inline constexpr int RequestSpacingMs = 1000;
// A cover's file and its decoded picture.
inline constexpr qsizetype MaxCoverBytes = 2 * 1024 * 1024;
inline constexpr int MaxCoverSide = 1200;

QByteArray userAgent();
QUrl discIdUrl(const QUrl &service, const QString &discId);

// The facts of a disc the choice of a release uses.
DiscFacts discFacts(const cdaudio::Toc &toc);

class DiscLookup : public QObject
{
    Q_OBJECT
public:
    explicit DiscLookup(Settings settings, QObject *parent = nullptr);
    ~DiscLookup() override;

    // Looks up the disc of this table of contents, unless it is the disc
    // looked up last: titles of the cache at once, or of an answer later.
    void lookUp(const cdaudio::Toc &toc);
    // Forgets the disc (it was released, or another one came).
    void clear();

    QString discId() const { return m_discId; }
    const std::optional<DiscTitles> &titles() const { return m_titles; }
    // The front cover's file in the cache, once it has been fetched.
    QString coverFile() const { return m_coverFile; }
    bool busy() const;

signals:
    // The disc's titles or cover arrived, or were forgotten.
    void changed();
    // The look-up of the current disc has ended, with or without titles.
    void finished();

private:
    enum class Fetch { Answer, Cover };
    void schedule(Fetch what, int delayMs);
    void send();
    void answered(QNetworkReply *reply);
    void coverArrived(QNetworkReply *reply);
    void useAnswer(const QByteArray &body);
    void fetchCoverIfWanted();
    QString answerPath() const;
    QString coverPath() const;
    void writeCache(int status, const QByteArray &body);

    // What the cache holds for a disc, read on a worker.
    struct CacheEntry
    {
        bool fresh = false;  // an entry young enough to use: no request
        std::optional<DiscTitles> titles;
        QString coverFile;
    };
    static CacheEntry readCache(const QString &dir, const DiscFacts &facts);
    static bool store(const QString &path, const QByteArray &bytes);
    // `work` on Qt's thread pool, then `then` with its result here, unless
    // this object is gone by then.
    template<typename Result, typename Work, typename Then>
    void inPool(Work work, Then then);

    Settings m_settings;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QPointer<QNetworkReply> m_reply;
    QTimer *m_wait = nullptr;
    QElapsedTimer m_sinceRequest;
    Fetch m_next = Fetch::Answer;
    bool m_pending = false;
    bool m_readingCache = false;
    // Counts the discs looked up, so that a worker's late result for an
    // earlier one is dropped.
    int m_generation = 0;
    int m_retries = 0;
    DiscFacts m_facts;
    QString m_discId;
    std::optional<DiscTitles> m_titles;
    QString m_coverFile;
};

}  // namespace lookup
