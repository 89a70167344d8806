// Module-private: the coefficient arrays that libjpeg keeps for a JPEG of several scans, held compact
// (only the non-zero coefficients of each block) instead of 128 bytes for every block of the image.
// libjpeg reads them through its memory manager's virtual-array calls a few block rows at a time, so
// only those rows are ever held whole. The coefficients come back exactly as stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

#include "image/decoders.h"

namespace image_detail {

// The compact arrays of one decode and what they take of the decode's turn. Lives outside the
// function that sets libjpeg's jump, since libjpeg's calls may jump out of it at any point: it frees
// its arrays when it is destroyed, whether or not the decode finished.
class CompactBlocks {
public:
    explicit CompactBlocks(RowSink& sink) : sink_(sink) {}
    CompactBlocks(const CompactBlocks&) = delete;
    CompactBlocks& operator=(const CompactBlocks&) = delete;
    ~CompactBlocks();

    // libjpeg's request_virt_barray for a decoder whose memory manager uses access_compact_blocks.
    // Fails through libjpeg's error exit when memory runs out.
    jvirt_barray_ptr request(j_common_ptr info, JDIMENSION blocks_per_row, JDIMENSION rows, JDIMENSION max_access);

    struct Array;

private:
    friend JBLOCKARRAY access_compact_blocks(j_common_ptr, jvirt_barray_ptr, JDIMENSION, JDIMENSION, boolean);
    // What the compact rows grew or shrank by; the turn is asked for more in steps it counts.
    void grew(j_common_ptr info, std::ptrdiff_t bytes);

    RowSink& sink_;
    Array* arrays_ = nullptr;
    std::uint64_t compact_bytes_ = 0;
    std::uint64_t held_ = 0;
};

// libjpeg's access_virt_barray for the arrays of CompactBlocks::request.
JBLOCKARRAY access_compact_blocks(j_common_ptr info, jvirt_barray_ptr array, JDIMENSION start_row, JDIMENSION rows,
                                  boolean writable);

}  // namespace image_detail
