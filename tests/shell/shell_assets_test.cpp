// The asset protocol's allow-list, matched on normalised paths with links resolved.
#include <gtest/gtest.h>

#include "shell/shell.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A path is accepted only if absolute: "." and doubled slashes drop out, each ".." removes the
// segment before it, and ".." at the root stays at the root, so "/../../etc/passwd" ends as
// "/etc/passwd". A relative or empty path gives a result that tests false.
TEST(ShellAssetUrls, Normalisation) {
    EXPECT_EQ(normalise_absolute("/a//b/./c/../d"), fs::path("/a/b/d"));
    EXPECT_EQ(normalise_absolute("/../../etc/passwd"), fs::path("/etc/passwd"));
    EXPECT_EQ(normalise_absolute("/"), fs::path("/"));
    EXPECT_FALSE(normalise_absolute("relative/x"));
    EXPECT_FALSE(normalise_absolute(""));
}

// Fixture with one allowed folder, data, and a library that is not yet allowed. "data-sibling"
// shares the text "data" with the allowed folder but lies beside it, not below it.
class ShellAllowList : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(data / "thumbs/ab/abcd.jpg", "jpg");
        write_file(library / "song.mp3", "mp3");
        write_file(temp / "outside/secret.txt", "secret");
        write_file(temp / "data-sibling/x.jpg", "x");
        // The fixture stops here if the pattern is rejected, so no test runs against an empty
        // list.
        ASSERT_TRUE(allow.add_pattern((data / "**").string()));
    }
    TempDir temp;
    fs::path data = temp / "data";
    fs::path library = temp / "library";
    AssetAllowList allow;
};

TEST_F(ShellAllowList, FolderPatternCoversEverythingBelow) {
    EXPECT_TRUE(allow.allows(data / "thumbs/ab/abcd.jpg"));
    // "**" covers the folder itself too. A file that does not exist yet is still allowed, so a
    // path can pass the check before the file is written.
    EXPECT_TRUE(allow.allows(data));
    EXPECT_TRUE(allow.allows(data / "previews/not-made-yet.mp4"));
    // Matching goes by whole path segments: "data-sibling" begins with "data" but is refused.
    EXPECT_FALSE(allow.allows(temp / "data-sibling/x.jpg"));
    EXPECT_FALSE(allow.allows(temp / "outside/secret.txt"));
    EXPECT_FALSE(allow.allows("relative/path"));
}

TEST_F(ShellAllowList, DotDotCannotClimbOut) {
    // ".." is folded before matching. "thumbs/../../outside" lands in temp/outside and is refused,
    // while a path that leaves thumbs and comes back in stays allowed.
    EXPECT_FALSE(allow.allows((data / "thumbs/../../outside/secret.txt").string()));
    EXPECT_FALSE(allow.allows((data / "..").string()));
    EXPECT_TRUE(allow.allows((data / "thumbs/../thumbs/ab/abcd.jpg").string()));
}

// Links are followed before matching. A link inside data that leads outside is refused, and a link
// to a file in data is allowed.
TEST_F(ShellAllowList, LinksOutOfEveryAllowedFolderAreRefused) {
    fs::create_symlink(temp / "outside/secret.txt", data / "linked-secret.txt");
    fs::create_directory_symlink(temp / "outside", data / "linked-folder");
    fs::create_symlink(data / "thumbs/ab/abcd.jpg", data / "linked-thumb.jpg");
    EXPECT_FALSE(allow.allows(data / "linked-secret.txt"));
    EXPECT_FALSE(allow.allows(data / "linked-folder/secret.txt"));
    EXPECT_TRUE(allow.allows(data / "linked-thumb.jpg"));
    // checked() gives the path after links are resolved, not the path as it was asked for.
    EXPECT_EQ(allow.checked(data / "linked-thumb.jpg"), data / "thumbs/ab/abcd.jpg");
    // ".." after a link goes where the system takes it: out of the data folder here.
    fs::create_directory(temp / "outside/sub");
    fs::create_directory_symlink(temp / "outside/sub", data / "linked-sub");
    EXPECT_FALSE(allow.allows((data / "linked-sub/../secret.txt").string()));
    // Once the target's folder is allowed too, the link leads to an allowed file.
    ASSERT_TRUE(allow.add_pattern((temp / "outside/**").string()));
    // Adding a pattern later takes effect at once for links that were refused before.
    EXPECT_TRUE(allow.allows(data / "linked-secret.txt"));
}

TEST_F(ShellAllowList, AnAllowedFolderReachedThroughALink) {
    // A pattern given through a link is resolved as well, so both the link's spelling and the real
    // path match.
    fs::create_directory_symlink(library, temp / "library-link");
    ASSERT_TRUE(allow.add_pattern((temp / "library-link/**").string()));
    EXPECT_TRUE(allow.allows(temp / "library-link/song.mp3"));
    EXPECT_TRUE(allow.allows(library / "song.mp3"));
}

TEST_F(ShellAllowList, GrowsByFoldersAndRejectsOtherPatterns) {
    EXPECT_FALSE(allow.allows(library / "song.mp3"));
    ASSERT_TRUE(allow.add_pattern((library / "**").string()));
    EXPECT_TRUE(allow.allows(library / "song.mp3"));
    EXPECT_TRUE(allow.allows(data / "thumbs/ab/abcd.jpg"));
    // Rejected patterns are a relative one, an empty one, a wildcard inside a name, and a "*"
    // segment.
    for (std::string bad : {"relative/**", "", "/a/*.jpg", "/a/*/b"}) EXPECT_FALSE(allow.add_pattern(bad)) << bad;
    // A pattern naming a single file allows that file only. Its folder stays refused.
    ASSERT_TRUE(allow.add_pattern((temp / "outside/secret.txt").string()));
    EXPECT_TRUE(allow.allows(temp / "outside/secret.txt"));
    EXPECT_FALSE(allow.allows(temp / "outside"));
}

// A library linked at a folder that holds the data directory: of the data directory only the
// thumbnails and preview copies are answered, however the request spells the path.
TEST(ShellAllowListDataDirectory, OnlyThumbsAndPreviewsAreAnsweredThroughAnyEntry) {
    TempDir temp;
    const fs::path home = temp / "home";
    const fs::path data = home / ".local/share/com.brelvix.tarnwick";
    for (const char* name : {"library.db", "library.db-wal", "library.db-shm", "logs/app.log", "webview/localstorage/x",
                             "thumbs/ab/ab12.jpg", "previews/lib/page.pdf", "thumbsake.jpg"})
        write_file(data / name, "x");
    write_file(home / "photo.jpg", "jpg");
    fs::create_directory_symlink(home, temp / "home-link");
    fs::create_directory_symlink(data, home / "shortcut-to-data");
    AssetAllowList allow;
    ASSERT_TRUE(allow.add_pattern((data / "thumbs/**").string()));
    ASSERT_TRUE(allow.add_pattern((data / "previews/**").string()));
    ASSERT_TRUE(allow.add_pattern((home / "**").string()));
    ASSERT_TRUE(allow.add_pattern((temp / "home-link/**").string()));
    allow.keep_private(data, {"thumbs", "previews"});
    // Four spellings of the data folder: its real path, a path through a link to home, a link
    // inside home, and a path with ".." and ".".
    const fs::path spellings[] = {data, temp / "home-link/.local/share/com.brelvix.tarnwick", home / "shortcut-to-data",
                                  home / "photos/../.local/./share/com.brelvix.tarnwick"};
    for (const fs::path& at : spellings) {
        SCOPED_TRACE(at.string());
        // "" names the data folder itself. "thumbs/../library.db" shows that ".." is folded before
        // the private check.
        for (const char* name : {"library.db", "library.db-wal", "library.db-shm", "logs/app.log", "webview/localstorage/x",
                                 "thumbsake.jpg", "", "logs", "thumbs/../library.db"})
            EXPECT_FALSE(allow.allows(at / name)) << name;
        for (const char* name : {"thumbs/ab/ab12.jpg", "previews/lib/page.pdf"}) EXPECT_TRUE(allow.allows(at / name)) << name;
    }
    EXPECT_TRUE(allow.allows(home / "photo.jpg"));
    EXPECT_TRUE(allow.allows(temp / "home-link/photo.jpg"));
}

TEST(ShellAssetScope, DataDirectoryVariables) {
    // Both $APPDATA and $APPLOCALDATA become the given folder. Other patterns pass through
    // unchanged, and their order is kept.
    EXPECT_EQ(resolve_scope({"$APPDATA/**", "$APPLOCALDATA/**", "/x/**"}, "/home/u/.local/share/app"),
              (std::vector<std::string>{"/home/u/.local/share/app/**", "/home/u/.local/share/app/**", "/x/**"}));
}

}  // namespace
