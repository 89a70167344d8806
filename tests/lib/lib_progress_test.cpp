// The scan-progress event's JSON form: its key order and a detail that holds anything.
#include <gtest/gtest.h>

#include "lib/progress.h"

TEST(ScanProgressJson, KeepsItsKeyOrderAndEscapesTheDetail) {
    EXPECT_EQ(scan_progress_to_json({"walking", 500, 0, "正在遍历目录…"}),
              R"({"phase":"walking","done":500,"total":0,"detail":"正在遍历目录…"})");
    // An error text from the system may hold anything; the event stays valid JSON.
    EXPECT_EQ(scan_progress_to_json({"error", 0, 0, "a\"b\\\n\x01\xFF"}),
              "{\"phase\":\"error\",\"done\":0,\"total\":0,\"detail\":\"a\\\"b\\\\\\n\\u0001\xEF\xBF\xBD\"}");
}
