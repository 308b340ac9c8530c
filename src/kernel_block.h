// The loops shared by every kernel. A kernel supplies only how to turn a
// 64-byte block of input into a bit mask of its special bytes, and how to
// count what whole blocks add when escaped.
//
// Everything here has internal linkage: each kernel's unit compiles its own
// copy for its own instruction set, and the linker must never swap an AVX2
// copy into the path of a processor that lacks AVX2.
#ifndef CGIESC_KERNEL_BLOCK_H
#define CGIESC_KERNEL_BLOCK_H

#include <cstring>
#include <type_traits>

#include "escape_core.h"

namespace {

using cgiesc::kMaxReferenceLen;
using std::size_t;
using std::uint64_t;

// The per-byte helpers must melt into the loop that calls them.
#define CGIESC_INLINE inline __attribute__((always_inline))

// Each reference packed into a word with its length in the last byte, so
// that it is written with one 8-byte store and measured with one shift.
constexpr uint64_t pack_reference(const char *ref) {
    uint64_t word = 0;
    unsigned len = 0;
    for (; ref[len]; ++len) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        word |= uint64_t{static_cast<unsigned char>(ref[len])} << (56 - 8 * len);
#else
        word |= uint64_t{static_cast<unsigned char>(ref[len])} << (8 * len);
#endif
    }
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return word | len;
#else
    return word | uint64_t{len} << 56;
#endif
}

constexpr size_t reference_length(uint64_t word) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return word & 0xFF;
#else
    return word >> 56;
#endif
}

// Byte j of a packed reference.
constexpr unsigned char reference_char(uint64_t word, unsigned j) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return static_cast<unsigned char>(word >> (56 - 8 * j));
#else
    return static_cast<unsigned char>(word >> (8 * j));
#endif
}

// What each special byte adds when escaped; what the kernels' counts weigh
// their tallies by.
constexpr uint64_t kQuoteExtra = 5;       // "  -> &quot;
constexpr uint64_t kAmpAposExtra = 4;     // & ' -> &amp; &#39;
constexpr uint64_t kAngleExtra = 3;       // < > -> &lt; &gt;

// For kernels with a 16-entry byte shuffle. The five special bytes have
// five different low nibbles, so one lookup by low nibble names the only
// special byte a byte could be, and one compare tells whether it is. Other
// nibbles name a value whose low nibble differs from their own, which no
// byte equals; a shuffle that gives 0 for bytes with the high bit set gives
// a value those bytes never equal either.
constexpr unsigned char special_for_nibble(unsigned nibble) {
    return nibble == 0x2 ? '"' : nibble == 0x6 ? '&' : nibble == 0x7 ? '\'' : nibble == 0xC ? '<'
         : nibble == 0xE ? '>' : static_cast<unsigned char>(nibble ^ 1);
}
// And what that special byte adds when escaped.
constexpr unsigned char extra_for_nibble(unsigned nibble) {
    return static_cast<unsigned char>(nibble == 0x2 ? kQuoteExtra : nibble == 0x6 || nibble == 0x7 ? kAmpAposExtra
                                      : nibble == 0xC || nibble == 0xE ? kAngleExtra : 0);
}
// And its class, for the dense paths' tables: 1 to 5 (0: no special byte).
constexpr unsigned char class_for_nibble(unsigned nibble) {
    return nibble == 0x2 ? 1 : nibble == 0x6 ? 2 : nibble == 0x7 ? 3 : nibble == 0xC ? 4 : nibble == 0xE ? 5 : 0;
}
constexpr unsigned char kClassByte[6] = {0, '"', '&', '\'', '<', '>'};

struct NibbleTables {
    unsigned char special[16] = {};
    unsigned char extra[16] = {};
    unsigned char klass[16] = {};
    unsigned char class_length[16] = {};  // escaped length by class, 1 for clean
    constexpr NibbleTables() {
        for (unsigned k = 0; k < 16; ++k) {
            special[k] = special_for_nibble(k);
            extra[k] = extra_for_nibble(k);
            klass[k] = class_for_nibble(k);
        }
        for (unsigned k = 0; k < 16; ++k) class_length[klass[k]] = static_cast<unsigned char>(1 + extra[k]);
    }
};
constexpr NibbleTables kNibbles{};

struct ReferenceWords {
    uint64_t word[256] = {};
    constexpr ReferenceWords() {
        word[static_cast<unsigned char>('"')] = pack_reference("&quot;");
        word[static_cast<unsigned char>('&')] = pack_reference("&amp;");
        word[static_cast<unsigned char>('\'')] = pack_reference("&#39;");
        word[static_cast<unsigned char>('<')] = pack_reference("&lt;");
        word[static_cast<unsigned char>('>')] = pack_reference("&gt;");
    }
};

constexpr ReferenceWords kWords{};

// For kernels with a byte shuffle over 32-byte registers (two 16-byte
// lanes): dense blocks four input bytes a step. A group of four becomes at
// most 24 bytes, from one row of a table of the 6^4 groups of byte classes
// (clean, or one of the five special bytes): a byte shuffle of the four (in
// every lane) by the row puts each clean byte in its place, and the
// reference bytes come from the row itself, stored with the high bit set,
// which makes the shuffle give 0 there: the row less 0x80, saturated, is
// them, and 0 elsewhere. A group's row is its classes weighted 1, 6, 36 and
// 216, in input order. 41 KB, of which text touches few rows: the 206 real
// pages of the benchmarks 130, form fields 18.
constexpr size_t kQuadGroups = 6 * 6 * 6 * 6;

struct QuadTables {
    // A clean byte's place in the group, 0x80 plus a reference byte, or
    // 0x80 past the group's text.
    unsigned char row[kQuadGroups][32] = {};
    bool ok = true;  // no reference byte has the high bit set
    constexpr QuadTables() {
        for (size_t group = 0; group < kQuadGroups; ++group) {
            unsigned at = 0;
            for (unsigned k = 0, rest = static_cast<unsigned>(group); k < 4; ++k, rest /= 6) {
                if (rest % 6 == 0) {
                    row[group][at++] = static_cast<unsigned char>(k);
                    continue;
                }
                const uint64_t word = kWords.word[kClassByte[rest % 6]];
                for (unsigned j = 0; j < reference_length(word); ++j) {
                    ok = ok && reference_char(word, j) < 0x80;
                    row[group][at++] = static_cast<unsigned char>(0x80 | reference_char(word, j));
                }
            }
            for (unsigned j = at; j < 32; ++j) row[group][j] = 0x80;
        }
    }
};
alignas(32) constexpr QuadTables kQuads{};
static_assert(kQuads.ok, "a reference byte with the high bit set");
static_assert(4 * kMaxReferenceLen <= 32, "a group's text in one store");

// Writes the reference for special byte c at d; returns its length.
CGIESC_INLINE size_t put_reference(unsigned char *d, unsigned char c) {
    const uint64_t word = kWords.word[c];
    std::memcpy(d, &word, 8);
    return reference_length(word);
}

CGIESC_INLINE size_t count_trailing_zeros(uint64_t m) { return static_cast<unsigned>(__builtin_ctzll(m)); }

// Source and destination never overlap: the input is never the output.
// A 32-byte memcpy is two 16-byte moves in GCC's generic tuning, even where
// the kernel's instruction set has 32-byte ones; a vector type's move is one.
// A unit compiled for such a set defines CGIESC_MOVES_32 before it includes
// this file (GCC does not define __AVX__ under its target pragma); elsewhere
// GCC would move a 32-byte vector through the stack.
#ifdef CGIESC_MOVES_32
constexpr bool kMoves32 = true;
#else
constexpr bool kMoves32 = false;
#endif

template <size_t N>
CGIESC_INLINE void copy_fixed(unsigned char *dst, const unsigned char *src) {
    if constexpr (kMoves32 && N == 32) {
        typedef unsigned char Bytes32 __attribute__((vector_size(32), aligned(1), may_alias));
        *reinterpret_cast<Bytes32 *>(dst) = *reinterpret_cast<const Bytes32 *>(src);
    } else {
        std::memcpy(dst, src, N);
    }
}

// Copies len < Max (at most 64) bytes with two overlapping fixed-size moves,
// reading and writing nothing outside the range: no call into the C library
// for the short copies that dominate small inputs.
template <size_t Max = 65>
CGIESC_INLINE void copy_small(unsigned char *dst, const unsigned char *src, size_t len) {
    if (Max > 32 && len >= 32) {
        copy_fixed<32>(dst, src);
        copy_fixed<32>(dst + len - 32, src + len - 32);
    } else if (Max > 16 && len >= 16) {
        copy_fixed<16>(dst, src);
        copy_fixed<16>(dst + len - 16, src + len - 16);
    } else if (Max > 8 && len >= 8) {
        copy_fixed<8>(dst, src);
        copy_fixed<8>(dst + len - 8, src + len - 8);
    } else if (len >= 4) {
        copy_fixed<4>(dst, src);
        copy_fixed<4>(dst + len - 4, src + len - 4);
    } else if (len > 0) {
        dst[0] = src[0];
        dst[len / 2] = src[len / 2];
        dst[len - 1] = src[len - 1];
    }
}

// Copies a run of clean bytes as whole 32-byte moves, the first Head bytes
// unconditionally: reads up to 31 bytes past the run (at least Head in all)
// and writes as far; the writes are overwritten by what follows. Runs in
// markup are short, so one move; Head = 64 suits long runs, as in prose.
template <size_t Head = 32>
CGIESC_INLINE void copy_run_overreading(unsigned char *dst, const unsigned char *src, size_t len) {
    static_assert(Head % 32 == 0 && Head <= 512, "whole moves within the short-run loop");
    for (size_t k = 0; k < Head; k += 32) copy_fixed<32>(dst + k, src + k);
    if (len <= Head) return;
    if (len <= 512) {
        for (size_t k = Head; k < len; k += 32) copy_fixed<32>(dst + k, src + k);
    } else {
        std::memcpy(dst + Head, src + Head, len - Head);
    }
}

// copy_run_overreading as a type, so that passing it on keeps it inlined.
template <size_t Head>
struct Overreading {
    CGIESC_INLINE void operator()(unsigned char *dst, const unsigned char *src, size_t len) const {
        copy_run_overreading<Head>(dst, src, len);
    }
};

// Copies exactly len bytes.
CGIESC_INLINE void copy_exact(unsigned char *dst, const unsigned char *src, size_t len) {
    if (len <= 64) {
        copy_small(dst, src, len);
    } else {
        std::memcpy(dst, src, len);
    }
}

// Copies a run of clean bytes; avail (at least len) is how many bytes may be
// read from src.
CGIESC_INLINE void copy_run(unsigned char *dst, const unsigned char *src, size_t len, size_t avail) {
    if (len <= 32 ? avail >= 32 : avail - len >= 31) {
        copy_run_overreading(dst, src, len);
    } else {
        copy_exact(dst, src, len);
    }
}

// Kernels look at 64 bytes at a time. Block policy B supplies B::mask(p):
// bit k set when p[k] is special, for k < 64; and B::count(p, blocks): the
// bytes that escaping p[0, 64 * blocks) adds.
constexpr size_t kBlock = 64;

// Mask of the last, partial block p[0, len), 0 < len < kBlock, read without
// touching a byte outside the input: from the block that ends with the input
// when there is one (before counts the input bytes ahead of p), else from a
// zero-padded copy.
template <class B>
CGIESC_INLINE uint64_t tail_mask(const unsigned char *p, size_t len, size_t before) {
    if (before + len >= kBlock) return B::mask(p + len - kBlock) >> (kBlock - len);
    unsigned char tail[kBlock] = {};
    copy_small<kBlock>(tail, p, len);
    return B::mask(tail);
}

template <class B>
size_t find_blocks(const unsigned char *p, size_t n) {
    size_t i = 0;
    // A load that straddles two cache lines costs two, and a whole block at
    // an address that is not a multiple of 64 always does: after the first
    // block, read from the next 64-byte boundary on (overlapping the first).
    if (n >= 2 * kBlock) {
        const uint64_t m = B::mask(p);
        if (m) return count_trailing_zeros(m);
        i = kBlock - (reinterpret_cast<uintptr_t>(p) & (kBlock - 1));
    }
    for (; i + kBlock <= n; i += kBlock) {
        const uint64_t m = B::mask(p + i);
        if (m) return i + count_trailing_zeros(m);
    }
    if (i < n) {
        const uint64_t m = tail_mask<B>(p + i, n - i, i);
        if (m) return i + count_trailing_zeros(m);
    }
    return n;
}

// Where the first special byte of p[0, n) is, n a whole number of blocks:
// the find loop, out of line, for the escape loop to skip clean stretches.
template <class B>
__attribute__((noinline)) size_t skip_clean(const unsigned char *p, size_t n) {
    return find_blocks<B>(p, n);
}

// Clean blocks in a row after which the escape loop skips ahead out of
// line: prose has short clean stretches, a clean text one long one.
constexpr size_t kCleanBlocksBeforeSkip = 4;

// What escaping a zero-padded last block adds. Zero is not special.
template <class B>
CGIESC_INLINE uint64_t tail_count(const unsigned char *p, size_t len) {
    unsigned char tail[kBlock] = {};
    copy_small<kBlock>(tail, p, len);
    return B::count(tail, 1);
}

// B::count(p, blocks) gives what escaping p[0, 64 * blocks) adds.
template <class B>
uint64_t count_blocks(const unsigned char *p, size_t n) {
    const size_t whole = n / kBlock;
    uint64_t extra = whole ? B::count(p, whole) : 0;
    if (n % kBlock) extra += tail_count<B>(p + whole * kBlock, n % kBlock);
    return extra;
}

// Writes the run from p up to special byte j with copy(d, p, len), then
// j's reference, and moves d and p past them.
template <class Copy>
CGIESC_INLINE void put_run_and_reference(unsigned char *&d, const unsigned char *&p, const unsigned char *j,
                                         Copy copy) {
    const size_t len = static_cast<size_t>(j - p);
    copy(d, p, len);
    d += len;
    d += put_reference(d, *j);
    p = j + 1;
}

// Writes never pass the escaped length by more than one reference store's
// overshoot: a run copy that overreads only does so with at least as many
// input bytes still to come, each of which writes at least one byte.
static_assert(8 - 4 <= cgiesc::kWriteSlack, "slack too small for a reference store");

// A kernel may also expand blocks dense with special bytes in its own way:
// B::dense_block(mask) says which, and B::dense(blk, blocks, d) escapes the
// dense blocks from blk on, at most `blocks` whole ones (the first known
// dense), moves blk past them and returns the new d. Its writes may pass
// the escaped text as far as the write slack.
template <class B, class = void>
struct HasDense : std::false_type {};
template <class B>
struct HasDense<B, std::void_t<decltype(&B::dense)>> : std::true_type {};

// The short inputs' loop calls B::dense_short where the kernel has one,
// else B::dense. The pair expansion, inlined there, made clang's 16-byte
// calls 0.9 times as fast, so avx2 and neon give it out of line; avx512's
// keeps the old stop at the first block that is not dense.
template <class B, class = void>
struct HasDenseShort : std::false_type {};
template <class B>
struct HasDenseShort<B, std::void_t<decltype(&B::dense_short)>> : std::true_type {};

template <class B, bool Short>
CGIESC_INLINE unsigned char *call_dense(const unsigned char *&blk, size_t blocks, unsigned char *d) {
    if constexpr (Short && HasDenseShort<B>::value) {
        return B::dense_short(blk, blocks, d);
    } else {
        return B::dense(blk, blocks, d);
    }
}

// Hands a dense block and those after it to the kernel, after the run
// before it; false, and nothing done, when the kernel has no dense path or
// the block is not dense. Short: from the padded loop.
template <class B, bool Short = false>
CGIESC_INLINE bool put_dense(const unsigned char *&blk, size_t blocks, uint64_t m, const unsigned char *&p,
                             unsigned char *&d) {
    if constexpr (HasDense<B>::value) {
        if (!B::dense_block(m)) return false;
        const size_t len = static_cast<size_t>(blk - p);
        copy_run_overreading(d, p, len);
        d = call_dense<B, Short>(blk, blocks, d + len);
        p = blk;
        return true;
    } else {
        (void)blk, (void)blocks, (void)m, (void)p, (void)d;
        return false;
    }
}

// The dense path of kernels that expand by groups of four (kQuads).
// B::quad_steps(p, steps) writes a step for each of the block's 16 groups
// and returns the block's mask; B::put_quad(p, row, d) stores 32 bytes at
// d, the first of them what the four bytes at p become. A step is the byte
// offset of the group's row in kQuads plus its escaped length times 2^24:
// a length read from the table would put a load between one store's
// address and the next (this loop alone took 1.1 times as long on quotes).
constexpr unsigned kQuadLengthShift = 24;
static_assert(sizeof kQuads.row <= 1u << kQuadLengthShift, "offsets below the length");

// Writes groups From to To of the block at q; up to 28 bytes past their text.
template <class B, size_t From = 0, size_t To = 16>
CGIESC_INLINE unsigned char *put_quads(const unsigned char *q, const std::uint32_t *steps, unsigned char *d) {
    const unsigned char *const table = kQuads.row[0];
#pragma GCC unroll 16
    for (size_t k = From; k < To; ++k) {
        // One load and two shifts: clang would read the length with a load
        // of its own, and a group's loads limit the loop (its dense text
        // was 0.91 times as fast).
        std::uint32_t step = steps[k];
        __asm__("" : "+r"(step));
        B::put_quad(q + 4 * k, table + (step & ((1u << kQuadLengthShift) - 1)), d);
        d += step >> kQuadLengthShift;
    }
    return d;
}
static_assert(cgiesc::kWriteSlack >= 32 - 4, "slack too small for a group's store");

// Dense blocks from blk on, at most `blocks` of them, stopping at the first
// that is not dense: B::dense_short of the short inputs' loop.
template <class B>
CGIESC_INLINE unsigned char *expand_quads(const unsigned char *&blk, size_t blocks, unsigned char *d) {
    const unsigned char *p = blk;
    do {
        std::uint32_t steps[16];
        B::quad_steps(p, steps);
        d = put_quads<B>(p, steps, d);
        p += kBlock;
    } while (--blocks && B::dense_block(B::mask(p)));
    blk = p;
    return d;
}

// What keeps a kernel's dense stretch going (avx512, avx2, neon) after its first,
// dense block: four times the average count of special bytes over the last
// few blocks, each block adding its count and the older ones losing a
// quarter, above four times KeepAbove. It starts at the threshold, so that
// the first block always passes. The average moves slowly, so the branch
// that ends a stretch is well predicted where a branch on each block's
// class would mispredict wherever the classes mix.
template <unsigned KeepAbove>
struct RunningAverage {
    unsigned score = 4 * KeepAbove;
    // Adds a block with mask m; false when the average has fallen to the
    // threshold.
    CGIESC_INLINE bool keep(uint64_t m) {
        score = score - score / 4 + static_cast<unsigned>(__builtin_popcountll(m));
        return score > 4 * KeepAbove;
    }
};

// The dense path of kernels that expand by groups of four (B::dense):
// escapes the blocks from blk on, at most `blocks` of them (the first known
// dense), while the running average stays above B::kKeepAbove; moves blk
// past them and returns where the output goes on. Blocks are set up a chunk
// at a time, then expanded, so that the expansion never waits on its own
// set-up.
template <class B>
CGIESC_INLINE unsigned char *expand_quad_stretch(const unsigned char *&blk, size_t blocks, unsigned char *d) {
    static_assert(B::kDenseAbove >= B::kKeepAbove, "the first block, dense, must keep the average above the threshold");
    constexpr size_t kChunk = 8;
    std::uint32_t steps[kChunk][16];
    uint64_t masks[kChunk];
    RunningAverage<B::kKeepAbove> average;
    const unsigned char *p = blk;
    while (blocks) {
        const size_t most = blocks < kChunk ? blocks : kChunk;
        size_t n = 0;
        for (; n < most; ++n) {
            masks[n] = B::quad_steps(p + kBlock * n, steps[n]);
            if (!average.keep(masks[n])) break;
        }
        for (size_t b = 0; b < n; ++b) {
            // A clean half of a block is one 32-byte move: sparse blocks in
            // a stretch cost 16 groups otherwise, and the largest page (28%
            // clean blocks and 27% sparse among dense ones) was 0.88 times
            // as fast with avx2 as before the stretches (with clean halves
            // moved, about as fast; clean quarters, 0.87 and dense text
            // 0.85).
            const unsigned char *q = p + kBlock * b;
            if (masks[b] & 0xFFFFFFFF) {
                d = put_quads<B, 0, 8>(q, steps[b], d);
            } else {
                copy_fixed<32>(d, q);
                d += 32;
            }
            if (masks[b] >> 32) {
                d = put_quads<B, 8, 16>(q, steps[b], d);
            } else {
                copy_fixed<32>(d, q + 32);
                d += 32;
            }
        }
        p += kBlock * n;
        blocks -= n;
        if (n < most) break;
    }
    blk = p;
    return d;
}

template <class B>
size_t escape_blocks(const unsigned char *const src, const size_t n, unsigned char *const dst) {
    const unsigned char *const end = src + n;
    const unsigned char *p = src;  // first input byte not yet written
    const unsigned char *blk = src;
    unsigned char *d = dst;

    size_t clean_blocks = 0;  // clean blocks just passed

    // Blocks followed by at least another block: every run can move as
    // whole 32-byte copies, or 64-byte ones, without reading past the end.
    while (static_cast<size_t>(end - blk) >= 2 * kBlock) {
        uint64_t m = B::mask(blk);
        if (!m) {  // clean: nothing to write yet, nor to ask of a dense path
            blk += kBlock;
            // A long clean stretch (most of a clean text) goes to the find
            // loop, out of line, which keeps the kernel's tables in
            // registers: this loop calls out, so it reloads them for every
            // block. Short ones stay here, where a call would cost more.
            if (++clean_blocks == kCleanBlocksBeforeSkip) {
                clean_blocks = 0;
                const size_t room = static_cast<size_t>(end - blk) / kBlock * kBlock - kBlock;
                blk += skip_clean<B>(blk, room) / kBlock * kBlock;
            }
            continue;
        }
        clean_blocks = 0;
        if (put_dense<B>(blk, static_cast<size_t>(end - blk) / kBlock - 1, m, p, d)) continue;
        // One special byte in the block, as in prose: the run before it is
        // long, and one unconditional 64-byte move spares most runs the
        // branch on their length, which sparse text mispredicts.
        if (m && !(m & (m - 1))) {
            put_run_and_reference(d, p, blk + count_trailing_zeros(m), Overreading<64>{});
        } else {
            for (; m; m &= m - 1) put_run_and_reference(d, p, blk + count_trailing_zeros(m), Overreading<32>{});
        }
        blk += kBlock;
    }
    // The last bytes, with copies that stay inside the input.
    while (blk < end) {
        const size_t width = static_cast<size_t>(end - blk) < kBlock ? static_cast<size_t>(end - blk) : kBlock;
        uint64_t m = width == kBlock ? B::mask(blk) : tail_mask<B>(blk, width, static_cast<size_t>(blk - src));
        const auto copy = [end](unsigned char *to, const unsigned char *from, size_t len) {
            copy_run(to, from, len, static_cast<size_t>(end - from));
        };
        for (; m; m &= m - 1) put_run_and_reference(d, p, blk + count_trailing_zeros(m), copy);
        blk += width;
    }
    const size_t rest = static_cast<size_t>(end - p);
    copy_exact(d, p, rest);
    return static_cast<size_t>(d - dst) + rest;
}

// Every read may run up to cgiesc::kPadding bytes past the end, so each
// run moves as whole 32-byte copies and the last block needs no care.
template <class B>
size_t escape_padded(const unsigned char *const src, const size_t n, unsigned char *const dst) {
    static_assert(cgiesc::kPadding >= kBlock && cgiesc::kPadding >= 32, "padding too small");
    static_assert(cgiesc::kWriteSlack >= 32, "slack too small for the last run copy");
    const unsigned char *const end = src + n;
    const unsigned char *p = src;
    unsigned char *d = dst;
    for (const unsigned char *blk = src; blk < end;) {
        uint64_t m = B::mask(blk);
        const size_t left = static_cast<size_t>(end - blk);
        if (left < kBlock) {
            m &= (uint64_t{1} << left) - 1;
        } else if (put_dense<B, true>(blk, left / kBlock, m, p, d)) {
            continue;
        }
        for (; m; m &= m - 1) put_run_and_reference(d, p, blk + count_trailing_zeros(m), Overreading<32>{});
        blk += kBlock;
    }
    const size_t rest = static_cast<size_t>(end - p);
    copy_run_overreading(d, p, rest);
    return static_cast<size_t>(d - dst) + rest;
}

template <class B>
constexpr cgiesc::Kernel make_kernel(const char *name, unsigned needs, unsigned width) {
    return cgiesc::Kernel{name, needs, width, find_blocks<B>, count_blocks<B>, escape_blocks<B>, escape_padded<B>};
}

}  // namespace

#endif
