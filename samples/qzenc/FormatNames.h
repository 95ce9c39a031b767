/*
 * FormatNames.h - file formats by the names ffmpeg's -f knows them by, for
 * qzenc's -f: "mp4", "matroska", "webm", ... in any case, mapped to the
 * catalogue's FourCCs. A name not in the table is taken as a FourCC.
 */
#ifndef QZENC_FORMAT_NAMES_H
#define QZENC_FORMAT_NAMES_H

#include <string>

namespace qz {

// The FourCC text (as ExtensionDefaults.h writes it) for a format name, or
// null when the name is not one of them. name is compared in lower case.
inline const char* FormatFourCCByName(const std::string& lowerName) {
    static const struct {
        const char* name;
        const char* fourcc;
    } kNames[] = {
        {"mp4", "MP4"},   {"m4a", "MP4"},   {"ipod", "MP4"},     {"matroska", "MKV"}, {"mkv", "MKV"},
        {"webm", "WEBM"}, {"avi", "AVI"},   {"wav", "WAVE"},     {"wave", "WAVE"},    {"ogg", "OGG"},
        {"oga", "OGG"},   {"opus", "OGG"},  {"mp3", "MP3"},      {"flac", "FLAC"},    {"y4m", "Y4M"},
        {"yuv4mpegpipe", "Y4M"},
    };
    for (const auto& n : kNames)
        if (lowerName == n.name) return n.fourcc;
    return nullptr;
}

}  // namespace qz

#endif
