// AvSources.cpp - AvInput as a VideoSource / AudioSource.
#include "AvSources.h"

namespace qz {

namespace {

// Adapts one opened AvInput to the VideoSource and AudioSource interfaces: the two factories copy
// its picture and sound properties once, and later reads and error queries go straight to the
// borrowed pointer.
class AvVideo : public VideoSource {
public:
    AvInput* in = nullptr;
    bool Next(std::vector<uint8_t>& buf) override { return in->NextVideo(buf); }
    std::string Error() const override { return in->Error(); }
};

class AvAudio : public AudioSource {
public:
    AvInput* in = nullptr;
    int64_t Read(int16_t* out, int64_t nFrames) override { return in->ReadAudio(out, nFrames); }
    // Video and audio sources made from the same input report the same error text, whichever kind
    // was being read.
    std::string Error() const override { return in->Error(); }
};

}  // namespace

std::unique_ptr<VideoSource> AvVideoSource(AvInput* in) {
    std::unique_ptr<AvVideo> v(new AvVideo);
    v->in = in;
    v->nWidth = in->Width();
    v->nHeight = in->Height();
    v->dFrameRate = in->FrameRate();
    return std::unique_ptr<VideoSource>(v.release());
}

std::unique_ptr<AudioSource> AvAudioSource(AvInput* in) {
    std::unique_ptr<AvAudio> a(new AvAudio);
    a->in = in;
    // Rate and channels must match what ReadAudio delivers: six channels mixed down to two are
    // announced as 2.
    a->nRate = in->SampleRate();
    a->nChannels = in->Channels();
    return std::unique_ptr<AudioSource>(a.release());
}

}  // namespace qz
