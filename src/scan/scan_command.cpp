// The command scan_library: takes its argument on the calling thread, starts a detached scan thread
// and answers null before the scan has done anything.
#include <fmt/format.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "lib/args.h"
#include "lib/log.h"
#include "scan/scan.h"

namespace {
constexpr const char SCAN_THREAD_FAILED[] = "无法创建扫描线程：{}";
}  // namespace

void scan_library(CommandCall call) {
    auto lib_id = take_arg(call, "libId");
    if (!lib_id) {
        call.responder->answer_error(std::move(lib_id).error());
        return;
    }
    // The application handle lives as long as the process; the thread is neither joined nor tracked.
    App& app = *call.app;
    try {
        std::thread(run_scan, std::ref(app), std::move(lib_id).value()).detach();
    } catch (const std::system_error& error) {
        log_error(fmt::format(SCAN_THREAD_FAILED, error.what()));
        std::abort();
    }
    call.responder->answer_json("null");
}
