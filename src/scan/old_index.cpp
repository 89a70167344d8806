// The old index of a scan: the library's rows as they stood before the walk, looked up by path.
#include <bit>
#include <functional>

#include "scan/walk.h"

namespace {

// Slots stay at most half full, so a probe ends after a step or two.
std::size_t slots_for(std::size_t rows) { return std::bit_ceil(std::max<std::size_t>(16, rows * 2)); }

}  // namespace

OldIndex::OldIndex(std::size_t expected_rows) : slots_(slots_for(expected_rows), 0) {
    entries_.reserve(expected_rows);
}

std::size_t OldIndex::slot_of(std::string_view rel_path) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = std::hash<std::string_view>{}(rel_path) & mask;
    while (slots_[slot] != 0 && paths_.view(entries_[slots_[slot] - 1].rel_path) != rel_path) slot = (slot + 1) & mask;
    return slot;
}

void OldIndex::grow() {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(old.size() * 2, 0);
    for (std::uint32_t number : old)
        if (number != 0) slots_[slot_of(paths_.view(entries_[number - 1].rel_path))] = number;
}

void OldIndex::insert(std::string_view rel_path, std::int64_t size, std::int64_t mtime) {
    std::size_t slot = slot_of(rel_path);
    if (slots_[slot] != 0) {
        OldEntry& known = entries_[slots_[slot] - 1];
        known.size = size;
        known.mtime = mtime;
        return;
    }
    entries_.push_back({paths_.add(rel_path), size, mtime, false});
    slots_[slot] = static_cast<std::uint32_t>(entries_.size());
    if (entries_.size() * 2 > slots_.size()) grow();
}

OldEntry* OldIndex::find(std::string_view rel_path) {
    const std::uint32_t number = slots_[slot_of(rel_path)];
    return number == 0 ? nullptr : &entries_[number - 1];
}

std::vector<std::string_view> OldIndex::unseen() const {
    std::vector<std::string_view> paths;
    for (const OldEntry& entry : entries_)
        if (!entry.seen) paths.push_back(paths_.view(entry.rel_path));
    return paths;
}
