// Many short texts (the paths of a large library) kept in a few large blocks instead of one heap
// allocation each; a text is named by a small reference that stays valid while the arena lives.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

// Where one text of an arena lies.
struct TextRef {
    std::uint32_t block = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

class TextArena {
public:
    // Texts fill blocks of this size; a longer text gets a block of its own. Blocks never move, so a
    // growing arena copies nothing and holds at most one partly filled block.
    static constexpr std::size_t BLOCK_SIZE = std::size_t{1} << 20;

    TextRef add(std::string_view text) {
        if (blocks_.empty() || BLOCK_SIZE - used_ < text.size()) {
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(std::max(BLOCK_SIZE, text.size())));
            used_ = 0;
        }
        if (!text.empty()) std::memcpy(blocks_.back().get() + used_, text.data(), text.size());
        const TextRef ref{static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(used_),
                          static_cast<std::uint32_t>(text.size())};
        // A text that filled a block of its own leaves no room behind it.
        used_ = std::min(BLOCK_SIZE, used_ + text.size());
        return ref;
    }

    // An empty reference names no block: it is also what a record that holds no text keeps.
    std::string_view view(TextRef ref) const {
        if (ref.size == 0) return {};
        return {blocks_[ref.block].get() + ref.offset, ref.size};
    }

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = 0;
};
