// run_with_timeout: one document converter run with every stream on the null device, through the shared
// child runner in a process group of its own, killed with its helpers once it runs past the limit.
#include <atomic>

#include "tools/tools.h"
#include "viewer/viewer.h"
#include "viewer/viewer_testing.h"

namespace {

// The limit in force; only tests shorten it.
std::atomic<std::chrono::milliseconds::rep> time_limit_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(CONVERTER_TIME_LIMIT).count()};

}  // namespace

void set_converter_time_limit_for_tests(std::chrono::milliseconds limit) { time_limit_ms.store(limit.count()); }

Result<void> run_with_timeout(const ConverterCommand& command) {
    ChildOptions options;
    options.program = command.program;
    options.args = command.args;
    options.input = options.output = options.error = ChildStream::Null;
    // The runner starts the converter in a process group of its own and kills the whole group at the
    // limit (soffice is a script whose office binary is its child), then reaps the converter.
    options.time_limit = std::chrono::milliseconds(time_limit_ms.load());
    const ChildResult ended = TRY(run_child(options));
    if (ended.end == ChildEnd::KilledAtLimit) return fail(CONVERTER_TIMEOUT_TEXT);
    if (!ended.succeeded()) return fail(CONVERTER_FAILED_TEXT);
    return {};
}
