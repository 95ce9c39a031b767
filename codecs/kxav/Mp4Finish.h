/*
 * Mp4Finish.h - turns a fragmented MP4 (a moov with empty sample tables and
 * mvex, then moof + mdat pairs) into a plain MP4 in place, without moving
 * the media data: the sample tables are built from the fragments' track
 * runs and point into the mdat payloads where they are, a new moov goes at
 * the end of the file, then every moof, the fragment index (mfra) and the
 * old moov are turned into 'free' boxes. Plain C++ on a table of I/O
 * callbacks, so that the tests run it on memory as well as on files.
 *
 * Order of the writes, so that the file reads whole at every step: the new
 * moov is written and synced first (the file is still the fragmented one:
 * a reader keeps the first moov); then one write turns the old moov into a
 * free box spanning everything up to the new moov (the plain file from
 * then on: the fragments are inside the free box); then the moofs and the
 * mfra are retyped as free; last the spanning box gets the old moov's own
 * size back, which brings the mdat boxes back to the top level.
 */
#ifndef KXAV_MP4FINISH_H
#define KXAV_MP4FINISH_H

#include "VexaTypes.h"

#include <cstdint>

namespace kxav {

/* The file under the finisher. Each callback returns 1 on success, 0 on a
 * failure (a short read or write counts as one). */
struct Mp4Io {
    void* ctx;
    /* Reads n bytes at offset at. */
    int32_t (*read)(void* ctx, uint64_t at, void* buf, uint32_t n);
    /* Writes n bytes at offset at (at may be the file's end: it grows). */
    int32_t (*write)(void* ctx, uint64_t at, const void* buf, uint32_t n);
    /* Hands what was written to the system (called between the steps; the
     * file adapter flushes its buffer, it does not wait for the disk). */
    int32_t (*sync)(void* ctx);
    /* The file's size when the finisher starts. */
    uint64_t size;
};

enum Mp4FinishResult : int32_t {
    kMp4Finished = 1,      /* the file is a plain MP4 now */
    kMp4NotFragmented = 2, /* nothing to do: no moof (already plain, or no samples) */
    kMp4Unreadable = -1,   /* boxes the finisher does not understand; the file is untouched */
    kMp4IoFailed = -2,     /* a read or write failed; the file is left readable (see above) */
    kMp4TooLarge = -3,     /* more samples than the tables hold; the file is untouched */
    kMp4NoRoom = 3,        /* the moov does not fit the space reserved in front; the file is untouched */
};

/* The plain form, in place. */
int32_t Mp4Finish(const Mp4Io& io);

/* Mp4Finish on a file by name. */
int32_t Mp4FinishFile(const VexaChar* path);

/* The plain form with the moov in front (fast start), written into out
 * from its offset 0: the ftyp, the new moov, then the media boxes as they
 * lie, the chunk offsets moved with them; in is only read. */
int32_t Mp4FinishFastStart(const Mp4Io& in, const Mp4Io& out);

/* The plain form with the moov in front, in place, into the free box that
 * the writer left after the fragmented moov (OutputFile::ReserveAfterHeader)
 * when the new moov fits it (the box's whole size, or with 8 bytes or more
 * to spare for a free box after it); kMp4NoRoom otherwise, the file
 * untouched (the caller then takes Mp4FinishFastStartFile). No media moves:
 * the new moov is the one Mp4Finish appends, and it is appended first, so
 * the file goes through Mp4Finish's steps and reads whole at each; then
 * the moov is written into the free box's payload (out of sight behind the
 * box's header) with the free box of the rest after it, synced; one 8-byte
 * write turns the box's header into the moov's (the file has two equal
 * moovs for that moment: readers take the first); last the appended copy
 * is turned into a free box. *length is then where the file's last media
 * box ends: what follows it is free boxes only, which the caller may cut
 * off (Mp4FinishInFrontFile does). */
int32_t Mp4FinishInFront(const Mp4Io& io, uint64_t* length);

/* Mp4FinishInFront on a file by name, the free boxes at its end cut off. */
int32_t Mp4FinishInFrontFile(const VexaChar* path);

/* The bytes that the sample tables of a finished MP4 of the given length
 * take at most, beyond the fragmented moov that the writer starts with:
 * what to reserve in front (with that moov's size) for Mp4FinishInFront.
 * From the counts of samples (frame rate; audio rate over the samples in
 * a codec frame) and of chunks (a fragment every half second and at each
 * key frame: four a second are counted), each video sample's entries
 * (size and composition offset: 12 bytes), each audio sample's (size and
 * a byte for the time table's runs: 5) and each chunk's (a 64-bit offset,
 * a chunk-table entry and a sync-sample entry, since a key frame starts a
 * chunk: 24), an eighth and 4 KiB on top. fps or audioRate 0 for
 * a file without that stream. Capped at kMp4MaxReserve. */
constexpr uint64_t kMp4MaxReserve = 64u * 1024 * 1024;
uint64_t Mp4IndexEstimate(double seconds, double fps, uint32_t audioRate, uint32_t audioFrame);

/* Mp4FinishFastStart on a file by name: written beside it (the name with
 * ".faststart" added), then renamed over it, so that the file is the
 * fragmented one or the finished one at every moment. On a failure the
 * file is untouched and the temporary one removed. */
int32_t Mp4FinishFastStartFile(const VexaChar* path);

/* A fragmented file that stays so, completed at its close in place: the
 * moov gets the whole file's durations (mvhd, tkhd, mdhd) and a mehd,
 * growing into the free box after it (the writer leaves one there,
 * OutputFile::ReserveAfterHeader); the fragment index (mfra) is moved with
 * it. kMp4TooLarge when the room is not there (the file is untouched). */
int32_t Mp4CompleteFragmented(const Mp4Io& io);
int32_t Mp4CompleteFragmentedFile(const VexaChar* path);

/* Where a fragmented file's last whole fragment ends: the file's size when
 * it ends in whole boxes, else the start of the fragment (moof + mdat) that
 * is cut, or of the cut box after the last fragment. 0 when it is not an
 * MP4 that holds a moov. */
uint64_t Mp4WholeLength(const Mp4Io& io);

/* Cuts a fragmented file that a failed write left ending in a torn
 * fragment back to its last whole one (readers refuse a file cut inside a
 * moof). kMp4Finished when the file ends whole now (cut or not). */
int32_t Mp4TrimFile(const VexaChar* path);

/* A short text for a result (for the log). */
const char* Mp4FinishText(int32_t result);

}  // namespace kxav

#endif
