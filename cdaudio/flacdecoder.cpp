// SPDX-License-Identifier: GPL-3.0-or-later
#include "flacdecoder.h"

#include "cdformat.h"
#include "dynamiclibrary.h"

#include <FLAC/stream_decoder.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

namespace cdaudio {

namespace {

// Serves byte ranges of a FLAC file's decoded 16-bit stereo from a single decoded frame held in
// memory. read() copies what that frame holds and calls reach() for the next sample it lacks,
// which decodes onward or seeks. libFLAC then calls back, before its own call returns, into the
// static callbacks, which get the same Private as their client pointer and share its file
// position, frame and error flag. A failed reach() has to be followed by recover(), as read()
// does, or the stale error flag would fail later reads too.
#define TRAMELO_FLAC_FUNCTIONS(X) \
    X(FLAC__stream_decoder_new) \
    X(FLAC__stream_decoder_delete) \
    X(FLAC__stream_decoder_init_stream) \
    X(FLAC__stream_decoder_finish) \
    X(FLAC__stream_decoder_flush) \
    X(FLAC__stream_decoder_reset) \
    X(FLAC__stream_decoder_get_state) \
    X(FLAC__stream_decoder_process_single) \
    X(FLAC__stream_decoder_seek_absolute)

// load() stops at the first missing name and leaves the later pointers null, so `loaded`, not a
// single pointer, tells whether the set can be called.
struct Libflac
{
    TRAMELO_DL_MEMBERS(TRAMELO_FLAC_FUNCTIONS)
    bool loaded = false;
};

const Libflac &libflac()
{
    static const Libflac lib = [] {
        Libflac loading;
        loading.loaded = loading.load(TRAMELO_LIBFLAC);
        return loading;
    }();
    return lib;
}

// Nearer than this past the decoded frame, decoding on is cheaper than a seek.
constexpr std::int64_t DecodeOnSamples = SampleRate;

}  // namespace

bool flacAvailable()
{
    return libflac().loaded;
}

struct FlacDecoder::Private
{
    int fd = -1;
    // pread() leaves the descriptor's own offset alone, so this is the only cursor and a seek
    // merely assigns it.
    std::int64_t position = 0;  // of the next byte libFLAC reads
    FLAC__StreamDecoder *decoder = nullptr;
    bool ready = false;
    bool faulty = false;  // libFLAC reported an error since the last read
    std::uint64_t frames = 0;
    // The last frame decoded, interleaved, and its first sample.
    std::vector<char> frame;
    std::int64_t frameStart = 0;

    std::int64_t frameSamples() const { return std::int64_t(frame.size() / 4); }

    static FLAC__StreamDecoderReadStatus onRead(const FLAC__StreamDecoder *, FLAC__byte buffer[],
                                                size_t *bytes, void *client)
    {
        auto *self = static_cast<Private *>(client);
        for (;;) {
            const ssize_t got = ::pread(self->fd, buffer, *bytes, off_t(self->position));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                *bytes = 0;
                return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
            }
            *bytes = std::size_t(got);
            self->position += got;
            return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                            : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
        }
    }
    static FLAC__StreamDecoderSeekStatus onSeek(const FLAC__StreamDecoder *, FLAC__uint64 to,
                                                void *client)
    {
        // A target past the end is not refused here: the next pread() there returns 0 bytes, which
        // onRead reports as the end of the stream.
        static_cast<Private *>(client)->position = std::int64_t(to);
        return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
    }
    static FLAC__StreamDecoderTellStatus onTell(const FLAC__StreamDecoder *, FLAC__uint64 *at,
                                                void *client)
    {
        *at = FLAC__uint64(static_cast<Private *>(client)->position);
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }
    static FLAC__StreamDecoderLengthStatus onLength(const FLAC__StreamDecoder *,
                                                    FLAC__uint64 *length, void *client)
    {
        struct stat info
        {
        };
        if (::fstat(static_cast<Private *>(client)->fd, &info) != 0)
            return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
        *length = FLAC__uint64(info.st_size);
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }
    static FLAC__bool onEof(const FLAC__StreamDecoder *, void *client)
    {
        auto *self = static_cast<Private *>(client);
        struct stat info
        {
        };
        return ::fstat(self->fd, &info) != 0 || self->position >= std::int64_t(info.st_size);
    }
    static FLAC__StreamDecoderWriteStatus onWrite(const FLAC__StreamDecoder *,
                                                  const FLAC__Frame *frame,
                                                  const FLAC__int32 *const buffer[], void *client)
    {
        auto *self = static_cast<Private *>(client);
        // Every frame of a stream the scanner let through is 16-bit stereo;
        // one that says otherwise is damage.
        if (frame->header.channels != 2 || frame->header.bits_per_sample != 16
            || frame->header.number_type != FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER)
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        const unsigned samples = frame->header.blocksize;
        self->frame.resize(std::size_t(samples) * 4);
        unsigned char *out = reinterpret_cast<unsigned char *>(self->frame.data());
        // libFLAC hands over one array per channel; the bytes go out left then right, low byte
        // first, so a sample of -2 (0xfffe) becomes fe ff.
        for (unsigned i = 0; i < samples; ++i) {
            for (int channel = 0; channel < 2; ++channel) {
                const auto value = std::uint16_t(std::int16_t(buffer[channel][i]));
                *out++ = static_cast<unsigned char>(value & 0xff);
                *out++ = static_cast<unsigned char>(value >> 8);
            }
        }
        self->frameStart = std::int64_t(frame->header.number.sample_number);
        ++self->frames;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    static void onError(const FLAC__StreamDecoder *, FLAC__StreamDecoderErrorStatus, void *client)
    {
        // The callback has no return value and the decode call may still report success after an
        // error, so reach() must look at this flag.
        static_cast<Private *>(client)->faulty = true;
    }

    bool holds(std::int64_t sample) const
    {
        return !frame.empty() && sample >= frameStart && sample < frameStart + frameSamples();
    }

    // Decodes until the frame holding `sample` is there: on from the last
    // frame when it lies just ahead, else from a seek.
    bool reach(std::int64_t sample)
    {
        const Libflac &lib = libflac();
        const std::int64_t frameEnd = frameStart + frameSamples();
        // With a frame covering samples 0 to 4095 and sample 5000 wanted, frameEnd is 4096 and the
        // gap 904, so one more frame is decoded instead of seeking.
        if (!frame.empty() && sample >= frameEnd && sample - frameEnd < DecodeOnSamples) {
            while (!holds(sample) && frameStart <= sample) {
                // At the end of the stream process_single() succeeds without a new frame, and the
                // unchanged count is what ends the loop.
                const std::uint64_t before = frames;
                if (!lib.FLAC__stream_decoder_process_single(decoder) || faulty || frames == before)
                    return false;
            }
            return holds(sample);
        }
        // Cleared first so that the old frame cannot be taken for the seek's result. The seek
        // itself delivers a frame through onWrite, possibly cut to begin at the sample wanted.
        frame.clear();
        return lib.FLAC__stream_decoder_seek_absolute(decoder, FLAC__uint64(sample)) && !faulty
            && holds(sample);
    }

    void recover()
    {
        const Libflac &lib = libflac();
        // An empty frame sends the next reach() to its seek branch, whatever position the failure
        // left.
        frame.clear();
        faulty = false;
        // A failed seek leaves the decoder waiting for a flush; an aborted
        // frame, for a reset.
        if (!lib.FLAC__stream_decoder_flush(decoder)
            || lib.FLAC__stream_decoder_get_state(decoder)
                != FLAC__STREAM_DECODER_SEARCH_FOR_FRAME_SYNC)
            lib.FLAC__stream_decoder_reset(decoder);
    }
};

FlacDecoder::FlacDecoder(int fd) : d(std::make_unique<Private>())
{
    d->fd = fd;
    const Libflac &lib = libflac();
    if (!lib.loaded)
        return;
    d->decoder = lib.FLAC__stream_decoder_new();
    // d.get() stays the same address for the decoder's whole life, as the class can be neither
    // copied nor moved. When this fails, ready stays false and read() refuses each call.
    d->ready = d->decoder
        && lib.FLAC__stream_decoder_init_stream(
               d->decoder, &Private::onRead, &Private::onSeek, &Private::onTell, &Private::onLength,
               &Private::onEof, &Private::onWrite, nullptr, &Private::onError, d.get())
            == FLAC__STREAM_DECODER_INIT_STATUS_OK;
}

FlacDecoder::~FlacDecoder()
{
    // A null decoder also covers the case of libFLAC not loaded, where the function pointers may
    // be null.
    if (d->decoder) {
        libflac().FLAC__stream_decoder_finish(d->decoder);
        libflac().FLAC__stream_decoder_delete(d->decoder);
    }
}

bool FlacDecoder::read(std::int64_t at, char *dst, std::size_t bytes)
{
    if (!d->ready)
        return false;
    std::int64_t sample = at / 4;
    std::size_t left = bytes / 4;
    while (left > 0) {
        if (!d->holds(sample) && !d->reach(sample)) {
            // dst may already hold the samples copied before the failure.
            d->recover();
            return false;
        }
        const std::int64_t frameEnd = d->frameStart + d->frameSamples();
        // One request can span frames: 588 samples (2352 bytes) from sample 4000 of a frame ending
        // at 4096 take 96, then 492 from the next frame.
        const std::size_t take = std::min<std::size_t>(left, std::size_t(frameEnd - sample));
        std::memcpy(dst, d->frame.data() + (sample - d->frameStart) * 4, take * 4);
        dst += take * 4;
        sample += std::int64_t(take);
        left -= take;
    }
    return true;
}

}  // namespace cdaudio
