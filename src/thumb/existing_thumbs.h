// Private to the thumb module: which thumbnail files a pass finds already on disk. A subfolder that
// many of the pass's rows fall into is listed once instead of being asked twice per row.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

class ExistingThumbs {
public:
    explicit ExistingThumbs(std::filesystem::path thumbs_dir) : thumbs_(std::move(thumbs_dir)) {}

    // Counts a hash that state_of will be asked about, so that list() knows which subfolders pay.
    void expect(std::string_view hash);
    // Lists the subfolders that enough of the expected hashes fall into.
    void list();
    // THUMB_JPG when anything exists at the hash's JPEG name (links followed), otherwise THUMB_SVG
    // when anything exists at its SVG name, otherwise THUMB_NONE.
    int state_of(std::string_view hash) const;

private:
    bool list_subfolder(unsigned subfolder);

    std::filesystem::path thumbs_;
    std::array<std::uint32_t, 256> expected_{};
    std::bitset<256> listed_;
    std::vector<std::uint64_t> jpg_;  // the hashes with a JPEG, in the listed subfolders; sorted
    std::vector<std::uint64_t> svg_;
};
