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
