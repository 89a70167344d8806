// Start-up against real folders and real database files: first and second start, the old schema,
// the category re-sync, and the data directory and log folder failures.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "app/setup.h"
#include "categories/categories.h"
#include "lib/db.h"
#include "support/temp_dir.h"

namespace {

struct Db {
    sqlite3* conn = nullptr;
    // Opens a second SQLite connection beside the app's own, so the tests read the file as any
    // other client would; the connection closes when the Db goes out of scope.
    explicit Db(const std::filesystem::path& file) { sqlite3_open(file.c_str(), &conn); }
    ~Db() { sqlite3_close(conn); }
    std::string one(const std::string& sql) {
        auto stmt = Statement::prepare(conn, sql);
        if (!stmt || !*stmt->step()) return "<none>";
        const unsigned char* text = sqlite3_column_text(stmt->raw(), 0);
        return text ? reinterpret_cast<const char*>(text) : "NULL";
    }
};

}  // namespace

// Runs as its own process: it is the one start that sets the log path.
TEST(FirstStart, CreatesDataDirectoryLogAndFullSchema) {
    TempDir home;
    // The folders above the data directory do not exist yet, so setup_app must create the whole
    // chain.
    const auto data_dir = home / "xdg" / "com.brelvix.tarnwick";
    App app;
    ASSERT_TRUE(setup_app(app, data_dir));
    ASSERT_TRUE(app.state());
    EXPECT_EQ(app.state()->data_dir, data_dir);

    const std::string log = read_file(data_dir / "logs" / "app.log");
    // Only the end of the line is matched, so the timestamp before the "Z" need not be known.
    EXPECT_NE(log.find("Z INFO  === 启动 · 数据目录 " + data_dir.string() + " ===\n"), std::string::npos) << log;

    Db db(data_dir / "library.db");
    // group_concat over names in order turns the table list into one string, so any extra or
    // missing table changes it.
    EXPECT_EQ(db.one("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='table' ORDER BY name)"),
              "app_state,asset,library");
    EXPECT_EQ(db.one("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx%' ORDER BY name)"),
              "idx_asset_hash,idx_asset_lib");
    // The highest cid is the last column, so media must be added after all the original columns.
    EXPECT_EQ(db.one("SELECT name FROM pragma_table_info('asset') ORDER BY cid DESC LIMIT 1"), "media");
    EXPECT_EQ(db.one("PRAGMA user_version"), "1");
    // WAL mode is stored in the database file itself, so this separate connection still reports
    // it.
    EXPECT_EQ(db.one("PRAGMA journal_mode"), "wal");

    // A second start finds version 1: running the migration again would fail on the existing column.
    App again;
    ASSERT_TRUE(setup_app(again, data_dir));
    EXPECT_EQ(db.one("PRAGMA user_version"), "1");
}

TEST(Start, OldDatabaseGainsMediaAndCategoriesAreResynced) {
    TempDir home;
    const auto data_dir = home / "data";
    std::filesystem::create_directories(data_dir);
    {
        // The braces close this connection before setup_app opens the same file.
        Db old(data_dir / "library.db");
        // No media column and no user_version: this is the old schema, with three rows whose
        // stored categories the re-sync must judge.
        ASSERT_TRUE(exec_batch(old.conn,
            "CREATE TABLE asset (lib_id TEXT NOT NULL, rel_path TEXT NOT NULL, dir TEXT NOT NULL, name TEXT NOT NULL,"
            " ext TEXT NOT NULL, cat INTEGER NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL,"
            " hash TEXT NOT NULL, thumb INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (lib_id, rel_path));"
            "INSERT INTO asset VALUES('l','a.svg','','a.svg','svg',0,1,1,'h1',0);"
            "INSERT INTO asset VALUES('l','b.xyz','','b.xyz','xyz',6,1,1,'h2',0);"
            "INSERT INTO asset VALUES('m','c.JPG','','c.JPG','jpg',9,1,1,'h3',1);"));
    }
    App app;
    ASSERT_TRUE(setup_app(app, data_dir));
    Db db(data_dir / "library.db");
    EXPECT_EQ(db.one("PRAGMA user_version"), "1");
    // All three old rows gain the new column, left NULL.
    EXPECT_EQ(db.one("SELECT count(*) FROM asset WHERE media IS NULL"), "3");
    // svg was stored under 0, but the table lists it in category 4, so it moves.
    EXPECT_EQ(db.one("SELECT cat FROM asset WHERE rel_path='a.svg'"), "4");
    // xyz is listed in no category, so its stored 6 stays.
    EXPECT_EQ(db.one("SELECT cat FROM asset WHERE rel_path='b.xyz'"), "6");
    // The row's ext column holds lower-case jpg, so c.JPG moves from 9 to 0: the match is on ext,
    // not on the name.
    EXPECT_EQ(db.one("SELECT cat FROM asset WHERE rel_path='c.JPG'"), "0");
}

// The re-sync's outcome is that of one UPDATE per listed extension in table order (a later listing of an
// extension would win): every listed extension stored under a wrong and under its own category, a row
// changed by hand, extensions no row lists (upper case, empty, with a NUL byte), an extension stored
// as bytes rather than text, and a category stored as text.
TEST(Start, ResyncLeavesWhatOneUpdatePerListedExtensionLeaves) {
    TempDir home;
    const auto data_dir = home / "data";
    {
        App first;
        // A first start builds a current database; the block's end destroys this App before the
        // file is copied.
        ASSERT_TRUE(setup_app(first, data_dir));
        auto db = first.state()->db.lock();
        ASSERT_TRUE(db);
        ASSERT_TRUE(exec_batch(**db,
            "INSERT INTO asset(lib_id,rel_path,dir,name,ext,cat,size,mtime,hash,thumb)"
            " VALUES('l','hand.jpg','','hand.jpg','jpg',7,1,1,'h',0),"
            "('l','a.xyz','','a.xyz','xyz',6,1,1,'h',0),"
            "('m','a.JPG','','a.JPG','JPG',2,1,1,'h',0),"
            "('l','noext','','noext','',3,1,1,'h',0),"
            "('l','nul','','nul',CAST(x'6a706700' AS TEXT),5,1,1,'h',0),"
            "('l','blob','','blob',x'6a7067',5,1,1,'h',0),"
            "('l','text.png','','text.png','png','abc',1,1,'h',0);"));
        auto insert = Statement::prepare(**db,
            "INSERT INTO asset(lib_id,rel_path,dir,name,ext,cat,size,mtime,hash)"
            " VALUES(?1,?2||?3,'',?2,?2,?3,1,1,'h')");
        ASSERT_TRUE(insert);
        for (std::size_t index = 0; index < CATEGORIES.size(); ++index) {
            for (std::string_view ext : CATEGORIES[index].ext_list) {
                // Each extension is stored under its own index and under (index+3)%10, for example
                // index 7 as 7 and as 0. An odd stored value goes to library l, an even one to m.
                for (std::int64_t stored : {static_cast<std::int64_t>(index), static_cast<std::int64_t>((index + 3) % 10)}) {
                    ASSERT_TRUE(insert->bind(1, stored % 2 ? std::string_view("l") : std::string_view("m")));
                    ASSERT_TRUE(insert->bind(2, ext));
                    ASSERT_TRUE(insert->bind(3, stored));
                    ASSERT_TRUE(insert->run());
                    ASSERT_TRUE(insert->reset());
                }
            }
        }
    }
    const auto expected_dir = home / "expected";
    std::filesystem::create_directories(expected_dir);
    // The copy is taken before the second start, so the reference applies its updates to exactly
    // the same rows.
    std::filesystem::copy_file(data_dir / "library.db", expected_dir / "library.db");
    // quote(cat) shows the type as well as the value, so text turning into an integer shows up in
    // the dump.
    const std::string dump = "SELECT group_concat(rowid||':'||quote(cat), ',') FROM (SELECT rowid,cat FROM asset ORDER BY rowid)";
    std::string expected;
    {
        Db reference(expected_dir / "library.db");
        // cat<>?1 leaves rows that are already right untouched. A plain = on ext does not match
        // the blob or the text with a trailing NUL.
        auto update = Statement::prepare(reference.conn, "UPDATE asset SET cat=?1 WHERE ext=?2 AND cat<>?1");
        ASSERT_TRUE(update);
        for (std::size_t index = 0; index < CATEGORIES.size(); ++index) {
            for (std::string_view ext : CATEGORIES[index].ext_list) {
                ASSERT_TRUE(update->bind(1, static_cast<std::int64_t>(index)));
                ASSERT_TRUE(update->bind(2, ext));
                ASSERT_TRUE(update->run());
                ASSERT_TRUE(update->reset());
            }
        }
        expected = reference.one(dump);
    }
    App app;
    ASSERT_TRUE(setup_app(app, data_dir));
    Db db(data_dir / "library.db");
    EXPECT_EQ(db.one(dump), expected);
    // Stored under 7 by hand, hand.jpg returns to 0, the category jpg is listed in.
    EXPECT_EQ(db.one("SELECT cat FROM asset WHERE rel_path='hand.jpg'"), "0");
    EXPECT_EQ(db.one("SELECT group_concat(cat, ',') FROM (SELECT cat FROM asset"
                     " WHERE rel_path IN ('a.xyz','a.JPG','noext','nul','blob') ORDER BY rowid)"),
              "6,2,3,5,5");
    // A text category differs from every integer, so the png update rewrites it to integer 0.
    EXPECT_EQ(db.one("SELECT quote(cat) FROM asset WHERE rel_path='text.png'"), "0");
}

TEST(Start, DataDirectoryThatCannotBeCreatedFailsWithTheReason) {
    TempDir home;
    // A regular file stands where a folder is needed, so creating the data directory fails with
    // ENOTDIR's text and no state is set.
    write_file(home / "blocker", "a file where a folder should be");
    App app;
    auto result = setup_app(app, home / "blocker" / "com.brelvix.tarnwick");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("Not a directory"), std::string::npos) << result.error();
    EXPECT_FALSE(app.state());
}

TEST(Start, FileNamedLogsOnlyLeavesTheLogUnwritten) {
    TempDir home;
    const auto data_dir = home / "data";
    // A file named logs blocks the log folder. Start still succeeds, and the file is left as it
    // was.
    write_file(data_dir / "logs", "");
    App app;
    ASSERT_TRUE(setup_app(app, data_dir));
    EXPECT_TRUE(app.state());
    EXPECT_TRUE(std::filesystem::is_regular_file(data_dir / "logs"));
}

TEST(Start, UnreadableDatabaseFailsAndRegistersNothing) {
    TempDir home;
    const auto data_dir = home / "data";
    // 4096 bytes of 'x' carry no SQLite header, so opening the database fails with SQLite's "not a
    // database" text.
    write_file(data_dir / "library.db", std::string(4096, 'x'));
    App app;
    auto result = setup_app(app, data_dir);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("not a database"), std::string::npos) << result.error();
    EXPECT_FALSE(app.state());
}
