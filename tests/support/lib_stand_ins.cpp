// Weak stand-ins for the two lib functions the scan calls, used until lib provides them; a real
// definition in tarnwick_core takes precedence at link time.
#include "lib/dispatcher.h"
#include "lib/library.h"

// Reads the library row with this id; none on a failed prepare, bind or step, or when no row
// matches. NULL columns fall back to "" or 0.
__attribute__((weak)) std::optional<Library> library_by_id(sqlite3* conn, std::string_view id) {
    auto select = Statement::prepare(
        conn, "SELECT id,path,name,last_opened_at,last_scan_at,file_count,total_size FROM library WHERE id=?1");
    if (!select || !select->bind(1, id)) return std::nullopt;
    auto row = select->step();
    // `!row` is a failed step; `!*row` means no row matched.
    if (!row || !*row) return std::nullopt;
    Library library;
    library.id = select->text(0).value_or("");
    library.path = select->text(1).value_or("");
    library.name = select->text(2).value_or("");
    library.last_opened_at = select->integer(3).value_or(0);
    library.last_scan_at = select->integer(4).value_or(0);
    library.file_count = select->integer(5).value_or(0);
    library.total_size = select->integer(6).value_or(0);
    std::error_code error;
    // online is judged from the folder on disk, not the database; the error_code overload leaves
    // it false on error instead of throwing.
    library.online = std::filesystem::is_directory(library.path, error);
    return library;
}

// Any body that is not a JSON object, lacks the key or holds a non-string there gives the same
// "missing <key>" error.
__attribute__((weak)) Result<std::string> take_arg(const CommandCall& call, std::string_view key) {
    const auto* body = std::get_if<nlohmann::json>(&call.body);
    if (!body || !body->is_object()) return fail("missing " + std::string(key));
    auto found = body->find(std::string(key));
    if (found == body->end() || !found->is_string()) return fail("missing " + std::string(key));
    return found->get<std::string>();
}
