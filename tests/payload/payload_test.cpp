// The payload built from a real index: its exact JSON form, folders, media copies, years,
// extensions, category slots and failures.
#include <gtest/gtest.h>

#include <climits>
#include <nlohmann/json.hpp>

#include "categories/categories.h"
#include "names/names.h"
#include "payload/payload.h"
#include "support/index_db.h"
#include "support/temp_dir.h"

namespace {

// Each row that add() writes carries this id, and library_.id matches it, so build_payload takes
// those rows and leaves out rows written under 'someone-else' or 'other'.
constexpr const char* LIB_ID = "0123456789abcdef";

// Tests insert asset rows straight into a fresh index in a temporary data folder, then build the
// payload of one library from them, either as a Result or as its JSON text.
class PayloadTest : public ::testing::Test {
protected:
    // The library's path, name, last scan time and online flag come back in the payload as
    // stats.root, libName, scan and online, which the empty-library test matches byte for byte.
    PayloadTest() {
        state_ = open_test_index(app_, data_.path());
        library_.id = LIB_ID;
        library_.path = "/media/disk/素材";
        library_.name = "素材";
        library_.last_scan_at = 1700000000;
        library_.online = false;
    }

    // The relative path is the name alone in the root folder ("" + "a.jpg" gives "a.jpg"), else
    // folder/name, and the hash is short_hash of it, so tests can predict the hash column of a
    // row.
    void add(const std::string& dir, const std::string& name, std::int64_t size = 1, std::int64_t mtime = 0,
             std::int64_t cat = 0, std::int64_t thumb = 0, const std::string& ext = "jpg",
             std::optional<std::string> media = std::nullopt) {
        const std::string rel = dir.empty() ? name : dir + "/" + name;
        // The lock is held until add returns; build() takes the same lock again afterwards.
        auto db = state_->db.lock();
        auto insert = Statement::prepare(**db,
                                         "INSERT INTO asset(lib_id,rel_path,dir,name,ext,cat,size,mtime,hash,thumb,media)"
                                         " VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
        // An ASSERT inside a void helper ends only the helper, not the test, so a failed insert
        // still lets the test go on and fail on its own checks.
        ASSERT_TRUE(insert);
        ASSERT_TRUE(insert->bind(1, std::string_view(LIB_ID)) && insert->bind(2, rel) && insert->bind(3, dir) &&
                    insert->bind(4, name) && insert->bind(5, ext) && insert->bind(6, cat) &&
                    insert->bind(7, size) && insert->bind(8, mtime) && insert->bind(9, short_hash(rel)) &&
                    insert->bind(10, thumb));
        // With no media the parameter stays unbound, and an unbound SQLite parameter is stored as
        // NULL.
        if (media) {
            ASSERT_TRUE(insert->bind(11, *media));
        }
        auto done = insert->run();
        ASSERT_TRUE(done) << done.error();
    }

    // Runs raw SQL, used to put values of another type into columns and to open or roll back a
    // transaction around builds.
    void sql(const char* text) {
        auto db = state_->db.lock();
        ASSERT_TRUE(exec_batch(**db, text));
    }

    Result<Payload> build() {
        auto db = state_->db.lock();
        return build_payload(**db, library_);
    }

    // On a failed build this records a failure and returns "", which parsed() then fails to parse,
    // so a test stops there instead of checking an empty payload.
    std::string json() {
        auto payload = build();
        EXPECT_TRUE(payload) << payload.error();
        return payload ? payload_to_json(*payload) : std::string();
    }

    // ordered_json keeps keys in the order they were written, which keys_of needs to check the
    // payload's key order.
    nlohmann::ordered_json parsed() { return nlohmann::ordered_json::parse(json()); }

    // Members are destroyed in reverse order, so library_, state_ and app_ go before data_ removes
    // the temporary folder.
    TempDir data_;
    App app_;
    std::shared_ptr<AppState> state_;
    Library library_;
};

// Gives the keys in stored order; only meaningful for ordered_json.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Both category lists are built from the same ten entries: the stats entry adds n and size (both 0
// here) between its keys in byte order, the label entry has only code, color and name.
TEST_F(PayloadTest, AnEmptyLibraryIsWrittenByteForByte) {
    const struct {
        const char *code, *color, *name;
    } cats[] = {
        {"photo", "#4aa3ff", "照片"},  {"raw", "#b98bff", "RAW 原片"},    {"video", "#ff5f56", "视频"},
        {"audio", "#3ecf8e", "音频"},  {"design", "#ffb02e", "设计源文件"}, {"font", "#7fd1ff", "字体"},
        {"doc", "#dbe2ec", "文档"},    {"code", "#8b93a3", "代码/配置"},    {"archive", "#6f7887", "归档"},
        {"other", "#4a5364", "其他"},
    };
    // A comma goes before every entry but the first, so the ten entries join without a trailing
    // comma.
    std::string stat_cats, label_cats;
    for (const auto& c : cats) {
        if (!stat_cats.empty()) {
            stat_cats += ',';
            label_cats += ',';
        }
        stat_cats += std::string("{\"code\":\"") + c.code + "\",\"color\":\"" + c.color + "\",\"n\":0,\"name\":\"" +
                     c.name + "\",\"size\":0}";
        label_cats += std::string("{\"code\":\"") + c.code + "\",\"color\":\"" + c.color + "\",\"name\":\"" + c.name +
                      "\"}";
    }
    // The expected text has no whitespace; keys inside stats are in byte order, while the
    // top-level keys run dirs, files, stats, cats, lics.
    const std::string expected =
        "{\"dirs\":[],\"files\":[],\"stats\":{\"cats\":[" + stat_cats +
        "],\"exts\":[],\"libName\":\"素材\",\"libs\":[],\"licList\":[],\"online\":false,\"playable\":0,"
        "\"risks\":[{\"code\":\"unknown\",\"color\":\"#4a5364\",\"desc\":\"本机 MVP 暂不做授权判定\",\"n\":0,"
        "\"name\":\"未标注\",\"size\":0}],\"root\":\"/media/disk/素材\",\"scan\":1700000000,\"size\":0,"
        "\"thumbs\":0,\"total\":0,\"years\":[]},\"cats\":[" +
        label_cats + "],\"lics\":[]}";
    EXPECT_EQ(json(), expected);
}

// Sorted by folder then name the rows are root.jpg, w.jpg, x.jpg, y.jpg, z.jpg, q.jpg; x.jpg's
// first column 2 is the index of "a/b" in dirs.
TEST_F(PayloadTest, FoldersComeInByteOrderAndTopLevelFoldersAddUp) {
    add("b", "z.jpg", 10);
    add("a/b", "x.jpg", 20);
    add("a/b", "y.jpg", 30);
    add("", "root.jpg", 40);
    add("a", "w.jpg", 50);
    add("other/ignored", "q.jpg", 60);
    // A row of another library; it stays out of dirs, files and every count, which total 6 shows.
    sql("INSERT INTO asset(lib_id,rel_path,dir,name,ext,cat,size,mtime,hash) "
        "VALUES('someone-else','k.jpg','','k.jpg','jpg',0,1,0,'h')");

    auto payload = parsed();
    EXPECT_EQ(payload["dirs"], nlohmann::ordered_json::parse(R"(["","a","a/b","b","other/ignored"])"));
    ASSERT_EQ(payload["files"].size(), 6u);
    EXPECT_EQ(payload["files"][2][0], 2);
    EXPECT_EQ(payload["files"][2][1], "x.jpg");
    EXPECT_EQ(payload["files"][3][1], "y.jpg");
    // Each file row has 13 places.
    EXPECT_EQ(payload["files"][2].size(), 13u);
    // Top-level folders add up their subfolders: "a" holds w, x and y, 50+20+30 = 100 in 3 files,
    // and sorts first by count; the three folders of one file keep the order of their first row.
    EXPECT_EQ(payload["stats"]["libs"], nlohmann::ordered_json::parse(
                                            R"([{"n":3,"name":"a","size":100},{"n":1,"name":"（根目录）","size":40},
                                                {"n":1,"name":"b","size":10},{"n":1,"name":"other","size":60}])"));
    EXPECT_EQ(payload["stats"]["total"], 6);
    // 10+20+30+40+50+60 = 210; with no licence data every file counts under the one "unknown"
    // risk.
    EXPECT_EQ(payload["stats"]["size"], 210);
    EXPECT_EQ(payload["stats"]["risks"][0]["n"], 6);
    EXPECT_EQ(payload["stats"]["risks"][0]["size"], 210);
}

TEST_F(PayloadTest, StatisticsKeysAreInByteOrder) {
    // Category 2 with thumb 1 makes stats.cats[2].n, playable and thumbs each 1.
    add("a", "x.mp4", 5, 1000, 2, 1, "mp4");
    auto payload = parsed();
    EXPECT_EQ(keys_of(payload), (std::vector<std::string>{"dirs", "files", "stats", "cats", "lics"}));
    EXPECT_EQ(keys_of(payload["stats"]),
              (std::vector<std::string>{"cats", "exts", "libName", "libs", "licList", "online", "playable", "risks",
                                        "root", "scan", "size", "thumbs", "total", "years"}));
    EXPECT_EQ(keys_of(payload["stats"]["cats"][2]), (std::vector<std::string>{"code", "color", "n", "name", "size"}));
    EXPECT_EQ(keys_of(payload["stats"]["risks"][0]),
              (std::vector<std::string>{"code", "color", "desc", "n", "name", "size"}));
    EXPECT_EQ(keys_of(payload["cats"][0]), (std::vector<std::string>{"code", "color", "name"}));
    EXPECT_EQ(payload["stats"]["cats"][2]["n"], 1);
    EXPECT_EQ(payload["stats"]["playable"], 1);
    EXPECT_EQ(payload["stats"]["thumbs"], 1);
}

TEST_F(PayloadTest, MediaFactsAreCopiedLeniently) {
    // Every fact present, so an audio row shows all three parts: the [dur,w,h,codec] array, the
    // tag array and the peaks string.
    const std::string full =
        R"({"dur":12.5,"w":0,"h":0,"codec":"mp3","title":"","artist":"","album":"","sr":44100,"ch":2,"br":320000,"peaks":"0a"})";
    // Nesting: a few hundred levels are copied as they stand; a hundred thousand are no media facts.
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // places_7_to_12 is what a row's places 7 to 12 dump to through nlohmann::json, so number
    // forms (1e+300, 12.0) and object key order are as that library writes them.
    const struct {
        const char* name;
        std::int64_t cat;
        std::optional<std::string> media;
        std::string places_7_to_12;
    } cases[] = {
        {"a01.mp3", 3, full, R"([12.5,0,0,"mp3"],1,0,-1,["","","",44100,2,320000],"0a")"},
        {"a02.mov", 2, full, R"([12.5,0,0,"mp3"],0,1,-1,0,"0a")"},
        {"a03.mp3", 3, std::nullopt, R"(0,1,0,-1,0,"")"},
        {"a04.mp3", 3, "not json", R"(0,1,0,-1,0,"")"},
        {"a05.mp3", 3, R"({"dur":1} x)", R"(0,1,0,-1,0,"")"},
        {"a06.mp3", 3, R"([1,2])", R"(0,1,0,-1,0,"")"},
        {"a07.mp3", 3, "{}", R"(0,1,0,-1,0,"")"},
        {"a08.mp3", 3, R"({"w":1,"peaks":"zz"})", R"(0,1,0,-1,0,"")"},
        {"a09.mp4", 2, R"({"dur":null})", R"([null,null,null,null],0,1,-1,0,"")"},
        {"a10.mp4", 2, R"( {"dur":12.0,"codec":{"b":[1],"a":"x"},"peaks":5} )", R"([12.0,null,null,{"a":"x","b":[1]}],0,1,-1,0,"")"},
        {"a11.mp3", 3, R"({"dur":3,"title":"say \"hi\"\n","sr":1e300})", R"([3,null,null,null],1,0,-1,["say \"hi\"\n",null,null,1e+300,null,null],"")"},
        {"a12.jpg", 0, full, R"([12.5,0,0,"mp3"],0,0,-1,0,"0a")"},
        {"a13.mp4", 2, R"({"dur":)" + nested(300) + "}", "[" + nested(300) + R"(,null,null,null],0,1,-1,0,"")"},
        {"a14.mp3", 3, R"({"dur":1,"title":)" + nested(100000) + "}", R"(0,1,0,-1,0,"")"},
    };
    // All rows go in the root folder, and the names a01 to a14 sort in the order of cases, so
    // files[i] lines up with cases[i].
    for (const auto& c : cases) add("", c.name, 1, 0, c.cat, 0, "x", c.media);
    const std::string text = json();
    // The raw text of a01's row, checked in full: folder index 0, name, size 1, mtime 0, category
    // 3, thumb 0, hash, then the copied facts.
    EXPECT_NE(text.find("[0,\"a01.mp3\",1,0,3,0,\"" + short_hash("a01.mp3") +
                        R"(",[12.5,0,0,"mp3"],1,0,-1,["","","",44100,2,320000],"0a"])"),
              std::string::npos);
    const auto files = nlohmann::json::parse(text)["files"];
    ASSERT_EQ(files.size(), std::size(cases));
    for (size_t i = 0; i < files.size(); ++i) {
        ASSERT_EQ(files[i][1], cases[i].name);
        std::string places;
        // Places 8 and 9 are 1 for category 3 and 2 respectively; place 11 holds tags only for
        // category 3 (a02 and a12 get 0 though their facts carry them).
        for (int place = 7; place <= 12; ++place) places += (place > 7 ? "," : "") + files[i][place].dump();
        EXPECT_EQ(places, cases[i].places_7_to_12) << cases[i].name;
    }
}

// Times before 1970 count as 1970. Boundaries are 1 January UTC: 31536000 = 365 × 86400 starts
// 1971, and 94694400 = 1096 days starts 1973 because 1972 has 366.
TEST(PayloadYears, GregorianYearsOfModificationTimes) {
    const struct {
        std::int64_t mtime;
        std::int64_t year;
    } cases[] = {
        {0, 1970},           {-5, 1970},          {LLONG_MIN, 1970},       {31535999, 1970}, {31536000, 1971},
        {951782400, 2000},   {978307199, 2000},   {978307200, 2001},       {94694399, 1972}, {94694400, 1973},
        {4133980799, 2100},  {4133980800, 2101},  {253402300799, 9999},    {253402300800, 10000},
        {13569465599, 2399}, {13569465600, 2400}, {13601088000, 2401},
    };
    // 2100 is no leap year (4133980800 starts 2101) but 2400 is: 13601088000 − 13569465600 =
    // 31622400 = 366 × 86400.
    for (const auto& c : cases) EXPECT_EQ(year_of(c.mtime), c.year) << c.mtime;
    // A time far in the future is counted, not walked year by year.
    EXPECT_GT(year_of(LLONG_MAX), 292000000000);
}

TEST_F(PayloadTest, YearsAscendAndCountEveryFile) {
    // 978307199 is the last second of 2000, so c and d both count under 2000 and a alone under
    // 2001.
    add("", "a.jpg", 1, 978307200);
    add("", "b.jpg", 1, 0);
    add("", "c.jpg", 1, 951782400);
    add("", "d.jpg", 1, 978307199);
    EXPECT_EQ(parsed()["stats"]["years"], nlohmann::ordered_json::parse("[[1970,1],[2000,2],[2001,1]]"));
}

TEST_F(PayloadTest, KeepsTheEighteenMostFrequentExtensions) {
    // Extension e_i gets i % 5 + 1 files, so counts 1 to 5 each occur for five extensions.
    for (int i = 0; i < 25; ++i) {
        const std::string ext = "e" + std::to_string(i);
        for (int k = 0; k <= i % 5; ++k) add("", "f" + std::to_string(i) + "_" + std::to_string(k), 1, 0, 9, 0, ext);
    }
    // Seven files without an extension count under their own label and lead with the highest
    // count.
    for (int k = 0; k < 7; ++k) add("", "noext" + std::to_string(k), 1, 0, 9, 0, "");
    auto exts = parsed()["stats"]["exts"];
    ASSERT_EQ(exts.size(), 18u);
    EXPECT_EQ(exts[0], nlohmann::ordered_json::parse(R"j(["(无扩展名)",7])j"));
    for (size_t i = 1; i < exts.size(); ++i) EXPECT_GE(exts[i - 1][1], exts[i][1]);
    // After 7 come five 5s, five 4s and five 3s at indexes 1 to 15; indexes 16 and 17 take two of
    // the 2s, and the rest are dropped.
    EXPECT_EQ(exts[15][1], 3);
    EXPECT_EQ(exts[17][1], 2);
}

TEST_F(PayloadTest, CategoriesOutsideTheTableCountUnderTheEdgeSlots) {
    // Category −4 counts under slot 0 and 12 under slot 9, the last of the ten; the file rows keep
    // the raw values.
    add("", "neg.x", 7, 0, -4);
    add("", "big.x", 11, 0, 12);
    add("", "three.x", 13, 0, 3);
    auto payload = parsed();
    EXPECT_EQ(payload["stats"]["cats"][0]["n"], 1);
    EXPECT_EQ(payload["stats"]["cats"][0]["size"], 7);
    EXPECT_EQ(payload["stats"]["cats"][9]["n"], 1);
    EXPECT_EQ(payload["stats"]["cats"][9]["size"], 11);
    // Rows sort by name: big.x, neg.x, three.x.
    EXPECT_EQ(payload["files"][0][4], 12);
    EXPECT_EQ(payload["files"][1][4], -4);
    EXPECT_EQ(payload["files"][2][8], 1);
    // Only three.x, category 3, is playable; the out-of-range categories are not.
    EXPECT_EQ(payload["stats"]["playable"], 1);
}

TEST_F(PayloadTest, NamesAreEscapedAndReadBack) {
    const std::string name = std::string("q\"b\\s/\n\t\x01\x1f\x7f 照片.jpg");
    add("dir \"x\"", name);
    const std::string text = json();
    EXPECT_NE(text.find(R"("q\"b\\s/\n\t\u0001\u001f)"), std::string::npos);
    auto payload = nlohmann::json::parse(text);
    EXPECT_EQ(payload["files"][0][1], name);
    EXPECT_EQ(payload["dirs"][0], "dir \"x\"");
}

TEST_F(PayloadTest, EscapedBytesOfNamesThatAreNotUtf8AreWrittenAsLoneSurrogates) {
    // The index holds byte 0xFE of a name as U+DCFE (ED B3 BE); the page gets "\udcfe", a JavaScript
    // string keeps it, and the page turns it back into the byte for URLs.
    library_.path = "/media/\xED\xB2\xB2\xED\xB3\xA2";
    library_.name = "\xED\xB2\xB2\xED\xB3\xA2";
    add("\xED\xB3\xBF", "dup\xED\xB3\xBE.txt", 1, 0, 6, 0, "t\xED\xB3\xBE");
    const std::string text = json();
    // The last form is the top-level folder's entry in stats.libs.
    for (const char* written : {R"("dirs":["\udcff"])", R"([0,"dup\udcfe.txt",)", R"("libName":"\udcb2\udce2")",
                                R"("root":"/media/\udcb2\udce2")", R"(["t\udcfe",1])", R"("name":"\udcff")"})
        EXPECT_NE(text.find(written), std::string::npos) << written << " in " << text;
}

// The rows come in the byte order of their folder and name, whatever order the table keeps them in:
// names that differ only in case, bytes of 0x80 and above, escaped bytes of names that are not UTF-8,
// folders that are prefixes of others, equal names in different folders, and rows whose folder and
// name are both equal (kept in the order the table keeps them). Extensions and top-level folders with
// equal counts keep the order of their first row.
TEST_F(PayloadTest, RowsComeInByteOrderOfFolderAndName) {
    const struct {
        const char* dir;
        const char* name;
        const char* ext;
    } rows[] = {
        {"b", "Z.jpg", "e1"},          {"a b", "x", "e2"},          {"a/b", "x", "e3"},
        {"", "\xC3\xA9t\xC3\xA9", "e4"}, {"a", "x", "e5"},            {"a-b", "x", "e6"},
        {"ab", "x", "e7"},             {"a", "X", "e8"},            {"a", "x.jpg", "e9"},
        {"照片", "b", "e10"},           {"\xED\xB3\xBE", "n", "e11"}, {"", "dup\xED\xB3\xBE", "e12"},
        {"", "dup~", "e13"},           {"", "dup\xC3\xBF", "e14"},  {"b", "z.jpg", "e15"},
        {"A", "x", "e16"},             {"", "", "e17"},             {"a", "x", "e18"},
    };
    // Sizes run 1 to 18 and are unique, so "a/x/5" and "a/x/18" tell apart the two rows of folder
    // "a" and name "x".
    std::int64_t size = 1;
    for (const auto& row : rows) {
        // The relative path is not the folder and name joined, so that two rows can share both.
        const std::string rel = std::string(row.dir) + "|" + row.name + "|" + std::to_string(size);
        auto db = state_->db.lock();
        auto insert = Statement::prepare(**db,
            "INSERT INTO asset(lib_id,rel_path,dir,name,ext,cat,size,mtime,hash) VALUES(?1,?2,?3,?4,?5,9,?6,0,'h')");
        ASSERT_TRUE(insert);
        ASSERT_TRUE(insert->bind(1, std::string_view(LIB_ID)) && insert->bind(2, rel) && insert->bind(3, row.dir) &&
                    insert->bind(4, row.name) && insert->bind(5, row.ext) && insert->bind(6, size++));
        ASSERT_TRUE(insert->run());
    }

    std::vector<std::string> expected_rows, expected_dirs, expected_exts;
    {
        auto db = state_->db.lock();
        // SQLite compares TEXT with its default BINARY collation byte by byte, which gives the
        // expected byte order.
        auto select = Statement::prepare(**db, "SELECT dir,name,size,ext FROM asset WHERE lib_id=?1 ORDER BY dir,name");
        ASSERT_TRUE(select && select->bind(1, std::string_view(LIB_ID)));
        while (*select->step()) {
            const std::string dir = *select->text(0), ext = *select->text(3);
            expected_rows.push_back(dir + "/" + *select->text(1) + "/" + std::to_string(*select->integer(2)));
            // Folders and extensions are kept in order of first appearance among the sorted rows;
            // every extension occurs once, so ties put them in that order.
            if (std::find(expected_dirs.begin(), expected_dirs.end(), dir) == expected_dirs.end()) expected_dirs.push_back(dir);
            if (std::find(expected_exts.begin(), expected_exts.end(), ext) == expected_exts.end()) expected_exts.push_back(ext);
        }
    }
    const auto payload = parse_json_with_escaped_bytes(json());
    std::vector<std::string> dirs, files, exts;
    for (const auto& dir : payload["dirs"]) dirs.push_back(dir);
    for (const auto& file : payload["files"])
        files.push_back(dirs.at(file[0]) + "/" + file[1].get<std::string>() + "/" + std::to_string(file[2].get<int>()));
    for (const auto& ext : payload["stats"]["exts"]) exts.push_back(ext[0]);
    EXPECT_EQ(files, expected_rows);
    EXPECT_EQ(dirs, expected_dirs);
    expected_exts.resize(MAX_EXT_COUNTS);
    EXPECT_EQ(exts, expected_exts);
    // Rows of equal folder and name keep the table's order; top-level folders with equal counts come
    // in the order of their first row.
    EXPECT_LT(std::find(files.begin(), files.end(), "a/x/5"), std::find(files.begin(), files.end(), "a/x/18"));
    std::vector<std::string> tops;
    for (const auto& top : payload["stats"]["libs"]) tops.push_back(top["name"]);
    // The root and "a" (which holds a/b) have five rows each and the root's rows come first; b has
    // two; the rest have one each in byte order.
    EXPECT_EQ(tops, (std::vector<std::string>{"（根目录）", "a", "b", "A", "a b", "a-b", "ab", "照片", "\xED\xB3\xBE"}));
}

// A damaged index fails with the error of its first failing row in the payload's order.
TEST_F(PayloadTest, TheFirstFailingRowInThePayloadsOrderNamesTheError) {
    // b's row is first in the table but a's row is first in the payload's order, so a's bad thumb
    // must name the error, not b's bad size.
    add("b", "first-in-the-table.jpg");
    add("a", "first-in-the-order.jpg");
    sql("UPDATE asset SET size='big' WHERE dir='b'; UPDATE asset SET thumb='none' WHERE dir='a'");
    auto payload = build();
    ASSERT_FALSE(payload);
    EXPECT_NE(payload.error().find("thumb"), std::string::npos) << payload.error();
}

TEST_F(PayloadTest, AColumnOfAnotherTypeFailsTheBuild) {
    add("", "a.jpg");
    sql("UPDATE asset SET size='big'");
    auto payload = build();
    ASSERT_FALSE(payload);
    EXPECT_NE(payload.error().find("size"), std::string::npos) << payload.error();
}

// A library large enough to be read in several ranges side by side: rows of folders in a scrambled
// order, rows of another library between them, media facts, names with escaped bytes and two rows
// of equal folder and name at the two ends of the table.
class LargePayloadTest : public PayloadTest {
protected:
    static constexpr int ROWS = 100000;

    // All rows go in in one transaction and are committed together.
    void fill() {
        auto db = state_->db.lock();
        ASSERT_TRUE(exec_batch(**db, "BEGIN"));
        auto insert = Statement::prepare(**db,
                                         "INSERT INTO asset(lib_id,rel_path,dir,name,ext,cat,size,mtime,hash,thumb,media)"
                                         " VALUES(?1,?2,?3,?4,?5,?6,?7,?8,'h',?9,?10)");
        ASSERT_TRUE(insert);
        // The statement is reset and reused; ext, mtime and thumb are derived from size, and cat 2
        // or 3 rows carry facts.
        const auto row = [&](const std::string& lib, const std::string& rel, const std::string& dir, const std::string& name,
                             std::int64_t size, std::int64_t cat, std::optional<std::string> media) {
            ASSERT_TRUE(insert->reset() && insert->bind(1, lib) && insert->bind(2, rel) && insert->bind(3, dir) &&
                        insert->bind(4, name) && insert->bind(5, "e" + std::to_string(size % 23)) &&
                        insert->bind(6, cat) && insert->bind(7, size) && insert->bind(8, 946684800 + size % 7919 * 86400) &&
                        insert->bind(9, size % 4));
            if (media) {
                ASSERT_TRUE(insert->bind(10, *media));
            } else {
                // sqlite3_reset keeps earlier bindings, so without this a row with no facts would
                // take the previous row's media.
                ASSERT_TRUE(sqlite3_bind_null(insert->raw(), 10) == SQLITE_OK);
            }
            ASSERT_TRUE(insert->run());
        };
        // This row and the one after the loop share folder and name and sit at the two ends of the
        // table.
        row(LIB_ID, "dup|1", "dup", "same.mp3", 7, 3, R"({"dur":2,"title":"first","peaks":"ab"})");
        for (int i = 0; i < ROWS; ++i) {
            // For i = 2, folder 15838 % 997 = 883, and 883 % 13 = 12 gives "top12/sub883"; for i =
            // 1, folder 940 is a multiple of 5 and lands in the root.
            const int folder = (i * 7919) % 997;
            const std::string dir = folder % 5 == 0 ? "" : "top" + std::to_string(folder % 13) + "/sub" + std::to_string(folder);
            // For i = 1: IMG_ since 1 % 3 ≠ 0, 104729 % 100000 = 4729, and .jpg since 1 % 101 ≠ 0,
            // giving "IMG_4729.jpg"; every 101st row ends in an escaped byte instead.
            const std::string name = (i % 3 ? "IMG_" : "img_") + std::to_string((i * 104729LL) % ROWS) + (i % 101 ? ".jpg" : "\xED\xB3\xBE");
            const std::int64_t cat = i % 10;
            std::optional<std::string> media;
            if (cat == 2) media = R"({"dur":)" + std::to_string(i) + R"(,"w":640,"h":480,"codec":"h264"})";
            if (cat == 3) media = R"({"dur":1.5,"title":"曲 )" + std::to_string(i) + R"(","sr":44100,"peaks":"0a1b"})";
            // 1000003LL keeps i × 1000003 in 64 bits; it passes 2^31 from i = 2148.
            row(LIB_ID, dir + "/" + name, dir, name, i * 1000003LL, cat, media);
            // One row of another library every thousand rows, 100 in all, lies among this
            // library's rows.
            if (i % 1000 == 0) row("other", "other" + std::to_string(i), "a", "x", 1, 0, std::nullopt);
        }
        row(LIB_ID, "dup|2", "dup", "same.mp3", 9, 3, R"({"dur":3,"title":"last","peaks":"cd"})");
        ASSERT_TRUE(exec_batch(**db, "COMMIT"));
    }
};

// The rows read side by side give byte for byte the payload of reading them as one, which a build
// inside an open transaction does (the connection's own uncommitted rows must be seen).
TEST_F(LargePayloadTest, ReadingInRangesGivesThePayloadOfOneRead) {
    fill();
    // Built outside a transaction; built again after BEGIN it is read as one.
    const std::string in_ranges = json();
    sql("BEGIN");
    const std::string as_one = json();
    // The uncommitted row must show up in the build on the same connection, as total ROWS + 3
    // confirms.
    add("", "uncommitted.jpg");
    const std::string with_uncommitted = json();
    sql("ROLLBACK");
    // EXPECT_TRUE on == keeps a mismatch from printing two texts of a hundred thousand rows.
    ASSERT_EQ(in_ranges.size(), as_one.size());
    EXPECT_TRUE(in_ranges == as_one);
    EXPECT_EQ(parse_json_with_escaped_bytes(with_uncommitted)["stats"]["total"], ROWS + 3);

    const auto payload = parse_json_with_escaped_bytes(in_ranges);
    // This library's rows plus the two dup rows; the 100 rows of "other" are left out.
    EXPECT_EQ(payload["stats"]["total"], ROWS + 2);
    const auto& files = payload["files"];
    const std::string dup_dir = "dup";
    std::vector<std::string> dup_titles;
    for (const auto& file : files)
        if (payload["dirs"][file[0].get<int>()] == dup_dir) dup_titles.push_back(file[11][0]);
    // The two rows of equal folder and name keep the table's order even though they lie at
    // opposite ends.
    EXPECT_EQ(dup_titles, (std::vector<std::string>{"first", "last"}));
}

// A damaged large index fails with the error of the first failing row in the payload's order, though
// the range that holds it is read after the range of another failing row.
TEST_F(LargePayloadTest, TheFirstFailingRowInThePayloadsOrderNamesTheError) {
    fill();
    // The smallest rowid with a folder is the first dup row; "dup" sorts after the root, so this
    // row comes late in the payload's order though early in the table.
    sql("UPDATE asset SET size='big' WHERE rowid=(SELECT min(rowid) FROM asset WHERE dir<>'')");
    // The last root row of this library comes before every folder's row in the payload's order, so
    // its thumb error must win.
    sql("UPDATE asset SET thumb='none' WHERE rowid=(SELECT max(rowid) FROM asset WHERE dir='' AND lib_id='0123456789abcdef')");
    auto payload = build();
    ASSERT_FALSE(payload);
    EXPECT_NE(payload.error().find("thumb"), std::string::npos) << payload.error();
}

}  // namespace
