#!/usr/bin/env python3
"""Writes the seed corpus: a few hand-picked cases per fuzz target, encoded
the way the targets decode their input (little-endian integers read from the
front; Range(lo, hi) reads one byte for spans up to 256 values, two up to
65536, four beyond). Run from anywhere; rewrites tests/fuzz/corpus/."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u8(v):
    return struct.pack('<B', v & 0xFF)


def u16(v):
    return struct.pack('<H', v & 0xFFFF)


def u32(v):
    return struct.pack('<I', v & 0xFFFFFFFF)


def rng(lo, hi, v):
    """Bytes that make Range(lo, hi) give v."""
    span = hi - lo + 1
    off = v - lo
    if span > 0xFFFF:
        return u32(off)
    if span > 0xFF:
        return u16(off)
    return u8(off)


def scaler(chroma, mode_index, sw, sh, sr, dw, dh, dr, empty=0, sstride=0, dstride=0):
    """sr, dr: rectangles (x, y, w, h) in their planes."""
    b = u8(1 if chroma else 0) + u8(mode_index)
    b += rng(1, 256, sw) + rng(1, 256, sh)
    x, y, w, h = sr
    b += rng(0, sw - 1, x) + rng(1, sw - x, w) + rng(0, sh - 1, y) + rng(1, sh - y, h)
    b += rng(0, 3, sstride)
    b += rng(1, 256, dw) + rng(1, 256, dh)
    x, y, w, h = dr
    b += rng(0, dw - 1, x) + rng(1, dw - x, w) + rng(0, dh - 1, y) + rng(1, dh - y, h)
    b += u8(empty) + rng(0, 17, dstride)
    return b + bytes((i * 37 + 11) & 0xFF for i in range(64))


def resampler(chans, src_rate_index, dst_rate_index, cap_sel, feeds):
    """feeds: (size selector byte, extra bytes, sample style, read byte)."""
    b = u8(chans) + u8(src_rate_index)
    if not chans & 4:
        b += u8(dst_rate_index)
    b += u8(cap_sel)
    for sel, extra, style, read in feeds:
        b += u8(sel) + extra + u8(style) + u8(read)
    return b


def mediafile(sessions):
    b = u8(len(sessions) - 1)
    for s in sessions:
        b += s
    return b


def write(target, name, data):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


def main():
    # Scaler: modes index kModes = {0, 1, 2, 0, 1, 2, 3, -1, INT32_MIN, INT32_MAX}.
    write('fuzz_scaler', 'luma-bilinear-up', scaler(False, 0, 8, 6, (1, 1, 6, 4), 40, 30, (3, 2, 33, 25)))
    write('fuzz_scaler', 'luma-nearest-down', scaler(False, 1, 200, 40, (0, 0, 200, 40), 64, 20, (0, 1, 64, 17), 0, 3, 5))
    write('fuzz_scaler', 'chroma-bilinear-odd', scaler(True, 2, 37, 21, (3, 1, 33, 19), 51, 33, (5, 3, 41, 27), 0, 1, 9))
    write('fuzz_scaler', 'chroma-nearest-one-row', scaler(True, 4, 16, 16, (0, 0, 16, 16), 20, 10, (1, 3, 17, 1)))
    write('fuzz_scaler', 'bad-mode', scaler(False, 6, 9, 9, (0, 0, 9, 9), 9, 9, (0, 0, 9, 9)))
    # Resampler: rate index < 128 picks kRates[i % 13] = {8000, 11025, 16000,
    # 22050, 32000, 44100, 48000, 96000, 192000, 1, 2, 3, 400000}.
    feeds = [(4, u16(1000), 0, 1), (2, b'', 1, 2), (3, u32(9000), 4, 3), (0, b'', 0, 4)]
    write('fuzz_resampler', 'stereo-44k-to-48k', resampler(3, 5, 6, 0, feeds))
    write('fuzz_resampler', 'mono-to-stereo-small-capacity', resampler(2, 6, 2, 1, feeds))
    write('fuzz_resampler', 'stereo-to-mono-down', resampler(1, 8, 0, 2 + 4 * 0, [(4, u16(1500), 2, 2)] * 3 + feeds))
    write('fuzz_resampler', 'same-rate-mono', resampler(4, 3, 0, 0, feeds))
    write('fuzz_resampler', 'one-hz-up', resampler(0, 9, 4, 5, [(0 + 8, b'', 0, 2), (4, u16(3), 0, 2)]))
    # Three to eight channels: 8 | (count - 3) << 4 | (0 kept, 1 to two, 2 to one, 3 outside the table).
    write('fuzz_resampler', 'six-kept-48k-to-44k', resampler(8 | 3 << 4, 6, 5, 0, feeds))
    write('fuzz_resampler', 'six-to-stereo-48k-to-44k', resampler(8 | 3 << 4 | 1, 6, 5, 0, feeds))
    write('fuzz_resampler', 'eight-to-mono-same-rate', resampler(8 | 5 << 4 | 2 | 4, 6, 0, 0, feeds))
    write('fuzz_resampler', 'three-to-four-refused', resampler(8 | 0 << 4 | 3, 5, 6, 0, feeds[:2]))
    # Media file: one session each. Flags 0: format with audio, video and
    # audio on, both records given, 16 bits. Sides: byte b < 232 is 1 + b % 40.
    def session(flags, W, H, T, aspect, scale, rate, ch, same, sw=None, sh=None, S=None, hrate=None, hch=None, ops=b''):
        b = u8(flags) + u8(W - 1) + u8(H - 1) + u8(T) + u8(aspect) + u8(scale) + u8(rate) + u8(ch - 1) + u8(same)
        if not same & 1:
            b += u8(sw - 1)
        if not same & 2:
            b += u8(sh - 1)
        if not same & 4:
            b += u8(S)
        if not same & 8:
            b += u8(hrate)
        if not same & 16:
            b += u8(hch - 1)
        return b + ops
    video = u8(0)   # a frame
    audio = u8(1) + u16(1200) + u8(0)
    ops = u8(6) + video + audio + video + audio + video + u8(2) + u8(0) + u8(0)
    # Frame rates index kRates = {0, 25, 30, 29.97, 50, 24, 12.5, 60, ...};
    # sample rates {44100, 48000, 22050, 8000, ...}; modes {0, 1, 2, 3, 4, -1, ...}.
    write('fuzz_mediafile', 'letterbox-16x9', mediafile([session(0, 32, 18, 1, 2, 0, 0, 2, 0, 20, 16, 2, 1, 2, ops)]))
    write('fuzz_mediafile', 'scale-down-nearest', mediafile([session(0, 12, 9, 1, 0, 1, 1, 1, 0, 31, 27, 4, 0, 2, ops)]))
    write('fuzz_mediafile', 'same-size', mediafile([session(0, 16, 8, 1, 0, 0, 0, 2, 0x1F, ops=ops)]))
    write('fuzz_mediafile', 'odd-sizes-two-lives',
          mediafile([session(0, 7, 5, 2, 3, 2, 2, 1, 0, 9, 3, 3, 3, 1, ops),
                     session(0, 15, 11, 0, 4, 0, 0, 2, 0, 5, 5, 1, 0, 2, ops)]))


if __name__ == '__main__':
    main()
