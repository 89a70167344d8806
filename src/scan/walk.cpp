// The folder walk: openat/readdir with the entry types the directory reports, and fstatat relative
// to each folder's descriptor, so that a file costs one system call as it does for find(1).
#include "scan/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "categories/categories.h"
#include "names/names.h"
#include "scan/scan.h"

const std::array<std::string_view, 10> SKIP_DIRS = {
    ".Spotlight-V100", ".fseventsd",   ".TemporaryItems",           ".Trashes", ".DocumentRevisions-V100",
    "$RECYCLE.BIN",    "System Volume Information", ".git", "node_modules", ".DS_Store",
};

namespace {

// Folders deeper than this many open descriptors give theirs up and reopen them on return, so a deep
// tree cannot exhaust the process's descriptors.
constexpr size_t MAX_OPEN_DIRS = 64;
constexpr std::uint64_t WALKING_EVERY = 500;

struct DirEntry {
    size_t name_at;  // offset into Frame::names, NUL-terminated
    unsigned char type;
};

// One folder on the walk's stack, its entries read in the order the system lists them.
struct Frame {
    int fd = -1;
    std::string name;      // its own name's bytes in its parent, for reopening
    std::string text_rel;  // its path below the root as text (names.h), the prefix of its files' rel_path
    std::string names;
    std::vector<DirEntry> entries;
    size_t next = 0;
};

bool is_skipped_dir(std::string_view name) {
    return std::find(SKIP_DIRS.begin(), SKIP_DIRS.end(), name) != SKIP_DIRS.end();
}

// The name the filter sees for the root: its last component, or the whole path when it has none.
std::string_view root_name(std::string_view path) {
    std::string_view trimmed = path;
    for (;;) {
        if (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
        else if (trimmed.size() > 2 && trimmed.ends_with("/.")) trimmed.remove_suffix(2);
        else break;
    }
    size_t slash = trimmed.rfind('/');
    std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    if (last.empty() || last == "..") return path;
    return last;
}

// Reads every entry of an open folder; a read error ends the listing with what was read.
void read_entries(Frame& frame) {
    int listing_fd = ::dup(frame.fd);
    if (listing_fd < 0) return;
    DIR* dir = ::fdopendir(listing_fd);
    if (!dir) {
        ::close(listing_fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        // Dot entries are dropped by the filter anyway: files always, folders unless entered below.
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        frame.entries.push_back({frame.names.size(), entry->d_type});
        frame.names.append(name);
        frame.names.push_back('\0');
    }
    ::closedir(dir);
}

std::string join_rel(const std::string& parent, std::string_view name) {
    std::string rel = parent;
    if (!rel.empty()) rel.push_back('/');
    rel.append(name);
    return rel;
}

class Walker {
public:
    Walker(OldIndex& old_index, const WalkProgress& progress) : old_index_(old_index), progress_(progress) {}

    WalkResult run(const std::string& root) {
        if (is_skipped_dir(root_name(root))) return std::move(result_);
        // The root is the one link the walk follows.
        root_fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root_fd_ < 0) return std::move(result_);
        Frame top;
        top.fd = root_fd_;
        read_entries(top);
        stack_.push_back(std::move(top));
        while (!stack_.empty()) step();
        ::close(root_fd_);
        return std::move(result_);
    }

private:
    void step() {
        Frame& frame = stack_.back();
        if (frame.next == frame.entries.size() || !ensure_open()) {
            if (frame.fd >= 0 && frame.fd != root_fd_) ::close(frame.fd);
            stack_.pop_back();
            return;
        }
        const DirEntry entry = frame.entries[frame.next++];
        const char* name = frame.names.data() + entry.name_at;
        unsigned char type = entry.type;
        struct stat info {};
        bool have_info = false;
        if (type == DT_UNKNOWN || type == DT_REG) {
            if (::fstatat(frame.fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
            have_info = true;
            if (S_ISDIR(info.st_mode)) type = DT_DIR;
            else if (!S_ISREG(info.st_mode)) return;
        }
        if (type == DT_DIR) return enter(frame, name);
        if (!have_info) return;  // links, devices, sockets, pipes
        if (name[0] == '.') return;
        visit_file(frame, name, info);
    }

    void enter(const Frame& parent, const char* name) {
        if (is_skipped_dir(name)) return;
        int fd = ::openat(parent.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;  // a folder that cannot be listed counts as empty
        Frame child;
        child.fd = fd;
        child.name = name;
        child.text_rel = join_rel(parent.text_rel, name_text(name));
        read_entries(child);
        stack_.push_back(std::move(child));
        limit_open_dirs();
    }

    void limit_open_dirs() {
        size_t open = 0;
        for (const Frame& frame : stack_) open += frame.fd >= 0 ? 1 : 0;
        for (size_t i = 1; open > MAX_OPEN_DIRS && i + 1 < stack_.size(); ++i) {
            if (stack_[i].fd < 0) continue;
            ::close(stack_[i].fd);
            stack_[i].fd = -1;
            --open;
        }
    }

    // The top frame gets its descriptor back one name at a time from its nearest open ancestor (the
    // root at least): a path from the root may be longer than the system takes, and no link below the
    // root is followed on the way. The folders reopened on the way stay open for the way back up, as
    // far as the cap allows. Failing that, the rest of its entries are passed over like those of any
    // folder that cannot be read.
    bool ensure_open() {
        if (stack_.back().fd >= 0) return true;
        std::size_t open = stack_.size() - 1;
        while (stack_[open].fd < 0) --open;
        for (std::size_t i = open + 1; i < stack_.size(); ++i) {
            stack_[i].fd = ::openat(stack_[i - 1].fd, stack_[i].name.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (stack_[i].fd < 0) return false;
        }
        limit_open_dirs();
        return true;
    }

    void visit_file(const Frame& frame, const char* name, const struct stat& info) {
        path_.assign(frame.text_rel);
        if (!path_.empty()) path_.push_back('/');
        append_name_text(path_, name);
        if (path_.empty()) return;

        const auto size = static_cast<std::uint64_t>(info.st_size);
        const std::int64_t mtime = info.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(info.st_mtim.tv_sec);
        result_.file_count += 1;
        result_.total_size += size;

        auto known = old_index_.find(path_);
        if (known != old_index_.end()) {
            known->second.seen = true;
            if (static_cast<std::uint64_t>(known->second.size) == size && known->second.mtime == mtime) return;
        }
        result_.changed.push_back(scanned_file(path_, size, mtime));
        if (result_.file_count % WALKING_EVERY == 0 && progress_) progress_(result_.file_count);
    }

    OldIndex& old_index_;
    const WalkProgress& progress_;
    WalkResult result_;
    std::vector<Frame> stack_;
    std::string path_;
    int root_fd_ = -1;
};

}  // namespace

ScannedFile scanned_file(std::string rel_path, std::uint64_t size, std::int64_t mtime) {
    ScannedFile file;
    const size_t slash = rel_path.rfind('/');
    file.dir = slash == std::string::npos ? std::string() : rel_path.substr(0, slash);
    file.name = slash == std::string::npos ? rel_path : rel_path.substr(slash + 1);
    const size_t dot = file.name.rfind('.');
    if (dot != std::string::npos && dot + 1 < file.name.size()) file.ext = lower_case(file.name.substr(dot + 1));
    file.hash = short_hash(rel_path);
    file.cat = category_of(file.ext);
    file.size = size;
    file.mtime = mtime;
    file.rel_path = std::move(rel_path);
    return file;
}

WalkResult walk_library(const std::string& root, OldIndex& old_index, const WalkProgress& progress) {
    return Walker(old_index, progress).run(root);
}
