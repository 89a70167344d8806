// The asset protocol's rules: URL paths in asset and tree form, and the allow-list matched on
// normalised paths with links resolved.
#include <gtest/gtest.h>

#include "shell/shell.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(ShellAssetUrls, EncodeBothFormsAndDecodeThemBack) {
    struct Case {
        std::string path;
        std::string asset;
        std::string tree;
    };
    const Case cases[] = {
        {"/Users/me/a b/x.jpg", "%2FUsers%2Fme%2Fa%20b%2Fx.jpg", "%2FUsers/me/a%20b/x.jpg"},
        {"/lib/#1 (copy).png", "%2Flib%2F%231%20(copy).png", "%2Flib/%231%20(copy).png"},
        {"/lib/100%.txt", "%2Flib%2F100%25.txt", "%2Flib/100%25.txt"},
        {"/照片/猫.jpg", "%2F%E7%85%A7%E7%89%87%2F%E7%8C%AB.jpg", "%2F%E7%85%A7%E7%89%87/%E7%8C%AB.jpg"},
        {"/a/it's~!*.html", "%2Fa%2Fit's~!*.html", "%2Fa/it's~!*.html"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(asset_url_path(c.path), c.asset) << c.path;
        EXPECT_EQ(tree_url_path(c.path), c.tree) << c.path;
        EXPECT_EQ(asset_path_from_url(c.asset), c.path) << c.asset;
        EXPECT_EQ(asset_path_from_url(c.tree), c.path) << c.tree;
    }
}

TEST(ShellAssetUrls, LeadingSlashesAndBackslashes) {
    EXPECT_EQ(asset_url_path("//server/x"), "%2F%2Fserver%2Fx");
    EXPECT_EQ(tree_url_path("//server/x"), "%2Fserver/x");
    EXPECT_EQ(tree_url_path("///a"), "%2Fa");
    EXPECT_EQ(tree_url_path("a/b c"), "a/b%20c");
    EXPECT_EQ(tree_url_path("C:\\dir\\f.txt"), "C%3A/dir/f.txt");
    // Both forms of a doubled leading slash name the same file once normalised.
    EXPECT_EQ(normalise_absolute(*asset_path_from_url("%2F%2Fserver%2Fx")), fs::path("/server/x"));
    EXPECT_EQ(normalise_absolute(*asset_path_from_url("%2Fserver/x")), fs::path("/server/x"));
}

TEST(ShellAssetUrls, BadEscapesDoNotDecode) {
    for (const char* text : {"%zz", "%2", "abc%", "%00", "a%2F%00b"}) EXPECT_FALSE(asset_path_from_url(text)) << text;
}

TEST(ShellAssetUrls, Normalisation) {
    EXPECT_EQ(normalise_absolute("/a//b/./c/../d"), fs::path("/a/b/d"));
    EXPECT_EQ(normalise_absolute("/../../etc/passwd"), fs::path("/etc/passwd"));
    EXPECT_EQ(normalise_absolute("/"), fs::path("/"));
    EXPECT_FALSE(normalise_absolute("relative/x"));
    EXPECT_FALSE(normalise_absolute(""));
}

class ShellAllowList : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(data / "thumbs/ab/abcd.jpg", "jpg");
        write_file(library / "song.mp3", "mp3");
        write_file(temp / "outside/secret.txt", "secret");
        write_file(temp / "data-sibling/x.jpg", "x");
        ASSERT_TRUE(allow.add_pattern((data / "**").string()));
    }
    TempDir temp;
    fs::path data = temp / "data";
    fs::path library = temp / "library";
    AssetAllowList allow;
};

TEST_F(ShellAllowList, FolderPatternCoversEverythingBelow) {
    EXPECT_TRUE(allow.allows(data / "thumbs/ab/abcd.jpg"));
    EXPECT_TRUE(allow.allows(data));
    EXPECT_TRUE(allow.allows(data / "previews/not-made-yet.mp4"));
    EXPECT_FALSE(allow.allows(temp / "data-sibling/x.jpg"));
    EXPECT_FALSE(allow.allows(temp / "outside/secret.txt"));
    EXPECT_FALSE(allow.allows("relative/path"));
}

TEST_F(ShellAllowList, DotDotCannotClimbOut) {
    EXPECT_FALSE(allow.allows((data / "thumbs/../../outside/secret.txt").string()));
    EXPECT_FALSE(allow.allows((data / "..").string()));
    EXPECT_TRUE(allow.allows((data / "thumbs/../thumbs/ab/abcd.jpg").string()));
}

TEST_F(ShellAllowList, LinksOutOfEveryAllowedFolderAreRefused) {
    fs::create_symlink(temp / "outside/secret.txt", data / "linked-secret.txt");
    fs::create_directory_symlink(temp / "outside", data / "linked-folder");
    fs::create_symlink(data / "thumbs/ab/abcd.jpg", data / "linked-thumb.jpg");
    EXPECT_FALSE(allow.allows(data / "linked-secret.txt"));
    EXPECT_FALSE(allow.allows(data / "linked-folder/secret.txt"));
    EXPECT_TRUE(allow.allows(data / "linked-thumb.jpg"));
    // Once the target's folder is allowed too, the link leads to an allowed file.
    ASSERT_TRUE(allow.add_pattern((temp / "outside/**").string()));
    EXPECT_TRUE(allow.allows(data / "linked-secret.txt"));
}

TEST_F(ShellAllowList, AnAllowedFolderReachedThroughALink) {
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
    for (std::string bad : {"relative/**", "", "/a/*.jpg", "/a/*/b"}) EXPECT_FALSE(allow.add_pattern(bad)) << bad;
    ASSERT_TRUE(allow.add_pattern((temp / "outside/secret.txt").string()));
    EXPECT_TRUE(allow.allows(temp / "outside/secret.txt"));
    EXPECT_FALSE(allow.allows(temp / "outside"));
}

TEST(ShellAssetScope, DataDirectoryVariables) {
    EXPECT_EQ(resolve_scope({"$APPDATA/**", "$APPLOCALDATA/**", "/x/**"}, "/home/u/.local/share/app"),
              (std::vector<std::string>{"/home/u/.local/share/app/**", "/home/u/.local/share/app/**", "/x/**"}));
}

}  // namespace
