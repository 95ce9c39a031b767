// The FFmpeg the codec plug-ins and qzenc's reader link holds every
// component they use: natively Debian's libraries, on the 32-bit build the
// ones scripts/build-codecs.sh configures with --disable-everything plus an
// explicit list (a name missing from that list, or one that the FFmpeg
// version does not know, shows up here).
#include <gtest/gtest.h>

#include <set>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace {

// Checks that the linked FFmpeg libraries carry the components listed in the test by name. Names
// walks one FFmpeg registry, chosen by index, and returns what it finds as a set; the test looks
// up each wanted name in the set its table row selects. Parsers have no names to compare, so they
// are opened by codec id, and the scaler and the resampler are called directly. An index outside
// the switch gives an empty set, so each name in such a row would be reported as missing.
std::set<std::string> Names(int kind) {
    std::set<std::string> s;
    void* it = nullptr;
    switch (kind) {
        case 0:
            // The iterator returns encoders and decoders mixed, so the filter matters: "aac" is
            // wanted as both, and one must not stand in for the other.
            while (const AVCodec* c = av_codec_iterate(&it))
                if (av_codec_is_encoder(c)) s.insert(c->name);
            break;
        case 1:
            while (const AVCodec* c = av_codec_iterate(&it))
                if (av_codec_is_decoder(c)) s.insert(c->name);
            break;
        case 2:
            while (const AVOutputFormat* f = av_muxer_iterate(&it)) s.insert(f->name);
            break;
        case 3:
            // Demuxers list several names in one ("mov,mp4,m4a,..."): the first counts.
            while (const AVInputFormat* f = av_demuxer_iterate(&it)) {
                const std::string n = f->name;
                // Without a comma find gives npos and substr keeps the whole name; "matroska,webm"
                // becomes "matroska".
                s.insert(n.substr(0, n.find(',')));
            }
            break;
        case 4:
            while (const AVBitStreamFilter* b = av_bsf_iterate(&it)) s.insert(b->name);
            break;
        // The 0 asks for the input protocols, those that can be opened for reading.
        case 5:
            while (const char* p = avio_enum_protocols(&it, 0)) s.insert(p);
            break;
        default:
            break;
    }
    return s;
}

// The index picks the case in Names while kind only words the failure message, so the two must be
// changed together.
struct Wanted {
    const char* kind;
    int index;
    std::set<std::string> names;
};

TEST(FfmpegComponents, EveryComponentThePluginsAndTheReaderUseIsThere) {
    const Wanted wanted[] = {
        {"encoder", 0, {"aac", "flac", "libmp3lame", "libopus", "libvorbis", "libvpx-vp9", "libaom-av1"}},
        {"decoder", 1, {"h264", "hevc", "vp8", "vp9", "mpeg1video", "mpeg2video", "mpeg4", "mjpeg", "prores",
                        "dnxhd", "rawvideo", "aac", "mp3", "mp2", "opus", "vorbis", "flac", "alac", "ac3", "eac3",
                        "pcm_s16le", "pcm_s16be", "pcm_s24le", "pcm_s24be", "pcm_s32le", "pcm_f32le", "pcm_f64le",
                        "pcm_u8", "libdav1d"}},
        {"muxer", 2, {"mp4", "ipod", "matroska", "webm", "mp3", "flac", "ogg", "opus"}},
        {"demuxer", 3, {"mov", "matroska", "avi", "mpegts", "mpeg", "ogg", "mp3", "flac", "wav", "yuv4mpegpipe",
                        "aac", "ac3", "eac3", "h264", "hevc", "ivf"}},
        {"bitstream filter", 4, {"aac_adtstoasc", "extract_extradata", "h264_mp4toannexb", "hevc_mp4toannexb",
                                 "vp9_superframe", "vp9_superframe_split"}},
        {"protocol", 5, {"file", "pipe"}},
    };
    for (const Wanted& w : wanted) {
        const std::set<std::string> have = Names(w.index);
        for (const std::string& n : w.names) EXPECT_EQ(have.count(n), 1u) << w.kind << " " << n << " is missing";
    }
    const AVCodecID parsers[] = {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC,  AV_CODEC_ID_VP8,  AV_CODEC_ID_VP9,
                                 AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MPEG4, AV_CODEC_ID_MJPEG, AV_CODEC_ID_AAC,
                                 AV_CODEC_ID_MP3,  AV_CODEC_ID_OPUS,  AV_CODEC_ID_VORBIS, AV_CODEC_ID_FLAC,
                                 AV_CODEC_ID_AC3,  AV_CODEC_ID_AV1};
    for (AVCodecID id : parsers) {
        AVCodecParserContext* p = av_parser_init(id);
        EXPECT_NE(p, nullptr) << "no parser for " << avcodec_get_name(id);
        if (p) av_parser_close(p);
    }
    // AV1 is decoded by dav1d, the decoder found for its codec id.
    const AVCodec* av1 = avcodec_find_decoder(AV_CODEC_ID_AV1);
    EXPECT_TRUE(av1 != nullptr && std::string(av1->name) == "libdav1d") << "no AV1 decoder, or not dav1d";
    // The scaler and the resampler are there too.
    SwsContext* sws = sws_getContext(64, 48, AV_PIX_FMT_YUV420P, 32, 24, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
    EXPECT_NE(sws, nullptr);
    sws_freeContext(sws);
    EXPECT_GT(swresample_version(), 0u);
}

}  // namespace
