// Start-up against real folders and real database files: first and second start, the old schema,
// the category re-sync, and the data directory and log folder failures.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "app/setup.h"
#include "lib/db.h"
#include "support/temp_dir.h"

namespace {

struct Db {
    sqlite3* conn = nullptr;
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
    const auto data_dir = home / "xdg" / "com.brelvix.tarnwick";
    App app;
    ASSERT_TRUE(setup_app(app, data_dir));
    ASSERT_TRUE(app.state());
    EXPECT_EQ(app.state()->data_dir, data_dir);

    const std::string log = read_file(data_dir / "logs" / "app.log");
    EXPECT_NE(log.find("Z INFO  === 启动 · 数据目录 " + data_dir.string() + " ===\n"), std::string::npos) << log;

    Db db(data_dir / "library.db");
    EXPECT_EQ(db.one("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='table' ORDER BY name)"),
              "app_state,asset,library");
    EXPECT_EQ(db.one("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx%' ORDER BY name)"),
              "idx_asset_hash,idx_asset_lib");
    EXPECT_EQ(db.one("SELECT name FROM pragma_table_info('asset') ORDER BY cid DESC LIMIT 1"), "media");
    EXPECT_EQ(db.one("PRAGMA user_version"), "1");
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
        Db old(data_dir / "library.db");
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
    EXPECT_EQ(db.one("SELECT count(*) FROM asset WHERE media IS NULL"), "3");
    EXPECT_EQ(db.one("SELECT cat FROM asset WHERE rel_path='a.svg'"), "4");
    EXPECT_EQ(db.one("SELECT cat FROM asset WHERE rel_path='b.xyz'"), "6");
    EXPECT_EQ(db.one("SELECT cat FROM asset WHERE rel_path='c.JPG'"), "0");
}

TEST(Start, DataDirectoryThatCannotBeCreatedFailsWithTheReason) {
    TempDir home;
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
    write_file(data_dir / "logs", "");
    App app;
    ASSERT_TRUE(setup_app(app, data_dir));
    EXPECT_TRUE(app.state());
    EXPECT_TRUE(std::filesystem::is_regular_file(data_dir / "logs"));
}

TEST(Start, UnreadableDatabaseFailsAndRegistersNothing) {
    TempDir home;
    const auto data_dir = home / "data";
    write_file(data_dir / "library.db", std::string(4096, 'x'));
    App app;
    auto result = setup_app(app, data_dir);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("not a database"), std::string::npos) << result.error();
    EXPECT_FALSE(app.state());
}
