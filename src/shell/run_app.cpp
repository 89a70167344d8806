// The application entry: the shell builder with the dialog and opener facilities, the setup hook,
// the command dispatcher as command handler, and the configuration built on its own thread.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "app/setup.h"
#include "lib/log.h"
#include "platform/platform.h"
#include "shell/runtime.h"

namespace {

// Building the configuration nests deeply in the JSON reader; it gets a stack of its own.
constexpr std::size_t CONFIG_THREAD_STACK = 8 * 1024 * 1024;
constexpr const char* THREAD_FAILED_TEXT = "fatal error: the configuration thread could not be created: {}";
constexpr const char* CONFIG_FAILED_TEXT = "the shell configuration failed during creation: {}\n";
constexpr const char* SHELL_FAILED_TEXT = "fatal error: the shell failed to start: {}";
constexpr std::string_view AUTOMATION_FLAG = "--automation";

struct ConfigJob {
    std::optional<ShellContext> context;
    std::string failure;
};

void* build_config(void* data) {
    auto& job = *static_cast<ConfigJob*>(data);
    try {
        job.context = build_shell_context(EMBEDDED_FILES);
    } catch (const std::exception& error) {
        job.failure = error.what();
    } catch (...) {
        job.failure = "unknown failure";
    }
    return nullptr;
}

[[noreturn]] void fatal(const std::string& text) {
    log_error(text);
    std::exit(EXIT_FAILURE);
}

// The main loop has ended, but a scan thread and the pool's workers may still be at work: the process
// ends here without running a destructor (ours or a library's) under them. Nothing is lost that a
// clean end would keep: every log line is one write, a transaction cut short is rolled back by SQLite
// at the next start, and thumbnails and previews get their names only when whole.
[[noreturn]] void end_process_now() {
    std::fflush(nullptr);
    std::_Exit(EXIT_SUCCESS);
}

ShellContext context_from_helper_thread() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONFIG_THREAD_STACK);
    ConfigJob job;
    pthread_t thread;
    int created = pthread_create(&thread, &attributes, build_config, &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) fatal(fmt::format(fmt::runtime(THREAD_FAILED_TEXT), std::strerror(created)));
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fputs(fmt::format(fmt::runtime(CONFIG_FAILED_TEXT), job.failure).c_str(), stderr);
        std::exit(EXIT_FAILURE);
    }
    return std::move(*job.context);
}

ShellBuilder application_builder() {
    ShellBuilder builder;
    builder.facilities.push_back(dialog_facility());
    builder.facilities.push_back(opener_facility());
    builder.data_dir = [](std::string_view identifier) { return app_data_dir(identifier); };
    builder.setup = [](App& app, const std::filesystem::path& data_dir) { return setup_app(app, data_dir); };
    builder.commands = [](CommandCall call) { return dispatch_command(std::move(call)); };
    builder.not_found_text = [](std::string_view name) { return command_not_found_text(name); };
    return builder;
}

ShellOptions options_of(int argc, char** argv) {
    ShellOptions options;
    for (int index = 1; index < argc; ++index)
        if (argv[index] == AUTOMATION_FLAG) options.automation = true;
    return options;
}

}  // namespace

[[noreturn]] void run_app(int argc, char** argv) {
    prepare_process();
    ShellBuilder builder = application_builder();
    ShellContext context = context_from_helper_thread();
    if (auto ran = run_shell(std::move(builder), std::move(context), options_of(argc, argv)); !ran)
        fatal(fmt::format(fmt::runtime(SHELL_FAILED_TEXT), ran.error()));
    end_process_now();
}
