// NEON kernel: sixteen bytes at a time, four to a block. Advanced SIMD is
// part of every aarch64 processor, so it needs no run-time check.
#include "kernel_block.h"

#ifdef CGIESC_NEON_KERNEL
#include <arm_neon.h>

namespace {

struct Neon {
    // 0xFF in each special byte of v: the nibble lookup of kernel_block.h.
    // The table lookup takes the whole byte as its index, so the index is
    // the low nibble alone.
    static uint8x16_t special(uint8x16_t v, uint8x16_t table) {
        return vceqq_u8(vqtbl1q_u8(table, vandq_u8(v, vdupq_n_u8(0x0F))), v);
    }

    // No byte-mask instruction: give each byte of a compare its bit within
    // its group of eight, then add neighbours until one byte holds a group.
    static uint64_t mask(const unsigned char *p) {
        const uint8x16_t table = vld1q_u8(kNibbles.special);
        static constexpr uint8_t kBits[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
        const uint8x16_t bits = vld1q_u8(kBits);
        const uint8x16_t m0 = vandq_u8(special(vld1q_u8(p), table), bits);
        const uint8x16_t m1 = vandq_u8(special(vld1q_u8(p + 16), table), bits);
        const uint8x16_t m2 = vandq_u8(special(vld1q_u8(p + 32), table), bits);
        const uint8x16_t m3 = vandq_u8(special(vld1q_u8(p + 48), table), bits);
        uint8x16_t sum = vpaddq_u8(vpaddq_u8(m0, m1), vpaddq_u8(m2, m3));
        sum = vpaddq_u8(sum, sum);
        return vgetq_lane_u64(vreinterpretq_u64_u8(sum), 0);
    }

    // Adds up each byte's extra in byte lanes and folds them before they
    // can wrap: a block adds at most 20 to a lane.
    static uint64_t count(const unsigned char *p, size_t blocks) {
        const uint8x16_t table = vld1q_u8(kNibbles.special);
        const uint8x16_t extras = vld1q_u8(kNibbles.extra);
        uint64_t extra = 0;
        while (blocks) {
            const size_t batch = blocks < 12 ? blocks : 12;
            blocks -= batch;
            uint8x16_t lanes = vdupq_n_u8(0);
            for (const unsigned char *stop = p + batch * 64; p < stop; p += 16) {
                const uint8x16_t v = vld1q_u8(p);
                const uint8x16_t weights = vqtbl1q_u8(extras, vandq_u8(v, vdupq_n_u8(0x0F)));
                lanes = vaddq_u8(lanes, vandq_u8(special(v, table), weights));
            }
            extra += vaddlvq_u8(lanes);
        }
        return extra;
    }

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // A block with more special bytes than this is expanded by groups of
    // four (kernel_block.h), and so are the blocks after it while the
    // average holds: avx2's settings, measured there; none is measured on
    // arm64 here.
    static constexpr unsigned kDenseAbove = 3;
    static constexpr unsigned kKeepAbove = 2;
    static bool dense_block(uint64_t m) { return static_cast<unsigned>(__builtin_popcountll(m)) > kDenseAbove; }

    // A group's step (kernel_block.h): its entry is its classes weighted
    // 1, 6, 36 and 216, times the row's 32 bytes, and its length its
    // bytes' escaped lengths.
    static uint64_t quad_steps(const unsigned char *p, std::uint32_t *steps) {
        const uint8x16_t table = vld1q_u8(kNibbles.special), kinds = vld1q_u8(kNibbles.klass);
        const uint8x16_t lengths = vld1q_u8(kNibbles.class_length);
        for (size_t q = 0; q < 4; ++q) {
            const uint8x16_t v = vld1q_u8(p + 16 * q);
            const uint8x16_t kind = vandq_u8(vqtbl1q_u8(kinds, vandq_u8(v, vdupq_n_u8(0x0F))), special(v, table));
            const uint16x8_t kind_pairs = vreinterpretq_u16_u8(kind);
            // Byte pairs, then word pairs, as in input order.
            const uint32x4_t pairs = vreinterpretq_u32_u16(
                vmlaq_n_u16(vandq_u16(kind_pairs, vdupq_n_u16(0xFF)), vshrq_n_u16(kind_pairs, 8), 6));
            const uint32x4_t entry = vmlaq_n_u32(vandq_u32(pairs, vdupq_n_u32(0xFFFF)), vshrq_n_u32(pairs, 16), 36);
            const uint32x4_t length = vpaddlq_u16(vpaddlq_u8(vqtbl1q_u8(lengths, kind)));
            vst1q_u32(steps + 4 * q, vaddq_u32(vshlq_n_u32(entry, 5), vshlq_n_u32(length, kQuadLengthShift)));
        }
        return mask(p);
    }
    static void put_quad(const unsigned char *p, const unsigned char *row, unsigned char *d) {
        std::uint32_t four;
        std::memcpy(&four, p, 4);
        const uint8x16_t group = vreinterpretq_u8_u32(vdupq_n_u32(four)), high = vdupq_n_u8(0x80);
        const uint8x16_t low_codes = vld1q_u8(row), high_codes = vld1q_u8(row + 16);
        vst1q_u8(d, vorrq_u8(vqtbl1q_u8(group, low_codes), vqsubq_u8(low_codes, high)));
        vst1q_u8(d + 16, vorrq_u8(vqtbl1q_u8(group, high_codes), vqsubq_u8(high_codes, high)));
    }
    static unsigned char *dense(const unsigned char *&blk, size_t blocks, unsigned char *d) {
        return expand_quad_stretch<Neon>(blk, blocks, d);
    }
    // Out of line in the short inputs' loop, as avx2's.
    __attribute__((noinline)) static unsigned char *dense_short(const unsigned char *&blk, size_t blocks,
                                                                unsigned char *d) {
        return expand_quads<Neon>(blk, blocks, d);
    }
#endif
};

}  // namespace

namespace cgiesc {
extern const Kernel kNeonKernel = make_kernel<Neon>("neon", kNeon, 16);
}

#endif
