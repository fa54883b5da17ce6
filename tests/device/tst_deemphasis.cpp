// SPDX-License-Identifier: GPL-3.0-or-later
// The de-emphasis filter against the 50/15 µs curve, tone by tone, and
// against sox's deemph on the same music.

#include "cdaudio/deemphasis.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <random>
#include <vector>

using cdaudio::Deemphasis;

namespace {

// Shared by the tones and the WAV header, so that sox takes the samples at the rate they were made
// for.
constexpr int Rate = 44100;

// Interleaved stereo, the same on both channels: a count of 44100 frames gives 88200 samples. The
// amplitude must stay within 16 bits, as nothing clamps it.
std::vector<std::int16_t> tone(double frequency, int frames, double amplitude = 16000)
{
    std::vector<std::int16_t> out(std::size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        const auto v =
            std::int16_t(std::lround(amplitude * std::sin(2 * M_PI * frequency * i / Rate)));
        out[std::size_t(2 * i)] = v;
        out[std::size_t(2 * i + 1)] = v;
    }
    return out;
}

// Takes both channels together. The start counts samples, not frames, and must lie before the end,
// or the mean divides by zero.
double rms(const std::vector<std::int16_t> &samples, std::size_t from)
{
    double sum = 0;
    for (std::size_t i = from; i < samples.size(); ++i)
        sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(samples.size() - from));
}

// The numbers are copied in the machine's byte order, which is WAV's own on a little-endian
// machine.
QByteArray wav(const std::vector<std::int16_t> &samples)
{
    QByteArray out;
    auto u32 = [&](quint32 v) { out.append(reinterpret_cast<const char *>(&v), 4); };
    auto u16 = [&](quint16 v) { out.append(reinterpret_cast<const char *>(&v), 2); };
    const auto bytes = quint32(samples.size() * 2);
    out.append("RIFF");
    // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for
    // the data header make 36.
    u32(36 + bytes);
    out.append("WAVEfmt ");
    // The format chunk's 16 bytes: PCM, two channels, the rate, 176400 bytes a second, 4 bytes a
    // frame, 16 bits a sample.
    u32(16);
    u16(1);
    u16(2);
    u32(Rate);
    u32(Rate * 4);
    u16(4);
    u16(16);
    out.append("data");
    u32(bytes);
    out.append(reinterpret_cast<const char *>(samples.data()), qsizetype(bytes));
    return out;
}

}  // namespace

class TestDeemphasis : public QObject
{
    Q_OBJECT
private slots:
    void curve_data();
    void curve();
    void asSoxDoes();
};

void TestDeemphasis::curve_data()
{
    QTest::addColumn<double>("frequency");
    QTest::addColumn<double>("decibels");
    // 10·log10((1 + (ωτ₂)²) / (1 + (ωτ₁)²)), τ₁ = 50 µs, τ₂ = 15 µs.
    QTest::newRow("1 kHz") << 1000.0 << -0.37;
    QTest::newRow("3 kHz") << 3000.0 << -2.43;
    // Here ωτ₁ = 1.571 and ωτ₂ = 0.471, so 10·log10(1.222 / 3.467) = -4.53.
    QTest::newRow("5 kHz") << 5000.0 << -4.53;
    QTest::newRow("10 kHz") << 10000.0 << -7.60;
    QTest::newRow("16 kHz") << 16000.0 << -9.04;
}

void TestDeemphasis::curve()
{
    QFETCH(double, frequency);
    QFETCH(double, decibels);
    std::vector<std::int16_t> samples = tone(frequency, Rate);
    // Skips the first 4410 frames, a tenth of a second, in which the filter is still settling. The
    // level afterwards is taken over the same stretch.
    const double before = rms(samples, 2 * 4410);
    // One filter serves all 75 calls of 588 frames; the count passed to it is in frames, half the
    // samples.
    Deemphasis filter;
    // In pieces, as sectors come: the state runs on from one to the next.
    for (std::size_t at = 0; at < samples.size(); at += 2 * 588)
        filter.process(samples.data() + at,
                       long(std::min<std::size_t>(588, (samples.size() - at) / 2)));
    // A ratio of amplitudes, hence 20 and not 10: half the level would be -6.02 dB.
    const double gain = 20 * std::log10(rms(samples, 2 * 4410) / before);
    QVERIFY2(std::abs(gain - decibels) < 0.1, qPrintable(QString::number(gain)));
}

// Needs the sox program on the path, and fails without it.
void TestDeemphasis::asSoxDoes()
{
    // Music enough: tones all over the band over noise, near full scale.
    std::vector<std::int16_t> music(std::size_t(2 * Rate * 2));
    // A fixed seed, so that repeated runs filter the same music.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 1500);
    for (std::size_t i = 0; i < music.size() / 2; ++i) {
        // Six tones of 3500 reach at most 21000, which leaves room for the noise; the clamps below
        // catch a rare peak before it would wrap. The added f gives each tone its own phase.
        double v = noise(random);
        for (const double f : {220.0, 1000.0, 3000.0, 7000.0, 12000.0, 16000.0})
            v += 3500 * std::sin(2 * M_PI * f * double(i) / Rate + f);
        music[2 * i] = std::int16_t(std::lround(std::clamp(v, -32768.0, 32767.0)));
        // The right channel is inverted and halved, so mixing up the channels or their filter
        // states would show.
        music[2 * i + 1] = std::int16_t(std::lround(std::clamp(-v * 0.5, -32768.0, 32767.0)));
    }
    QTemporaryDir dir;
    QFile in(dir.filePath(QStringLiteral("in.wav")));
    QVERIFY(in.open(QIODevice::WriteOnly) && in.write(wav(music)) > 0);
    // Closing writes out what is still buffered, before sox reads the file.
    in.close();
    const QString out = dir.filePath(QStringLiteral("out.wav"));
    QProcess sox;
    sox.start(QStringLiteral("sox"), {in.fileName(), out, QStringLiteral("deemph")});
    QVERIFY2(sox.waitForFinished(30000) && sox.exitCode() == 0, sox.readAllStandardError());
    QFile theirs(out);
    QVERIFY(theirs.open(QIODevice::ReadOnly));
    const QByteArray soxWav = theirs.readAll();
    // Searched for, since sox's header need not be as long as ours; the 8 bytes are the chunk's
    // name and size.
    const qsizetype data = soxWav.indexOf("data") + 8;
    // The comparison below reads as many samples from sox's file as the music has, so the lengths
    // must agree first.
    QCOMPARE(soxWav.size() - data, qsizetype(music.size() * 2));

    // A copy, because the filter works in place.
    std::vector<std::int16_t> ours = music;
    Deemphasis filter;
    filter.process(ours.data(), long(ours.size() / 2));
    const auto *soxSamples = reinterpret_cast<const std::int16_t *>(soxWav.constData() + data);
    double residual = 0;
    double signal = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const double d = double(ours[i]) - soxSamples[i];
        residual += d * d;
        signal += double(soxSamples[i]) * soxSamples[i];
    }
    // A ratio of energies, hence 10: at -60 dB the difference holds a millionth of the signal's
    // energy. Identical samples give minus infinity, which passes too.
    const double decibels = 10 * std::log10(residual / signal);
    qInfo("residual against sox: %.1f dB", decibels);
    QVERIFY2(decibels < -60, qPrintable(QString::number(decibels)));
}

QTEST_APPLESS_MAIN(TestDeemphasis)
#include "tst_deemphasis.moc"
