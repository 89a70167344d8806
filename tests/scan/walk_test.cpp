// The folder walk with one and with several workers: every file found once with its facts, the
// walking progress in order of its counts, the rows of the old index marked, deep and wide trees.
#include <climits>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scan/walk.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Walked {
    WalkResult result;
    std::vector<std::uint64_t> progress;
};

Walked walk(const fs::path& root, OldIndex& old_index, size_t workers) {
    Walked walked;
    std::mutex guard;  // the walk promises one call at a time; a broken promise shows as a mess, not a crash
    walked.result = walk_library(root.native(), old_index, [&](std::uint64_t count) {
        std::lock_guard hold(guard);
        walked.progress.push_back(count);
    }, workers);
    return walked;
}

std::map<std::string, std::uint64_t> changed_sizes(const WalkResult& result) {
    std::map<std::string, std::uint64_t> sizes;
    for (const ChangedFile& file : result.changed) {
        const bool fresh = sizes.emplace(std::string(result.rel_path(file)), file.size).second;
        EXPECT_TRUE(fresh) << "found twice: " << result.rel_path(file);
    }
    return sizes;
}

void expect_in_order_of_count(const std::vector<std::uint64_t>& progress, std::uint64_t file_count) {
    for (size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i] % 500, 0u) << progress[i];
        EXPECT_LE(progress[i], file_count);
        if (i > 0) {
            EXPECT_GT(progress[i], progress[i - 1]);
        }
    }
}

// A tree wide enough to keep many workers busy, a chain of folders whose paths grow past what the
// system takes, and entries the walk must pass over.
class WalkTree : public ::testing::Test {
protected:
    void SetUp() override {
        for (int top = 0; top < 24; ++top)
            for (int sub = 0; sub < 4; ++sub)
                for (int file = 0; file < 15; ++file)
                    add(fmt::format("t{}/s{}/f{}.jpg", top, sub, file), static_cast<size_t>(1 + (top + file) % 9));
        std::vector<std::string> names;
        for (int level = 1; level <= 300; ++level) names.push_back(fmt::format("level-{:03}-nested-folder", level));
        std::string rel;
        const fs::path nested = make_nested(root_.path(), names, [&](std::size_t level, int folder) {
            rel += names[level - 1] + "/";
            write_file_at(folder, "f.txt", "xy");
            expected_[rel + "f.txt"] = 2;
        });
        ASSERT_GT((root_.path() / nested).native().size(), std::size_t{PATH_MAX});
        write_file(root_.path() / "node_modules/skipped.js", "x");
        write_file(root_.path() / "t0/.hidden", "x");
        fs::create_directory_symlink(root_.path() / "t1", root_.path() / "t2/link-to-t1");
    }

    void add(const std::string& rel, size_t size) {
        write_file(root_.path() / rel, std::string(size, 'x'));
        expected_[rel] = size;
    }

    std::uint64_t expected_total() const {
        std::uint64_t total = 0;
        for (const auto& [rel, size] : expected_) total += size;
        return total;
    }

    TempDir root_;
    std::map<std::string, std::uint64_t> expected_;
};

TEST_F(WalkTree, EveryWorkerCountFindsEachFileOnceAndCountsInOrder) {
    for (const size_t workers : {size_t{1}, size_t{3}, size_t{8}}) {
        SCOPED_TRACE(fmt::format("{} workers", workers));
        OldIndex empty;
        const Walked first = walk(root_.path(), empty, workers);
        EXPECT_EQ(changed_sizes(first.result), expected_);
        EXPECT_EQ(first.result.file_count, expected_.size());
        EXPECT_EQ(first.result.new_count, expected_.size());
        EXPECT_EQ(first.result.total_size, expected_total());
        // Every file is new, so each multiple of 500 is reached by a new file.
        std::vector<std::uint64_t> every_500;
        for (std::uint64_t count = 500; count <= expected_.size(); count += 500) every_500.push_back(count);
        EXPECT_EQ(first.progress, every_500);

        // The old index as the first walk left it, every third file since grown by a byte.
        OldIndex old_index;
        std::map<std::string, std::uint64_t> grown;
        int n = 0;
        for (const ChangedFile& file : first.result.changed) {
            const bool grow = n++ % 3 == 0;
            const auto size = static_cast<std::int64_t>(file.size);
            old_index.insert(first.result.rel_path(file), grow ? size - 1 : size, file.mtime);
            if (grow) grown[std::string(first.result.rel_path(file))] = file.size;
        }
        old_index.insert("gone/away.txt", 1, 0);
        const Walked again = walk(root_.path(), old_index, workers);
        EXPECT_EQ(changed_sizes(again.result), grown);
        EXPECT_EQ(again.result.new_count, 0u);
        EXPECT_EQ(again.result.file_count, expected_.size());
        expect_in_order_of_count(again.progress, expected_.size());
        EXPECT_EQ(old_index.unseen(), std::vector<std::string_view>{"gone/away.txt"});
    }
}

FolderIdentity identity(const fs::path& folder) {
    struct stat info {};
    EXPECT_EQ(::stat(folder.c_str(), &info), 0) << folder;
    return FolderIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// The application's data directory inside a library: never entered, whether the walk meets it under
// its own name, through a link given as the root, or the root is the data directory or lies in it.
TEST(WalkDataDirectory, IsNeverEnteredHoweverItIsReached) {
    TempDir top;
    const fs::path home = top.path() / "home";
    const fs::path link = top.path() / "link";
    write_file(home / "photo.jpg", "jpg");
    write_file(home / "data/notes.txt", "text");
    const fs::path data_dir = home / "data/com.brelvix.tarnwick";
    write_file(data_dir / "library.db", "db");
    write_file(data_dir / "thumbs/ab/ab12.jpg", "thumb");
    fs::create_directory_symlink(home, link);
    struct Case {
        fs::path root;
        std::map<std::string, std::uint64_t> found;
    };
    const std::map<std::string, std::uint64_t> outside = {{"photo.jpg", 3}, {"data/notes.txt", 4}};
    const Case cases[] = {
        {home, outside},
        {link, outside},
        {home / "data/../data/..", outside},
        {data_dir, {}},
        {data_dir / "thumbs", {}},
        {link / "data/com.brelvix.tarnwick/thumbs/ab", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root.string());
        for (const size_t workers : {size_t{1}, size_t{4}}) {
            OldIndex empty;
            WalkResult result = walk_library(c.root.native(), empty, nullptr, workers, identity(data_dir));
            EXPECT_EQ(changed_sizes(result), c.found);
            EXPECT_EQ(result.file_count, c.found.size());
        }
    }
}

}  // namespace
