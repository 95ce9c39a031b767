// Settings.h - qzenc's ffmpeg-style encoder flags (-crf, -preset, -g,
// -metadata, -x264-params, ...), turned into the per-file settings text of
// QZCreateFileWithSettings, and the table that --list prints of them.
#ifndef QZENC_SETTINGS_H
#define QZENC_SETTINGS_H

#include <cstdio>
#include <string>
#include <vector>

namespace qz {

struct Options;

// When args[i] is one of the settings flags: takes it (and its value, moving
// i on), adds its line to o.settings and sets *handled; false (said on
// stderr) for a flag without its value or with a value qzenc can tell is
// bad. Leaves *handled false for every other argument.
bool ParseSettingOption(const std::vector<std::string>& args, size_t& i, Options& o, bool* handled);

// The file's settings text: the flags' lines in the order given, one per
// line; empty when no flag was given (the file is then created with
// QZCreateFile). vbitrate is the file's video bit rate (--vb / -b:v), which
// an rc of abr or cbr takes when no bitrate line was given. expectedSecs is
// the length the inputs will give (-1 unknown, as from a pipe): with fast
// start and no format.duration line of the user's it becomes one, so that
// the writer reserves room for the index in front instead of rewriting the
// file at the close.
std::string SettingsText(const Options& o, double expectedSecs = -1);

// The usage lines of the flags.
void SettingsUsage(FILE* to);

// The settings each bundled encoder and format takes, with their ranges
// (for --list).
void PrintSettingsTable(FILE* to);

}  // namespace qz

#endif
