// AVX2 kernel: thirty-two bytes at a time. Compiled for AVX2 (with BMI1 and
// POPCNT, which every AVX2 processor has) whatever the build's target, and
// used only where the processor reports all three.
#include "escape_core.h"

#ifdef CGIESC_X86_KERNELS
// Everything from here to the end of the kernel, and nothing after it, is
// compiled for AVX2.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,popcnt")
#endif

#include <immintrin.h>

#define CGIESC_MOVES_32 1
#include "kernel_block.h"

namespace {

// The nibble tables of kernel_block.h, in both 128-bit lanes.
__m256i nibble_table(const unsigned char (&table)[16]) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(table)));
}

struct Avx2 {
    static __m256i load(const unsigned char *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
    // -1 in each special byte of v.
    static __m256i special(__m256i v) { return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(nibble_table(kNibbles.special), v), v); }

    static uint64_t mask(const unsigned char *p) { return half(p) | (half(p + 32) << 32); }
    static uint64_t half(const unsigned char *p) {
        return static_cast<std::uint32_t>(_mm256_movemask_epi8(special(load(p))));
    }

    // Adds up each byte's extra in byte lanes, and folds the lanes into
    // 64-bit ones before they can wrap: a block adds at most 10 to a lane.
    static uint64_t count(const unsigned char *p, size_t blocks) {
        const __m256i extras = nibble_table(kNibbles.extra);
        __m256i total = _mm256_setzero_si256();
        while (blocks) {
            const size_t batch = blocks < 25 ? blocks : 25;
            blocks -= batch;
            __m256i lanes = _mm256_setzero_si256();
            for (const unsigned char *stop = p + batch * 64; p < stop; p += 32) {
                const __m256i v = load(p);
                lanes = _mm256_add_epi8(lanes, _mm256_and_si256(special(v), _mm256_shuffle_epi8(extras, v)));
            }
            total = _mm256_add_epi64(total, _mm256_sad_epu8(lanes, _mm256_setzero_si256()));
        }
        const __m128i x = _mm_add_epi64(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
        return static_cast<uint64_t>(_mm_cvtsi128_si64(x)) +
               static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(x, x)));
    }

    // A block with more special bytes than this is expanded by groups of
    // four, and so are the blocks after it while the average count of
    // special bytes (RunningAverage) stays above kKeepAbove: a group costs
    // about the same whatever it holds, about 12.5 ns a block, against 18
    // to 24 ns for the loop over the special bytes of a block with 5 or more,
    // and the branches on each block's class mispredict less where classes
    // mix. Measured against avx512's settings, 4 and 3: these made the real
    // pages 1.07 times as fast and synthetic prose 0.95 (0.92 with clang),
    // whose rare blocks with four special bytes now start short stretches;
    // 4 and 2, 3 and 3, 6 and 3 gained nothing on the pages, 2 and 2 or 2
    // and 1 lost prose 0.82 or 0.69, and 8 and 8 lost the pages' gain.
    static constexpr unsigned kDenseAbove = 3;
    static constexpr unsigned kKeepAbove = 2;
    static bool dense_block(uint64_t m) { return static_cast<unsigned>(_mm_popcnt_u64(m)) > kDenseAbove; }

    // A group's step (kernel_block.h): its entry is its classes weighted
    // 1, 6, 36 and 216, times the row's 32 bytes, and its length its
    // bytes' escaped lengths; multiply-adds of byte pairs, then of word pairs.
    static uint64_t quad_steps(const unsigned char *p, std::uint32_t *steps) {
        const __m256i kinds = nibble_table(kNibbles.klass), lengths = nibble_table(kNibbles.class_length);
        const __m256i by_kind = _mm256_set1_epi16(1 | 6 << 8), by_kind_pair = _mm256_set1_epi32(32 | 32 * 36 << 16);
        const __m256i ones = _mm256_set1_epi8(1), one_pairs = _mm256_set1_epi16(1);
        uint64_t m = 0;
        for (size_t half = 0; half < 2; ++half) {
            const __m256i v = load(p + 32 * half), is_special = special(v);
            m |= uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(is_special))} << (32 * half);
            const __m256i kind = _mm256_and_si256(_mm256_shuffle_epi8(kinds, v), is_special);
            const __m256i entry = _mm256_madd_epi16(_mm256_maddubs_epi16(kind, by_kind), by_kind_pair);
            const __m256i length = _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(lengths, kind), ones), one_pairs);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(steps + 8 * half),
                                _mm256_add_epi32(entry, _mm256_slli_epi32(length, kQuadLengthShift)));
        }
        return m;
    }
    static void put_quad(const unsigned char *p, const unsigned char *row, unsigned char *d) {
        int four;
        std::memcpy(&four, p, 4);
        const __m256i codes = load(row);
        const __m256i placed = _mm256_shuffle_epi8(_mm256_set1_epi32(four), codes);
        const __m256i refs = _mm256_subs_epu8(codes, _mm256_set1_epi8(static_cast<char>(0x80)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(d), _mm256_or_si256(placed, refs));
    }

    static unsigned char *dense(const unsigned char *&blk, size_t blocks, unsigned char *d) {
        return expand_quad_stretch<Avx2>(blk, blocks, d);
    }
    // Out of line in the short inputs' loop (kernel_block.h), which stops
    // at the first block that is not dense.
    __attribute__((noinline)) static unsigned char *dense_short(const unsigned char *&blk, size_t blocks,
                                                                unsigned char *d) {
        return expand_quads<Avx2>(blk, blocks, d);
    }
};

}  // namespace

namespace cgiesc {
extern const Kernel kAvx2Kernel = make_kernel<Avx2>("avx2", kAvx2, 32);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
