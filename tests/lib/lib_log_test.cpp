// The log line's UTC stamp by the days-to-civil conversion.
#include <gtest/gtest.h>

#include "lib/log.h"

TEST(LogTime, CivilDates) {
    struct Case {
        std::int64_t seconds;
        const char* expected;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-5, "1970-01-01T00:00:00Z"},
        {1738310709, "2025-01-31T08:05:09Z"},
        {1709164800, "2024-02-29T00:00:00Z"},
        {4107542400, "2100-03-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {978307199, "2000-12-31T23:59:59Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_utc(c.seconds), c.expected) << c.seconds;
}

// The file side runs as its own process: the log path can be set once per process.
#include <regex>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

TEST(LogFile, DropsBeforeSetupThenRotatesAboveTheLimitAndKeepsLinesWhole) {
    TempDir dir;
    const auto log = dir / "app.log";
    const auto previous = dir / "app.log.1";

    testing::internal::CaptureStderr();
    log_error("早于路径");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR] 早于路径\n");
    EXPECT_FALSE(std::filesystem::exists(log));

    set_log_path(log);
    set_log_path(dir / "other.log");  // the first path stays
    log_write(LOG_INFO, "第一行");
    log_error("出错了");
    const std::string two = read_file(log);
    EXPECT_TRUE(std::regex_match(two, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ INFO  第一行\n"
                                                 "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ ERROR 出错了\n")))
        << two;
    EXPECT_FALSE(std::filesystem::exists(dir / "other.log"));

    // Exactly at the limit: appended, no rotation.
    write_file(log, std::string(LOG_ROTATE_ABOVE, 'a'));
    log_write(LOG_INFO, "x");
    EXPECT_FALSE(std::filesystem::exists(previous));
    EXPECT_GT(std::filesystem::file_size(log), LOG_ROTATE_ABOVE);

    // One byte over: moved aside (replacing an older app.log.1), the line starts a new file.
    write_file(previous, "older generation");
    write_file(log, std::string(LOG_ROTATE_ABOVE + 1, 'b'));
    log_write(LOG_INFO, "新文件");
    EXPECT_EQ(std::filesystem::file_size(previous), LOG_ROTATE_ABOVE + 1);
    EXPECT_NE(read_file(log).find("INFO  新文件\n"), std::string::npos);

    // Moved away, replaced or removed by someone else between two lines: each next line goes to the
    // file that the path names at that moment, never after the old one.
    std::filesystem::rename(log, dir / "moved.log");
    log_write(LOG_INFO, "移走之后");
    EXPECT_EQ(read_file(dir / "moved.log").find("移走之后"), std::string::npos);
    EXPECT_NE(read_file(log).find("INFO  移走之后\n"), std::string::npos);
    write_file(dir / "fresh.log", "fresh\n");
    std::filesystem::rename(dir / "fresh.log", log);
    log_write(LOG_INFO, "替换之后");
    EXPECT_TRUE(std::regex_match(read_file(log), std::regex("fresh\n\\S+ INFO  替换之后\n"))) << read_file(log);
    std::filesystem::remove(log);
    log_write(LOG_INFO, "删除之后");
    EXPECT_TRUE(std::regex_match(read_file(log), std::regex("\\S+ INFO  删除之后\n"))) << read_file(log);

    // Many writers at once: every line complete and on its own.
    std::filesystem::remove(log);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 200; ++i) log_write(LOG_INFO, "线程 " + std::to_string(t) + " 第 " + std::to_string(i) + " 行");
        });
    }
    for (auto& writer : writers) writer.join();
    const std::string all = read_file(log);
    const std::regex line("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ INFO  线程 \\d 第 \\d+ 行");
    size_t count = 0, start = 0;
    for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1, ++count) {
        ASSERT_TRUE(std::regex_match(all.substr(start, end - start), line)) << all.substr(start, end - start);
    }
    EXPECT_EQ(count, 1600u);
    EXPECT_EQ(start, all.size());

    // Several failures logged at once: each on standard error and in the log, in order, and a line
    // that finds the file above the limit starts the next one, as it would written alone.
    write_file(log, std::string(LOG_ROTATE_ABOVE - 10, 'c'));
    const std::vector<std::string_view> failures = {"甲", "乙", "丙"};
    testing::internal::CaptureStderr();
    log_errors(failures);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR] 甲\n[ERROR] 乙\n[ERROR] 丙\n");
    const std::string moved = read_file(previous);
    EXPECT_EQ(moved.substr(0, LOG_ROTATE_ABOVE - 10), std::string(LOG_ROTATE_ABOVE - 10, 'c'));
    EXPECT_TRUE(std::regex_match(moved.substr(LOG_ROTATE_ABOVE - 10), std::regex("\\S+ ERROR 甲\n"))) << moved.size();
    EXPECT_TRUE(std::regex_match(read_file(log), std::regex("\\S+ ERROR 乙\n\\S+ ERROR 丙\n"))) << read_file(log);

    // A message of several lines, as a tool's error text can be, stays one line of the log: its line
    // breaks are written as the two characters \n and \r, everything else as it came. Standard error
    // shows it as it came.
    std::filesystem::remove(log);
    testing::internal::CaptureStderr();
    log_error("ffmpeg 说：\nLast message repeated 5571 times\r\n\\n 原样");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR] ffmpeg 说：\nLast message repeated 5571 times\r\n\\n 原样\n");
    log_write(LOG_INFO, "\n");
    const std::string escaped = read_file(log);
    std::smatch lines;
    ASSERT_TRUE(std::regex_match(escaped, lines, std::regex("\\S+ ERROR ([^\n]*)\n\\S+ INFO  ([^\n]*)\n"))) << escaped;
    EXPECT_EQ(lines[1], R"(ffmpeg 说：\nLast message repeated 5571 times\r\n\n 原样)");
    EXPECT_EQ(lines[2], R"(\n)");
}
