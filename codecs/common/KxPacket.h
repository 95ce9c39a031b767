/*
 * KxPacket.h - how the codec plug-ins' encoders hand compressed packets, the
 * codec's configuration and their delayed output to the container formats.
 *
 * The manager passes an encoder's output buffer to the file format unread:
 * pfnEncode fills pOutBuf, and the format's write callback receives the same
 * bytes. Compressed streams need more than the bytes of one frame: a time
 * stamp pair (B-frames are stored in decode order), the key-frame flag, the
 * codec's configuration for the container's header (SPS/PPS,
 * AudioSpecificConfig, OpusHead, Vorbis headers, FLAC STREAMINFO) and the
 * encoder's start delay. So an encoder of this family fills its output
 * buffer with packet records, and a format of this family reads them. Both
 * sides include only this header and VexaPlugin.h, so an encoder in one
 * module (kxx264) feeds the formats of another (kxav), and a third-party
 * encoder can do the same.
 *
 * Output buffer of one pfnEncode (or one drain call): zero or more records,
 * back to back, and the returned count is their total size. A record is
 *     KxPacketHeader                    (nHeaderSize bytes, 56 today)
 *     codec configuration               (nConfigSize bytes, may be 0)
 *     packet data                       (nDataSize bytes, may be 0)
 * with no padding; readers use memcpy, the buffer need not be aligned.
 * 0 records (count 0) is an encoder that holds its input back (lookahead,
 * or too few samples for a codec frame); the format's write then succeeds
 * without storing anything.
 *
 * The first record of a stream carries the configuration (nConfigSize > 0
 * for codecs that have one) and nInitialPadding; later records repeat the
 * configuration only when it changes: FLAC's STREAMINFO, final only at the
 * end (sample count, MD5), comes again in the last record, which may hold
 * no packet data. A format
 * that must write its header before any packet (MP4, Matroska) holds the
 * records back until every stream of the file has given its first record,
 * or until the close.
 *
 * Delayed output at the close. The manager gives the close step only the
 * encoders' extra values (pfnGetVideoExtra / pfnGetAudioExtra, then the
 * format's pfnSetVideoExtra / pfnSetAudioExtra, before pfnClose; encoders are
 * destroyed after pfnClose). An encoder of this family sets
 *     extra 1 = address of its static KxDrainTable (below),
 *     extra 2 = its own instance handle,
 *     video extras 3 and 4 = 0,
 * and the format, in its set-extra callback, calls pfnDrain(handle, buffer,
 * capacity) again and again, storing the records each call returns, until
 * a call returns 0 (or less: an error, logged). A format looks at the extra
 * values only when the stream's packets carried KX_PACKET_MAGIC and the
 * table carries KX_DRAIN_MAGIC; any other encoder's extras are ignored.
 *
 * Time stamps are in units of nTimeBaseNum / nTimeBaseDen seconds, fixed
 * for the stream: 1 / sample rate for audio, the frame duration as an exact
 * fraction for video (1001 / 30000 for 29.97). Video pts counts frames as
 * the host wrote them, from 0; dts may start below 0 (B-frame delay). Audio
 * pts counts samples, 0 being the host's first sample: an encoder that
 * primes its output starts with a record whose pts is -nInitialPadding, and
 * the container records the padding (edit list, Opus pre-skip, codec delay)
 * so that decoders start at the host's first sample.
 *
 * Errors: pfnEncode returns a negative count when it cannot encode (a
 * refused size, a library error, logged by the encoder); the manager then
 * calls no write. A format's write returns 0 for a negative nSize, for a
 * buffer that is not a sequence of whole records, and for records of a
 * codec other than the stream's.
 *
 * Plain C99 and C++.
 */
#ifndef KX_PACKET_H
#define KX_PACKET_H

#include "VexaPlugin.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KX_PACKET_MAGIC VEXA_FOURCC('K', 'X', 'P', 'K')
#define KX_DRAIN_MAGIC  VEXA_FOURCC('K', 'X', 'D', 'R')

/* KxPacketHeader.dwFlags */
#define KX_PACKET_KEY 0x1u /* a key frame (every audio packet of these codecs is one) */

/* Value an encoder of this family leaves behind the manager's flags pointer
 * for a record set holding a key frame (the AVI key-frame flag). */
#define KX_WRITE_FLAG_KEY 0x10u

typedef struct KxPacketHeader {
    uint32_t dwMagic;         /*  0 KX_PACKET_MAGIC */
    uint32_t nHeaderSize;     /*  4 sizeof(KxPacketHeader); readers skip what they do not know */
    uint32_t nConfigSize;     /*  8 bytes of codec configuration behind the header */
    uint32_t nDataSize;       /* 12 bytes of packet data behind the configuration */
    int64_t  llPts;           /* 16 presentation time, in the stream's time base */
    int64_t  llDts;           /* 24 decode time, in the stream's time base */
    int32_t  nDuration;       /* 32 in the stream's time base; 0 only when unknown */
    uint32_t dwFlags;         /* 36 KX_PACKET_* */
    int32_t  nTimeBaseNum;    /* 40 time base numerator, > 0 */
    int32_t  nTimeBaseDen;    /* 44 time base denominator, > 0 */
    int32_t  nInitialPadding; /* 48 priming samples before the host's first (audio), else 0 */
    uint32_t dwReserved;      /* 52 0 */
} KxPacketHeader;

VEXA_STATIC_ASSERT(sizeof(KxPacketHeader) == 56, KxPacketHeader_size);
VEXA_STATIC_ASSERT(offsetof(KxPacketHeader, llPts) == 16, KxPacketHeader_llPts);
VEXA_STATIC_ASSERT(offsetof(KxPacketHeader, llDts) == 24, KxPacketHeader_llDts);
VEXA_STATIC_ASSERT(offsetof(KxPacketHeader, nDuration) == 32, KxPacketHeader_nDuration);
VEXA_STATIC_ASSERT(offsetof(KxPacketHeader, nTimeBaseNum) == 40, KxPacketHeader_nTimeBaseNum);
VEXA_STATIC_ASSERT(offsetof(KxPacketHeader, nInitialPadding) == 48, KxPacketHeader_nInitialPadding);

/* Take the encoder's delayed output: fill pOutBuf (at most nOutCapacity
 * bytes) with records as pfnEncode does and return their size; 0 once
 * nothing is left, below 0 on an error. Called only between the encoder's
 * last pfnEncode and its pfnDestroy. */
typedef int32_t (VEXA_CALL *KxDrainFn)(VexaHandle hEncoder, void* pOutBuf, int32_t nOutCapacity);

/* Static in the encoder's module; its address is extra value 1. */
typedef struct KxDrainTable {
    uint32_t  dwMagic;  /* 0 KX_DRAIN_MAGIC */
    KxDrainFn pfnDrain; /* 4 */
} KxDrainTable;

VEXA_STATIC_ASSERT(offsetof(KxDrainTable, pfnDrain) == sizeof(void*), KxDrainTable_pfnDrain);
#if VEXA_LAYOUT_32
VEXA_STATIC_ASSERT(sizeof(KxDrainTable) == 8, KxDrainTable_size);
#endif

#ifdef __cplusplus
}
#endif

#endif /* KX_PACKET_H */
