// libjpeg's whole-image coefficient arrays kept compact: every block row outside the few that libjpeg
// is working on is stored as one bit mask of its non-zero coefficients per block, then those
// coefficients in order, most of them in a byte. A progressive photograph's blocks are mostly zeros, so this takes a fraction
// of the 128 bytes a block takes whole; the coefficients read back are the ones written.
// Everything here is called from inside libjpeg, which reports failures by jumping out of its calls:
// nothing with a destructor is live in these functions, and memory comes from malloc.
#include "image/jpeg_blocks.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include <jerror.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace image_detail {

namespace {

constexpr std::size_t COEFFICIENTS = DCTSIZE2;  // 64 per block

// One block row: a mask per block, then the non-zero coefficients of all blocks in order (see pack_row).
// No bytes for a row that is all zeros (as every row is before the first scan reaches it).
struct CompactRow {
    std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
};

[[noreturn]] void fail_out_of_memory(j_common_ptr info) {
    // The number tells this case apart from libjpeg's own ones, as those of its memory manager do.
    ERREXIT1(info, JERR_OUT_OF_MEMORY, 20);
    std::abort();  // error_exit does not return
}

void* allocate(j_common_ptr info, std::size_t bytes) {
    void* memory = std::malloc(bytes);
    if (!memory) fail_out_of_memory(info);
    return memory;
}

// Bit k set where coefficient k of the block is not zero. Every block row of the image passes through
// here once for each scan that reaches it, so x86-64's SSE2 (which every such processor has) compares
// sixteen coefficients at a time; elsewhere the plain loop.
std::uint64_t nonzero_mask(const JCOEF* block) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t zeros = 0;
    for (std::size_t group = 0; group < COEFFICIENTS / 16; ++group) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * group));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * group + 8));
        const __m128i zero_bytes = _mm_packs_epi16(_mm_cmpeq_epi16(low, zero), _mm_cmpeq_epi16(high, zero));
        zeros |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(zero_bytes))) << (16 * group);
    }
    return ~zeros;
#else
    std::uint64_t mask = 0;
    for (std::size_t k = 0; k < COEFFICIENTS; ++k) mask |= std::uint64_t{block[k] != 0} << k;
    return mask;
#endif
}

// Most coefficients of a photograph are small: a non-zero one from -127 to 127 takes one byte, and the
// few others take the byte WIDE and then two bytes of their own, kept apart after the row's count of them.
constexpr std::int8_t WIDE = -128;

// The room pack_row needs for `count` blocks at most (every coefficient non-zero and wide).
std::size_t packing_room(std::size_t count) {
    return sizeof(std::uint32_t) + count * (sizeof(std::uint64_t) + COEFFICIENTS * (1 + sizeof(JCOEF)));
}

// Writes the compact form of `count` blocks to `out`, which has packing_room(count) bytes: the masks,
// the number of wide coefficients, the wide ones, then a byte for every non-zero one. Returns its size,
// 0 when every coefficient is zero.
std::size_t pack_row(const JBLOCK* blocks, std::size_t count, std::uint8_t* out) {
    auto* masks = reinterpret_cast<std::uint64_t*>(out);
    std::uint8_t* const wide_count_at = out + count * sizeof(std::uint64_t);
    auto* const wide = reinterpret_cast<JCOEF*>(wide_count_at + sizeof(std::uint32_t));
    // The bytes go to the end of the room first, and after the wide coefficients once their number is known.
    auto* const narrow = reinterpret_cast<std::int8_t*>(out + packing_room(count) - count * COEFFICIENTS);
    JCOEF* next_wide = wide;
    std::int8_t* next = narrow;
    for (std::size_t b = 0; b < count; ++b) {
        const std::uint64_t mask = nonzero_mask(blocks[b]);
        masks[b] = mask;
        for (std::uint64_t left = mask; left != 0; left &= left - 1) {
            const JCOEF value = blocks[b][std::countr_zero(left)];
            if (value > WIDE && value <= 127) {
                *next++ = static_cast<std::int8_t>(value);
            } else {
                *next++ = WIDE;
                *next_wide++ = value;
            }
        }
    }
    if (next == narrow) return 0;
    const auto wide_count = static_cast<std::uint32_t>(next_wide - wide);
    std::memcpy(wide_count_at, &wide_count, sizeof wide_count);
    const auto bytes = static_cast<std::size_t>(next - narrow);
    std::memmove(next_wide, narrow, bytes);
    return static_cast<std::size_t>(reinterpret_cast<std::uint8_t*>(next_wide) - out) + bytes;
}

void unpack_row(const CompactRow& row, JBLOCK* blocks, std::size_t count) {
    std::memset(blocks, 0, count * sizeof(JBLOCK));
    if (!row.bytes) return;
    const auto* masks = reinterpret_cast<const std::uint64_t*>(row.bytes);
    const std::uint8_t* const wide_count_at = row.bytes + count * sizeof(std::uint64_t);
    std::uint32_t wide_count = 0;
    std::memcpy(&wide_count, wide_count_at, sizeof wide_count);
    const auto* next_wide = reinterpret_cast<const JCOEF*>(wide_count_at + sizeof(std::uint32_t));
    const auto* next = reinterpret_cast<const std::int8_t*>(next_wide + wide_count);
    for (std::size_t b = 0; b < count; ++b)
        for (std::uint64_t mask = masks[b]; mask != 0; mask &= mask - 1) {
            const std::int8_t value = *next++;
            blocks[b][std::countr_zero(mask)] = value == WIDE ? *next_wide++ : value;
        }
}

}  // namespace

struct CompactBlocks::Array {
    CompactBlocks* owner;
    Array* next;
    JDIMENSION blocks_per_row, rows, max_access;
    CompactRow* compact;      // one per block row of the image
    JBLOCK* window;           // max_access rows of whole blocks
    JBLOCKROW* window_rows;   // what libjpeg gets: a pointer to each row of the window
    std::uint8_t* packing;    // room for the compact form of one row at its largest
    JDIMENSION window_start = 0, window_count = 0;
    bool written = false;     // the window holds rows newer than their compact form
};

namespace {

// Puts the window's rows back into their compact form, when libjpeg may have written them.
void store_window(j_common_ptr info, CompactBlocks::Array& array, std::ptrdiff_t& growth) {
    if (!array.written) return;
    for (JDIMENSION i = 0; i < array.window_count; ++i) {
        CompactRow& row = array.compact[array.window_start + i];
        const std::size_t size = pack_row(array.window_rows[i], array.blocks_per_row, array.packing);
        growth += static_cast<std::ptrdiff_t>(size) - static_cast<std::ptrdiff_t>(row.size);
        if (size == 0) {
            std::free(row.bytes);
            row = {};
            continue;
        }
        if (size != row.size) {
            void* resized = std::realloc(row.bytes, size);
            if (!resized) fail_out_of_memory(info);
            row.bytes = static_cast<std::uint8_t*>(resized);
            row.size = size;
        }
        std::memcpy(row.bytes, array.packing, size);
    }
    array.written = false;
}

// Fills the window with whole rows from `start` on (or the last max_access rows, near the end).
void load_window(CompactBlocks::Array& array, JDIMENSION start) {
    if (start + array.max_access > array.rows) start = array.rows > array.max_access ? array.rows - array.max_access : 0;
    array.window_start = start;
    array.window_count = std::min(array.max_access, array.rows - start);
    for (JDIMENSION i = 0; i < array.window_count; ++i)
        unpack_row(array.compact[start + i], array.window_rows[i], array.blocks_per_row);
}

}  // namespace

CompactBlocks::~CompactBlocks() {
    while (arrays_) {
        Array* array = arrays_;
        arrays_ = array->next;
        for (JDIMENSION row = 0; row < array->rows; ++row) std::free(array->compact[row].bytes);
        std::free(array->compact);
        std::free(array->window);
        std::free(array->window_rows);
        std::free(array->packing);
        std::free(array);
    }
}

void CompactBlocks::grew(j_common_ptr, std::ptrdiff_t bytes) {
    compact_bytes_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(compact_bytes_) + bytes);
    // The first SMALL_DECODE_BYTES pass freely, as a small decode's buffers do; beyond them the turn
    // is asked for steps of that size, the smallest it counts.
    while (compact_bytes_ > held_ + SMALL_DECODE_BYTES) {
        sink_.hold(SMALL_DECODE_BYTES);
        held_ += SMALL_DECODE_BYTES;
    }
}

jvirt_barray_ptr CompactBlocks::request(j_common_ptr info, JDIMENSION blocks_per_row, JDIMENSION rows,
                                        JDIMENSION max_access) {
    if (blocks_per_row == 0 || rows == 0 || max_access == 0) ERREXIT(info, JERR_BAD_VIRTUAL_ACCESS);
    max_access = std::min(max_access, rows);
    auto* array = static_cast<Array*>(allocate(info, sizeof(Array)));
    *array = Array{this, arrays_, blocks_per_row, rows, max_access, nullptr, nullptr, nullptr, nullptr};
    arrays_ = array;  // from here on freed with the others, whatever fails next
    array->compact = static_cast<CompactRow*>(std::calloc(rows, sizeof(CompactRow)));
    if (!array->compact) fail_out_of_memory(info);
    const std::size_t window_bytes = std::size_t{max_access} * blocks_per_row * sizeof(JBLOCK);
    const std::size_t packing_bytes = packing_room(blocks_per_row);
    array->window = static_cast<JBLOCK*>(allocate(info, window_bytes));
    array->window_rows = static_cast<JBLOCKROW*>(allocate(info, max_access * sizeof(JBLOCKROW)));
    array->packing = static_cast<std::uint8_t*>(allocate(info, packing_bytes));
    for (JDIMENSION i = 0; i < max_access; ++i) array->window_rows[i] = array->window + std::size_t{i} * blocks_per_row;
    grew(info, static_cast<std::ptrdiff_t>(window_bytes + packing_bytes + std::size_t{rows} * sizeof(CompactRow)));
    return reinterpret_cast<jvirt_barray_ptr>(array);
}

JBLOCKARRAY access_compact_blocks(j_common_ptr info, jvirt_barray_ptr handle, JDIMENSION start_row, JDIMENSION rows,
                                  boolean writable) {
    auto& array = *reinterpret_cast<CompactBlocks::Array*>(handle);
    const JDIMENSION end_row = start_row + rows;
    if (end_row < start_row || end_row > array.rows || rows > array.max_access) ERREXIT(info, JERR_BAD_VIRTUAL_ACCESS);
    if (start_row < array.window_start || end_row > array.window_start + array.window_count) {
        std::ptrdiff_t growth = 0;
        store_window(info, array, growth);
        array.owner->grew(info, growth);
        load_window(array, start_row);
    }
    if (writable) array.written = true;
    return array.window_rows + (start_row - array.window_start);
}

}  // namespace image_detail
