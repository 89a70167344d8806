// The permission set: facility manifests and the page capability (compiled-in JSON from config/)
// resolved into the map from built-in command names to their grants, and the per-call check.
#include <fnmatch.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace {

using nlohmann::json;

// Full built-in names take the form "plugin:<facility>|<command>"; full_command_name builds them
// and split_builtin takes them apart.
constexpr std::string_view BUILTIN_PREFIX = "plugin:";
// Stripped from a facility's name, so "core:window" and "window" yield the same full command
// names.
constexpr std::string_view CORE_PREFIX = "core:";
constexpr const char* ACCESS_REFUSED_TEXT = "{} not allowed. Permissions associated with this command: {}";
constexpr const char* ACCESS_REFUSED_BARE_TEXT = "{} not allowed";
constexpr const char* UNKNOWN_FACILITY_TEXT = "facility {} not found";

// One permission of a manifest: the commands it allows and the ones it denies.
struct Permission {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// Permissions are keyed by their local identifier; a set lists identifiers, either local to this
// manifest or qualified with another manifest's name, which resolve_identifier follows.
struct Manifest {
    std::map<std::string, Permission> permissions;
    std::map<std::string, std::vector<std::string>> sets;
};

using Manifests = std::map<std::string, Manifest>;

// "reveal_item_in_dir" -> "reveal-item-in-dir": the identifiers derived from command names.
std::string kebab(std::string_view command) {
    std::string out(command);
    for (char& c : out)
        if (c == '_') c = '-';
    return out;
}

// Any malformed entry throws with `what` naming where it was found; resolve_permissions turns the
// throw into a failed result.
std::vector<std::string> strings_of(const json& value, std::string_view what) {
    if (!value.is_array()) throw std::runtime_error(fmt::format("{} is not a list", what));
    std::vector<std::string> out;
    for (const json& item : value) {
        if (!item.is_string()) throw std::runtime_error(fmt::format("{} holds a non-text entry", what));
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Every command gets "allow-<command>" and "deny-<command>"; explicit permissions replace those.
Manifest manifest_of(const std::string& facility, const json& data) {
    Manifest manifest;
    if (data.contains("commands")) {
        for (const std::string& command : strings_of(data["commands"], facility + " commands")) {
            manifest.permissions["allow-" + kebab(command)] = Permission{{command}, {}};
            manifest.permissions["deny-" + kebab(command)] = Permission{{}, {command}};
        }
    }
    // This runs after the generated entries, so an explicit "allow-<command>" or "deny-<command>"
    // overwrites the generated one by map assignment.
    if (data.contains("permissions")) {
        for (const auto& [id, body] : data["permissions"].items()) {
            Permission permission;
            // A permission with neither "commands" nor "deny" is kept but grants nothing.
            if (body.contains("commands")) permission.allow = strings_of(body["commands"], id);
            if (body.contains("deny")) permission.deny = strings_of(body["deny"], id);
            manifest.permissions[id] = std::move(permission);
        }
    }
    if (data.contains("sets")) {
        for (const auto& [id, items] : data["sets"].items()) manifest.sets[id] = strings_of(items, id);
    }
    return manifest;
}

// "core:window:allow-start-dragging" -> {"core:window", "allow-start-dragging"}.
std::pair<std::string, std::string> split_identifier(const std::string& id) {
    // The last colon splits, so the facility may hold colons itself; an identifier with no colon
    // looks for a manifest keyed by the empty string.
    auto colon = id.rfind(':');
    if (colon == std::string::npos) return {"", id};
    return {id.substr(0, colon), id.substr(colon + 1)};
}

// For example, "core:window" with "start_dragging" gives "plugin:window|start_dragging", and
// "dialog" with "open" gives "plugin:dialog|open".
std::string full_command_name(std::string_view facility, std::string_view command) {
    if (facility.starts_with(CORE_PREFIX)) facility.remove_prefix(CORE_PREFIX.size());
    return fmt::format("{}{}|{}", BUILTIN_PREFIX, facility, command);
}

struct Resolution {
    std::set<std::string> allowed;
    std::set<std::string> denied;
};

// Adds what one identifier grants, following sets into other manifests; a cycle or an unknown
// identifier fails the building.
void resolve_identifier(const Manifests& manifests, const std::string& id, Resolution& out, int depth) {
    // A set that reaches itself again recurses until depth 17 and fails here, as does any genuine
    // nesting deeper than 16.
    if (depth > 16) throw std::runtime_error(fmt::format("permission sets nest too deep at {}", id));
    auto [facility, local] = split_identifier(id);
    auto manifest = manifests.find(facility);
    if (manifest == manifests.end()) throw std::runtime_error(fmt::format("no manifest for permission {}", id));
    // Sets are looked up first, so a set and a permission with the same local identifier resolve
    // to the set.
    if (auto set = manifest->second.sets.find(local); set != manifest->second.sets.end()) {
        for (const std::string& item : set->second) {
            // An unqualified item stays in the set's own manifest; for example, item "allow-open"
            // in facility "dialog" becomes "dialog:allow-open".
            std::string qualified = item.find(':') == std::string::npos ? facility + ":" + item : item;
            resolve_identifier(manifests, qualified, out, depth + 1);
        }
        return;
    }
    auto permission = manifest->second.permissions.find(local);
    if (permission == manifest->second.permissions.end()) throw std::runtime_error(fmt::format("unknown permission {}", id));
    for (const std::string& command : permission->second.allow) out.allowed.insert(full_command_name(facility, command));
    for (const std::string& command : permission->second.deny) out.denied.insert(full_command_name(facility, command));
}

// For each command, the identifiers of its manifest that would allow it: the permission itself and
// the sets of the same manifest that hold it.
std::map<std::string, std::vector<std::string>> allowing_permissions(const Manifests& manifests) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [facility, manifest] : manifests) {
        for (const auto& [id, permission] : manifest.permissions) {
            for (const std::string& command : permission.allow) {
                auto& list = out[full_command_name(facility, command)];
                // A set is named only when it lists the permission's local identifier directly;
                // one that reaches it through another set or a qualified item is not named.
                list.push_back(facility + ":" + id);
                for (const auto& [set_id, items] : manifest.sets)
                    if (std::find(items.begin(), items.end(), id) != items.end()) list.push_back(facility + ":" + set_id);
            }
        }
    }
    return out;
}

void check_window_patterns(const std::vector<std::string>& patterns) {
    // An empty list would let no window match any grant, so it fails the building instead.
    if (patterns.empty()) throw std::runtime_error("the capability names no window");
    for (const std::string& pattern : patterns) {
        // Brackets and backslashes are refused, so only '*' and '?' act as wildcards for fnmatch.
        bool valid = !pattern.empty() && pattern.find_first_of("[]\\") == std::string::npos;
        if (!valid) throw std::runtime_error(fmt::format("invalid window pattern \"{}\"", pattern));
    }
}

bool window_matches(const Grant& grant, std::string_view label) {
    std::string text(label);
    for (const std::string& pattern : grant.windows)
        if (fnmatch(pattern.c_str(), text.c_str(), FNM_NOESCAPE) == 0) return true;
    return false;
}

PermissionSet resolve_or_throw(std::string_view manifests_json, std::string_view capability_json) {
    json manifests_data = json::parse(manifests_json);
    json capability = json::parse(capability_json);
    Manifests manifests;
    for (const auto& [facility, data] : manifests_data.items()) manifests[facility] = manifest_of(facility, data);

    Grant grant;
    // When the capability leaves out "local", grants apply to local pages only.
    grant.local_only = capability.value("local", true);
    // at() throws when "windows" or "permissions" is absent, and that exception is caught by
    // resolve_permissions like the others.
    grant.windows = strings_of(capability.at("windows"), "windows");
    check_window_patterns(grant.windows);

    Resolution resolution;
    for (const std::string& id : strings_of(capability.at("permissions"), "permissions"))
        resolve_identifier(manifests, id, resolution, 0);

    PermissionSet set;
    // Every allowed and denied name carries the same grant, since one capability supplies all of
    // them.
    for (const std::string& name : resolution.allowed) set.allowed[name] = grant;
    for (const std::string& name : resolution.denied) set.denied[name] = grant;
    // This is built from every manifest, not only the granted identifiers, so a refusal can name
    // what would have allowed the command.
    set.allowed_by = allowing_permissions(manifests);
    return set;
}

std::string refusal_text(const PermissionSet& set, std::string_view full_name) {
    auto allowing = set.allowed_by.find(std::string(full_name));
    if (allowing == set.allowed_by.end() || allowing->second.empty())
        return fmt::format(fmt::runtime(ACCESS_REFUSED_BARE_TEXT), full_name);
    return fmt::format(fmt::runtime(ACCESS_REFUSED_TEXT), full_name, fmt::join(allowing->second, ", "));
}

}  // namespace

Result<PermissionSet> resolve_permissions(std::string_view manifests_json, std::string_view capability_json) {
    // JSON syntax errors from json::parse are std::exceptions too, so they also end up as a failed
    // result.
    try {
        return resolve_or_throw(manifests_json, capability_json);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

// For example, "plugin:dialog|open" gives {"dialog", "open"}; the split is at the first '|', so
// the command part may itself contain one.
std::optional<BuiltinName> split_builtin(std::string_view full_name) {
    if (!full_name.starts_with(BUILTIN_PREFIX)) return std::nullopt;
    std::string_view rest = full_name.substr(BUILTIN_PREFIX.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    return BuiltinName{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

std::string unknown_facility_text(std::string_view facility) {
    return fmt::format(fmt::runtime(UNKNOWN_FACILITY_TEXT), facility);
}

Result<void> check_builtin(const PermissionSet& set, std::string_view full_name, std::string_view window_label,
                           PageKind page) {
    std::string name(full_name);
    // A grant applies only when the page kind suits it (Local, if local_only) and the window label
    // matches one of its patterns.
    auto matches = [&](const std::map<std::string, Grant>& grants) {
        auto grant = grants.find(name);
        if (grant == grants.end()) return false;
        if (grant->second.local_only && page != PageKind::Local) return false;
        return window_matches(grant->second, window_label);
    };
    // A matching denial wins over an allowance, and a name found in neither map is refused; both
    // cases get the same refusal text.
    if (matches(set.denied) || !matches(set.allowed)) return fail(refusal_text(set, full_name));
    return {};
}
