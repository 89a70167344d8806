// The category table, category_of, short_hash, library_id and the text helpers the walk uses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "categories/categories.h"
#include "support/temp_dir.h"

namespace {

TEST(Categories, TableHoldsTenRowsAnd126DistinctExtensions) {
    ASSERT_EQ(CATEGORIES.size(), 10u);
    std::set<std::string_view> seen;
    size_t total = 0;
    for (const Category& category : CATEGORIES) {
        for (std::string_view ext : category.ext_list) {
            EXPECT_TRUE(seen.insert(ext).second) << ext;
            ++total;
        }
        ASSERT_EQ(category.color.size(), 7u);
    }
    EXPECT_EQ(total, 126u);
    EXPECT_EQ(CATEGORIES[9].code, "other");
    EXPECT_TRUE(CATEGORIES[9].ext_list.empty());
    EXPECT_EQ(CATEGORIES[1].name, "RAW 原片");
    EXPECT_EQ(CATEGORIES[7].name, "代码/配置");
}

TEST(Categories, CategoryOfMatchesWholeLowerCaseExtensions) {
    const struct {
        std::string_view ext;
        unsigned cat;
    } cases[] = {
        {"", 9},     {"jpg", 0},   {"JPG", 9},  {".jpg", 9}, {"jpg ", 9}, {"ts", 7},   {"mts", 2},
        {"m2ts", 2}, {"svg", 4},   {"ai", 4},   {"xmp", 4},  {"log", 6},  {"key", 6},  {"htm", 7},
        {"gz", 8},   {"tar.gz", 9}, {"iiq", 1}, {"3fr", 1},  {"opus", 3}, {"woff2", 5}, {"cfg", 7},
        {"pkg", 8},  {"xyz", 9},
    };
    for (const auto& c : cases) EXPECT_EQ(category_of(c.ext), c.cat) << c.ext;
}

TEST(PathKeys, ShortHashIsTheFirstHalfOfTheMd5Digest) {
    EXPECT_EQ(short_hash("abc"), "900150983cd24fb0");
    EXPECT_EQ(short_hash(""), "d41d8cd98f00b204");
    // Composed and decomposed forms of é are different bytes and so different keys.
    EXPECT_NE(short_hash("caf\xC3\xA9"), short_hash("cafe\xCC\x81"));
    EXPECT_EQ(short_hash("2024/trip/b.mov").size(), 16u);
}

TEST(PathKeys, LibraryIdIsOneForEveryNameOfAFolder) {
    TempDir temp;
    std::filesystem::create_directories(temp / "photos");
    std::filesystem::create_directory_symlink(temp / "photos", temp / "link");
    const std::string canonical = std::filesystem::canonical(temp / "photos").string();
    const std::string id = library_id(canonical);
    EXPECT_EQ(id, short_hash(canonical));
    EXPECT_EQ(library_id(canonical + "/"), id);
    EXPECT_EQ(library_id((temp / "link").string()), id);
    EXPECT_EQ(library_id((temp / "photos" / ".." / "photos").string()), id);
    // A path that cannot be canonicalised is hashed as given.
    const std::string missing = (temp / "gone").string() + "/";
    EXPECT_EQ(library_id(missing), short_hash(missing));
    // With a NUL inside, the text is not cut at the NUL and canonicalised as another folder.
    const std::string with_nul = canonical + std::string("\0x", 2);
    EXPECT_EQ(library_id(with_nul), short_hash(with_nul));
}

TEST(PathKeys, LibraryIdOfAFolderWhosePathIsNotUtf8IsTheKeyOfItsText) {
    // Two folders whose names differ only in a byte that is not UTF-8 are two libraries; the id is the
    // key of the canonical path's text, in which such a byte is escaped (U+DCE9 for 0xE9).
    TempDir temp;
    std::filesystem::create_directories(temp / "caf\xE9");
    std::filesystem::create_directories(temp / "caf\xEA");
    const std::string canonical = std::filesystem::canonical(temp.path()).string();
    const std::string text = (temp / "caf\xED\xB3\xA9").string();
    EXPECT_EQ(library_id(text), short_hash(canonical + "/caf\xED\xB3\xA9"));
    EXPECT_NE(library_id(text), library_id((temp / "caf\xED\xB3\xAA").string()));
    EXPECT_EQ(library_id(text + "/"), library_id(text));
}

TEST(Text, Utf8LossyReplacesEachMaximalInvalidSequence) {
    const struct {
        std::string_view bytes;
        std::string_view text;
    } cases[] = {
        {"plain.jpg", "plain.jpg"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"caf\xE9.jpg", "caf\xEF\xBF\xBD.jpg"},
        {"\xE6\x97", "\xEF\xBF\xBD"},                         // a truncated sequence is one replacement
        {"\xE6\x97x", "\xEF\xBF\xBDx"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong form: two
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\xFF/\xFE", "\xEF\xBF\xBD/\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.bytes;
}

TEST(Text, LowerCaseIsFullUnicodeLowerCasing) {
    EXPECT_EQ(lower_case("JPG"), "jpg");
    EXPECT_EQ(lower_case("Tar9"), "tar9");
    EXPECT_EQ(lower_case("\xC3\x84" "B"), "\xC3\xA4" "b");                            // ÄB -> äb
    EXPECT_EQ(lower_case("\xC4\xB0"), "i\xCC\x87");                                  // İ -> i + dot above
    EXPECT_EQ(lower_case("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");  // ΣΑΣ -> σας
    // Escaped bytes (U+DCC4, U+DCFE) stay; the text around them is lower-cased.
    EXPECT_EQ(lower_case("J\xED\xB3\x84PG\xC3\x84\xED\xB3\xBE" "B"), "j\xED\xB3\x84pg\xC3\xA4\xED\xB3\xBE" "b");
}

}  // namespace
