// Checks bounded in time: a check that does not answer by its deadline counts as none, is not started
// again for its path or a path below it while it hangs, and once it returns the next check runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "lib/bounded_wait.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto SHORT_WAIT = std::chrono::milliseconds(50);
// Long enough for a check that answers at once to have answered on any machine.
constexpr auto AMPLE_WAIT = std::chrono::seconds(20);

// A stand-in for a file system that stops answering: each look waits until it is let go, and counts
// how often it was looked at.
struct Share {
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    std::atomic<int> looks{0};

    std::function<int()> look() {
        return [this] {
            ++looks;
            answered.wait();
            return 7;
        };
    }
};

std::function<int()> answers(int value) {
    return [value] { return value; };
}

TEST(BoundedCheck, AnAnsweringCheckGivesItsValue) {
    auto check = BoundedCheck<int>::start("/srv/answers", answers(3));
    EXPECT_EQ(check.wait_until(Clock::now() + AMPLE_WAIT), 3);
    EXPECT_EQ(run_bounded<int>("/srv/answers", answers(4)), 4);
}

TEST(BoundedCheck, AHangingCheckBlocksItsPathAndWhatIsBelowUntilItReturns) {
    auto share = std::make_shared<Share>();
    auto first = BoundedCheck<int>::start("/mnt/nas/", share->look());
    EXPECT_EQ(first.wait_until(Clock::now() + SHORT_WAIT), std::nullopt);

    // While it hangs, checks at or below its folder answer none at once and look at nothing; other
    // folders, also those whose names only begin alike, are looked at as usual.
    struct Case {
        const char* path;
        std::optional<int> answer;
    };
    const Case cases[] = {
        {"/mnt/nas", std::nullopt},         {"/mnt/nas/", std::nullopt}, {"/mnt/nas/photos/a.jpg", std::nullopt},
        {"/mnt/nas2", 5},                   {"/mnt/na", 5},              {"/mnt", 5},
        {"/srv/other", 5},
    };
    for (const Case& c : cases) {
        auto check = BoundedCheck<int>::start(c.path, answers(5));
        EXPECT_EQ(check.wait_until(Clock::now() + AMPLE_WAIT), c.answer) << c.path;
    }
    for (int i = 0; i < 5; ++i) {
        auto again = BoundedCheck<int>::start("/mnt/nas", share->look());
        EXPECT_EQ(again.wait_until(Clock::now() + SHORT_WAIT), std::nullopt);
    }
    EXPECT_EQ(share->looks.load(), 1);

    // The share answers: the hanging check returns with its value, and the next check of the path runs.
    share->answer.set_value();
    EXPECT_EQ(first.wait_until(Clock::now() + AMPLE_WAIT), 7);
    auto after = BoundedCheck<int>::start("/mnt/nas", share->look());
    EXPECT_EQ(after.wait_until(Clock::now() + AMPLE_WAIT), 7);
    EXPECT_EQ(share->looks.load(), 2);
}

TEST(BoundedCheck, ACheckDroppedWhileItHangsStillFreesItsPathWhenItReturns) {
    auto share = std::make_shared<Share>();
    {
        auto dropped = BoundedCheck<int>::start("/mnt/usb", share->look());
        EXPECT_EQ(dropped.wait_until(Clock::now() + SHORT_WAIT), std::nullopt);
    }
    EXPECT_EQ(run_bounded<int>("/mnt/usb/x", answers(1)), std::nullopt);
    share->answer.set_value();
    // The thread's return is not observable from here but through the path it frees.
    const auto end = Clock::now() + AMPLE_WAIT;
    std::optional<int> answer;
    while (!answer && Clock::now() < end) answer = run_bounded<int>("/mnt/usb/x", answers(1));
    EXPECT_EQ(answer, 1);
}

}  // namespace
