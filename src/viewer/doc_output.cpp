// What the document converters leave behind: finding the page file, the first folder and the PDF in an
// output folder, and pointing Quick Look's "cid:" attachment links at the files it stored.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "names/names.h"
#include "viewer/viewer.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view QUICKLOOK_PAGE_PREFIX = "Preview.";
constexpr std::string_view PROPERTIES_FILE = "PreviewProperties.plist";
constexpr std::string_view ATTACHMENT_FILE_KEY = "DumpedAttachmentFileName";
constexpr std::string_view LINKED_EXTENSIONS[] = {"html", "js", "css"};

struct AttachmentLink {
    std::string link;
    std::string file_name;
};

// Calls visit(entry) for each entry of a folder in listing order until it answers true; unreadable
// entries are skipped. Answers false when the folder cannot be listed.
template <class Visit>
bool for_each_entry(const fs::path& folder, Visit&& visit) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (visit(*it)) break;
    }
    return true;
}

std::optional<std::string> read_utf8_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    // A binary property list or any other non-UTF-8 content is not text for this purpose.
    if (!is_name_text(text) || name_bytes(text) != text) return std::nullopt;
    return text;
}

// Scans the property list's text for <key> pieces: a key holding "/" names the attachment that the
// following "DumpedAttachmentFileName" entry stores.
std::vector<AttachmentLink> attachment_links(std::string_view plist) {
    std::vector<AttachmentLink> links;
    std::optional<std::string> current;
    std::size_t at = plist.find("<key>");
    while (at != std::string_view::npos) {
        const std::size_t start = at + 5;
        const std::size_t next = plist.find("<key>", start);
        const std::string_view piece = plist.substr(start, next == std::string_view::npos ? next : next - start);
        at = next;
        const std::size_t key_end = piece.find("</key>");
        if (key_end == std::string_view::npos) continue;
        const std::string_view key = piece.substr(0, key_end);
        if (key == ATTACHMENT_FILE_KEY && current) {
            const std::string_view rest = piece.substr(key_end + 6);
            const std::size_t open = rest.find("<string>");
            if (open == std::string_view::npos) continue;
            const std::size_t close = rest.find("</string>", open + 8);
            if (close == std::string_view::npos) continue;
            links.push_back({"cid:" + *current, std::string(rest.substr(open + 8, close - open - 8))});
        } else if (key.find('/') != std::string_view::npos) {
            current = std::string(key);
        }
    }
    return links;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The extension exactly as written, case kept ("" for none or a leading-dot-only name).
std::string raw_extension(const fs::path& path) {
    const std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    return name.substr(dot + 1);
}

}  // namespace

std::optional<fs::path> find_quicklook_output(const fs::path& folder) {
    std::optional<fs::path> found;
    for_each_entry(folder, [&](const fs::directory_entry& entry) {
        const std::string name = entry.path().filename().native();
        if (name.size() >= 8 && name.starts_with(QUICKLOOK_PAGE_PREFIX) && !name.ends_with(".plist")) {
            found = entry.path();
            return true;
        }
        return false;
    });
    return found;
}

std::optional<fs::path> first_subdir(const fs::path& folder) {
    std::optional<fs::path> found;
    for_each_entry(folder, [&](const fs::directory_entry& entry) {
        std::error_code ec;
        if (!fs::is_directory(entry.path(), ec)) return false;
        found = entry.path();
        return true;
    });
    return found;
}

std::optional<fs::path> find_pdf_output(const fs::path& folder) {
    std::optional<fs::path> found;
    for_each_entry(folder, [&](const fs::directory_entry& entry) {
        if (raw_extension(entry.path()) != "pdf") return false;
        found = entry.path();
        return true;
    });
    return found;
}

void rewrite_attachment_links(const fs::path& folder) {
    const auto plist = read_utf8_text(folder / PROPERTIES_FILE);
    if (!plist) return;
    const std::vector<AttachmentLink> links = attachment_links(*plist);
    if (links.empty()) return;
    for_each_entry(folder, [&](const fs::directory_entry& entry) {
        const std::string ext = raw_extension(entry.path());
        if (std::find(std::begin(LINKED_EXTENSIONS), std::end(LINKED_EXTENSIONS), ext) == std::end(LINKED_EXTENSIONS))
            return false;
        const auto original = read_utf8_text(entry.path());
        if (!original) return false;
        std::string text = *original;
        for (const AttachmentLink& link : links) replace_all(text, link.link, link.file_name);
        if (text != *original) {
            std::ofstream out(entry.path(), std::ios::binary | std::ios::trunc);
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
        }
        return false;
    });
}
