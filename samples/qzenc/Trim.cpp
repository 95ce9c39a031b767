// Trim.cpp - -ss/-t on the built-in readers.
#include "Trim.h"

#include <cstring>
#include <utility>

namespace qz {

namespace {

// Wraps a video or audio source in another source that drops its start and limits its length, or
// that has its first frame read ahead. Each wrapper owns the source inside, carries a copy of its
// format fields and passes its Error() on. The trimming wrappers only store their counts when made
// and skip on the first read. The read-ahead ones read while being made, so putting one around a
// trimmed source runs the whole skip at that point.
class TrimmedVideo : public VideoSource {
public:
    std::unique_ptr<VideoSource> in;
    int64_t skip = 0, left = -1;
    bool Next(std::vector<uint8_t>& buf) override {
        // skip drops only after a successful read, so an input that ends early leaves the rest of
        // the skip pending.
        for (; skip > 0; --skip)
            if (!in->Next(buf)) return false;
        // The limit is tested first, so no frame beyond it is read from the source. A negative
        // left never reaches 0 and means no limit.
        if (left == 0 || !in->Next(buf)) return false;
        if (left > 0) --left;
        return true;
    }
    std::string Error() const override { return in->Error(); }
};

class TrimmedAudio : public AudioSource {
public:
    std::unique_ptr<AudioSource> in;
    int64_t skip = 0, left = -1;
    std::vector<int16_t> scratch;
    int64_t Read(int16_t* out, int64_t nFrames) override {
        // Skips in blocks to keep scratch small: 10000 frames take reads of 4096, 4096 and 1808.
        // Short reads are fine, as only the frames received are subtracted.
        while (skip > 0) {
            const int64_t n = skip < 4096 ? skip : 4096;
            scratch.resize(static_cast<size_t>(n * nChannels));
            const int64_t got = in->Read(scratch.data(), n);
            if (got <= 0) return 0;
            skip -= got;
        }
        if (left >= 0 && nFrames > left) nFrames = left;
        if (nFrames <= 0) return 0;
        const int64_t got = in->Read(out, nFrames);
        if (left > 0 && got > 0) left -= got;
        return got;
    }
    std::string Error() const override { return in->Error(); }
};

class FirstReadVideo : public VideoSource {
public:
    std::unique_ptr<VideoSource> in;
    std::vector<uint8_t> first;
    bool haveFirst = false;
    bool Next(std::vector<uint8_t>& buf) override {
        if (!haveFirst) return in->Next(buf);
        haveFirst = false;
        // Hands the stored frame over without copying its bytes; the next line frees the buffer
        // the caller came with.
        buf.swap(first);
        first = std::vector<uint8_t>();
        return true;
    }
    std::string Error() const override { return in->Error(); }
};

class FirstReadAudio : public AudioSource {
public:
    std::unique_ptr<AudioSource> in;
    std::vector<int16_t> first;  // one sample frame
    bool haveFirst = false;
    int64_t Read(int16_t* out, int64_t nFrames) override {
        // A request for no frames leaves the stored one for a later call, since out has no room
        // for it.
        if (!haveFirst || nFrames <= 0) return in->Read(out, nFrames);
        haveFirst = false;
        std::memcpy(out, first.data(), first.size() * sizeof(int16_t));
        if (nFrames == 1) return 1;
        // Fills the rest of the request in the same call, so reads keep their size. If the source
        // gives nothing more, the stored frame still counts as 1.
        const int64_t got = in->Read(out + first.size(), nFrames - 1);
        return 1 + (got > 0 ? got : 0);
    }
    std::string Error() const override { return in->Error(); }
};

}  // namespace

std::unique_ptr<VideoSource> ReadFirstVideo(std::unique_ptr<VideoSource> in, bool* empty) {
    std::unique_ptr<FirstReadVideo> f(new FirstReadVideo);
    f->nWidth = in->nWidth;
    f->nHeight = in->nHeight;
    f->dFrameRate = in->dFrameRate;
    f->haveFirst = in->Next(f->first);
    *empty = !f->haveFirst;
    // Moved last, because the fields and the first frame are taken through in above.
    f->in = std::move(in);
    return std::unique_ptr<VideoSource>(f.release());
}

std::unique_ptr<AudioSource> ReadFirstAudio(std::unique_ptr<AudioSource> in, bool* empty) {
    std::unique_ptr<FirstReadAudio> f(new FirstReadAudio);
    f->nRate = in->nRate;
    f->nChannels = in->nChannels;
    // One sample per channel, and at least one element even for a channel count of 0.
    f->first.resize(static_cast<size_t>(in->nChannels > 0 ? in->nChannels : 1));
    f->haveFirst = in->Read(f->first.data(), 1) > 0;
    *empty = !f->haveFirst;
    f->in = std::move(in);
    return std::unique_ptr<AudioSource>(f.release());
}

std::unique_ptr<VideoSource> TrimVideo(std::unique_ptr<VideoSource> in, int64_t skip, int64_t count) {
    std::unique_ptr<TrimmedVideo> t(new TrimmedVideo);
    t->nWidth = in->nWidth;
    t->nHeight = in->nHeight;
    t->dFrameRate = in->dFrameRate;
    t->in = std::move(in);
    t->skip = skip;
    t->left = count;
    return std::unique_ptr<VideoSource>(t.release());
}

std::unique_ptr<AudioSource> TrimAudio(std::unique_ptr<AudioSource> in, int64_t skip, int64_t count) {
    std::unique_ptr<TrimmedAudio> t(new TrimmedAudio);
    t->nRate = in->nRate;
    t->nChannels = in->nChannels;
    t->in = std::move(in);
    t->skip = skip;
    t->left = count;
    return std::unique_ptr<AudioSource>(t.release());
}

}  // namespace qz
