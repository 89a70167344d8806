// The frame of load_payload: whether the folder is online, looked at first, then the library lookup,
// the asset-protocol allowance and the payload build under one hold of the database lock; the JSON is
// written after the lock is released.
#include <fmt/format.h>

#include "app/library_commands.h"
#include "lib/library.h"
#include "lib/log.h"
#include "names/names.h"
#include "payload/payload.h"

namespace {
constexpr const char* ALLOW_FAILED_FORMAT = "放行素材目录失败 {} : {}";
}  // namespace

Result<std::string> load_payload(App& app, AppState& state, const std::string& lib_id) {
    // Looked at before the payload's hold of the lock: the folder's file system may not answer.
    const std::optional<bool> online = TRY(library_online(state, lib_id));
    if (!online) return fail(NO_SUCH_LIBRARY_TEXT);
    Payload payload;
    {
        auto db = TRY(state.db.lock());
        auto library = library_by_id(*db, lib_id);
        if (!library) return fail(NO_SUCH_LIBRARY_TEXT);
        library->online = *online;
        if (app.asset_scope) {
            if (auto allowed = app.asset_scope->allow_directory(system_path(library->path)); !allowed) {
                log_error(fmt::format(fmt::runtime(ALLOW_FAILED_FORMAT), library->path, allowed.error()));
            }
        }
        payload = TRY(build_payload(*db, *library));
    }
    return payload_to_json(payload);
}
