// Files made under a temporary name beside their final one and moved into place by a rename.
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "lib/clock.h"
#include "tools/tools.h"

namespace fs = std::filesystem;

fs::path temporary_name(const fs::path& target, std::string_view tail) {
    fs::path temporary = target;
    temporary.replace_extension(fmt::format("{}.{}", now_nanos(), tail));
    return temporary;
}

Result<void> make_through_temporary(const fs::path& target, const fs::path& temporary, const FileMaker& make) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(os_error_text(ec.value()));
    if (Result<void> made = make(temporary); !made) {
        fs::remove(temporary, ec);
        return made;
    }
    // The rename is the commit point; after a failed one the temporary file is left as it is.
    if (std::rename(temporary.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
    return {};
}
