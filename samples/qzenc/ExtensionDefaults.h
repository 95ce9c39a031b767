/*
 * ExtensionDefaults.h - what qzenc writes for an output file's extension
 * when the command line does not say: the file format and the video and
 * audio encoders (by FourCC), and whether the file is audio-only.
 */
#ifndef QZENC_EXTENSION_DEFAULTS_H
#define QZENC_EXTENSION_DEFAULTS_H

#include <string>

namespace qz {

struct ExtensionDefaults {
    const char* ext;      // lower case, without the dot
    const char* format;   // file format FourCC
    const char* vcodec;   // video encoder FourCC
    const char* acodec;   // audio encoder FourCC
    bool audioOnly;       // the video input is left out unless --vcodec is given
};

inline const ExtensionDefaults* FindExtensionDefaults(const std::string& ext) {
    static const ExtensionDefaults kTable[] = {
        {"avi", "AVI", "YV12", "PCMS", false},  {"y4m", "Y4M", "YV12", "PCMS", false},
        {"wav", "WAVE", "YV12", "PCMS", false}, {"mp4", "MP4", "H264", "AAC", false},
        {"m4a", "MP4", "H264", "AAC", true},    {"webm", "WEBM", "VP90", "OPUS", false},
        {"mkv", "MKV", "H264", "OPUS", false},  {"mp3", "MP3", "YV12", "MP3", false},
        {"flac", "FLAC", "YV12", "FLAC", false}, {"ogg", "OGG", "YV12", "VORB", false},
        {"opus", "OGG", "YV12", "OPUS", false},
    };
    for (const ExtensionDefaults& d : kTable)
        if (ext == d.ext) return &d;
    return nullptr;
}

}  // namespace qz

#endif
