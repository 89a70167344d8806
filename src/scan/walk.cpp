// The folder walk: openat/readdir with the entry types the directory reports, and fstatat relative
// to each folder's descriptor, so that a file costs one system call as it does for find(1); several
// workers walk the tree's folders at once, since a file's metadata is the system's to fetch.
#include "scan/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "categories/categories.h"
#include "lib/fd.h"
#include "names/names.h"
#include "scan/scan.h"

const std::array<std::string_view, 10> SKIP_DIRS = {
    ".Spotlight-V100", ".fseventsd",   ".TemporaryItems",           ".Trashes", ".DocumentRevisions-V100",
    "$RECYCLE.BIN",    "System Volume Information", ".git", "node_modules", ".DS_Store",
};

namespace {

// Each worker keeps at most this many folder descriptors open; deeper folders give theirs up and
// reopen them on return, so a deep tree cannot exhaust the process's descriptors.
constexpr size_t MAX_OPEN_DIRS = 16;
constexpr size_t MAX_WORKERS = 8;
constexpr std::uint64_t WALKING_EVERY = 500;
// Files a worker visits before it adds them to the walk's count.
constexpr size_t COUNT_BATCH = 256;

struct DirEntry {
    size_t name_at;  // offset into Frame::names, NUL-terminated
    unsigned char type;
};

// One folder on a worker's stack, its entries read in the order the system lists them.
struct Frame {
    Fd fd;
    std::string name;      // its own name's bytes in its parent, for reopening
    std::string text_rel;  // its path below the root as text (names.h), the prefix of its files' rel_path
    std::string names;
    std::vector<DirEntry> entries;
    size_t next = 0;
};

bool is_skipped_dir(std::string_view name) {
    return std::find(SKIP_DIRS.begin(), SKIP_DIRS.end(), name) != SKIP_DIRS.end();
}

std::optional<FolderIdentity> identity_of(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return FolderIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// Whether the open folder is `folder` or lies below it, going up by ".." to the system's root (the
// folder that is its own parent).
bool lies_within(int fd, const FolderIdentity& folder) {
    std::optional<FolderIdentity> here = identity_of(fd);
    Fd climbing;
    while (here) {
        if (*here == folder) return true;
        Fd parent(::openat(climbing.get() >= 0 ? climbing.get() : fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() < 0) return false;
        std::optional<FolderIdentity> above = identity_of(parent.get());
        if (!above || *above == *here) return false;
        climbing = std::move(parent);
        here = above;
    }
    return false;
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

// Reads every entry of an open folder straight through its own descriptor: a directory stream would
// cost a descriptor of its own and five more system calls per folder. A read error ends the listing
// with what was read.
void read_entries(Frame& frame) {
    alignas(dirent64) char buffer[32768];
    for (;;) {
        const ssize_t got = ::getdents64(frame.fd.get(), buffer, sizeof buffer);
        if (got <= 0) return;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            // Dot entries are dropped by the filter anyway: files always, folders unless entered below.
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            frame.entries.push_back({frame.names.size(), entry->d_type});
            frame.names.append(name);
            frame.names.push_back('\0');
        }
    }
}

bool may_hold_folders(const Frame& frame) {
    return std::any_of(frame.entries.begin(), frame.entries.end(),
                       [](const DirEntry& entry) { return entry.type == DT_DIR || entry.type == DT_UNKNOWN; });
}

std::string join_rel(const std::string& parent, std::string_view name) {
    std::string rel = parent;
    if (!rel.empty()) rel.push_back('/');
    rel.append(name);
    return rel;
}

// What the workers of one walk share: the folders waiting for a worker, and the count of files found.
// A file is counted in batches, so that the walking events go out in order of their counts, each from
// the new or changed file whose count is a multiple of WALKING_EVERY, as a walk by one thread sends them.
class WalkCrew {
public:
    WalkCrew(const WalkProgress& progress, size_t workers) : progress_(progress), workers_(workers) {}

    // Whether a folder handed over now would find a worker waiting for it.
    bool wants_folder() const { return hungry_.load(std::memory_order_relaxed) > 0; }

    // The folder the walk starts from, for the first worker that asks.
    void start(Frame&& frame) {
        std::lock_guard hold(queue_mutex_);
        queue_.push_back(std::move(frame));
    }

    // Queues a folder for a waiting worker; false (and the folder untouched) when none waits for it.
    bool offer(Frame& frame) {
        std::lock_guard hold(queue_mutex_);
        if (waiting_ <= queue_.size()) return false;
        queue_.push_back(std::move(frame));
        publish_hunger();
        queue_ready_.notify_one();
        return true;
    }

    // The next folder to walk; none once every worker waits and nothing is queued, or the walk failed.
    std::optional<Frame> take() {
        std::unique_lock hold(queue_mutex_);
        ++waiting_;
        publish_hunger();
        queue_ready_.wait(hold, [&] { return !queue_.empty() || waiting_ == workers_ || failed_; });
        if (queue_.empty() || failed_) {
            queue_ready_.notify_all();
            return std::nullopt;
        }
        Frame frame = std::move(queue_.back());
        queue_.pop_back();
        --waiting_;
        publish_hunger();
        return frame;
    }

    // Adds the visited files to the count, in their order; true marks a new or changed file.
    void count(const std::vector<bool>& changed) {
        std::lock_guard hold(count_mutex_);
        for (const bool is_changed : changed) {
            file_count_ += 1;
            if (is_changed && file_count_ % WALKING_EVERY == 0 && progress_) progress_(file_count_);
        }
    }

    // Ends the walk for every worker; the first failure is the one rethrown.
    void fail(std::exception_ptr error) {
        std::lock_guard hold(queue_mutex_);
        if (!failed_) error_ = std::move(error);
        failed_ = true;
        queue_.clear();
        queue_ready_.notify_all();
    }

    bool failed() const { return failed_.load(); }
    std::exception_ptr error() const { return error_; }
    std::uint64_t file_count() const { return file_count_; }

private:
    // Guarded by queue_mutex_.
    void publish_hunger() {
        hungry_.store(waiting_ > queue_.size() ? waiting_ - queue_.size() : 0, std::memory_order_relaxed);
    }

    const WalkProgress& progress_;
    const size_t workers_;
    mutable std::mutex queue_mutex_;
    std::condition_variable queue_ready_;
    std::vector<Frame> queue_;
    size_t waiting_ = 0;
    std::atomic<bool> failed_{false};
    std::exception_ptr error_;
    std::atomic<size_t> hungry_{0};
    std::mutex count_mutex_;
    std::uint64_t file_count_ = 0;  // guarded by count_mutex_
};

// One worker: walks the folders it takes depth first, in the order each folder lists its entries, and
// hands a sub-folder to the crew instead of entering it whenever another worker waits for one.
class Walker {
public:
    Walker(WalkCrew& crew, OldIndex& old_index, std::optional<FolderIdentity> never_enter)
        : crew_(crew), old_index_(old_index), never_enter_(never_enter) {}

    void run() {
        while (std::optional<Frame> folder = crew_.take()) {
            stack_.push_back(std::move(*folder));
            while (!stack_.empty()) {
                step();
                if (pending_.size() < COUNT_BATCH) continue;
                flush_count();
                if (crew_.failed()) return;
            }
            flush_count();
        }
    }

    WalkResult& result() { return result_; }

private:
    void step() {
        Frame& frame = stack_.back();
        if (frame.next == frame.entries.size() || !ensure_open()) {
            stack_.pop_back();
            return;
        }
        const DirEntry entry = frame.entries[frame.next++];
        const char* name = frame.names.data() + entry.name_at;
        unsigned char type = entry.type;
        struct stat info {};
        bool have_info = false;
        if (type == DT_UNKNOWN || type == DT_REG) {
            if (::fstatat(frame.fd.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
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
        int fd = ::openat(parent.fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;  // a folder that cannot be listed counts as empty
        Frame child;
        child.fd = Fd(fd);
        if (never_enter_ && identity_of(fd) == never_enter_) return;
        child.name = name;
        child.text_rel = join_rel(parent.text_rel, name_text(name));
        read_entries(child);
        // A folder of files alone is quicker walked than handed over; one with sub-folders may hold
        // much of the tree.
        if (may_hold_folders(child) && crew_.wants_folder() && crew_.offer(child)) return;
        stack_.push_back(std::move(child));
        limit_open_dirs();
    }

    // The bottom frame, the folder this worker took, always stays open.
    void limit_open_dirs() {
        size_t open = 0;
        for (const Frame& frame : stack_) open += frame.fd.get() >= 0 ? 1 : 0;
        for (size_t i = 1; open > MAX_OPEN_DIRS && i + 1 < stack_.size(); ++i) {
            if (stack_[i].fd.get() < 0) continue;
            stack_[i].fd.reset();
            --open;
        }
    }

    // The top frame gets its descriptor back one name at a time from its nearest open ancestor (the
    // bottom frame at least): a path from the root may be longer than the system takes, and no link
    // below the root is followed on the way. The folders reopened on the way stay open for the way back
    // up, as far as the cap allows. Failing that, the rest of its entries are passed over like those of
    // any folder that cannot be read.
    bool ensure_open() {
        if (stack_.back().fd.get() >= 0) return true;
        std::size_t open = stack_.size() - 1;
        while (stack_[open].fd.get() < 0) --open;
        for (std::size_t i = open + 1; i < stack_.size(); ++i) {
            stack_[i].fd = Fd(::openat(stack_[i - 1].fd.get(), stack_[i].name.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (stack_[i].fd.get() < 0) return false;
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
        result_.total_size += size;

        // Each path has one entry, so no two workers ever mark the same one.
        OldEntry* known = old_index_.find(path_);
        if (known) {
            known->seen = true;
            if (static_cast<std::uint64_t>(known->size) == size && known->mtime == mtime) {
                pending_.push_back(false);
                return;
            }
        }
        result_.changed.push_back({result_.paths.add(path_), known == nullptr, size, mtime});
        if (!known) result_.new_count += 1;
        pending_.push_back(true);
    }

    void flush_count() {
        if (pending_.empty()) return;
        crew_.count(pending_);
        pending_.clear();
    }

    WalkCrew& crew_;
    OldIndex& old_index_;
    const std::optional<FolderIdentity> never_enter_;
    WalkResult result_;
    std::vector<Frame> stack_;
    std::vector<bool> pending_;
    std::string path_;
};

// The workers' results as one, the files in the order of the workers.
WalkResult merge(std::vector<std::unique_ptr<Walker>>& walkers, std::uint64_t file_count) {
    WalkResult all;
    all.file_count = file_count;
    for (const std::unique_ptr<Walker>& walker : walkers) {
        WalkResult& part = walker->result();
        const std::uint32_t first_block = all.paths.absorb(std::move(part.paths));
        for (ChangedFile file : part.changed) {
            file.rel_path.block += first_block;
            all.changed.push_back(file);
        }
        all.new_count += part.new_count;
        all.total_size += part.total_size;
    }
    return all;
}

size_t worker_count(size_t asked) {
    if (asked > 0) return asked;
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, MAX_WORKERS);
}

WalkResult walk_tree(const std::string& root, OldIndex& old_index, const WalkProgress& progress, size_t asked,
                     std::optional<FolderIdentity> never_enter) {
    if (is_skipped_dir(root_name(root))) return {};
    // The root is the one link the walk follows.
    Frame top;
    top.fd = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.fd.get() < 0) return {};
    if (never_enter && lies_within(top.fd.get(), *never_enter)) return {};
    read_entries(top);

    const size_t workers = worker_count(asked);
    WalkCrew crew(progress, workers);
    std::vector<std::unique_ptr<Walker>> walkers;
    for (size_t i = 0; i < workers; ++i) walkers.push_back(std::make_unique<Walker>(crew, old_index, never_enter));
    const auto work = [&crew](Walker& walker) {
        try {
            walker.run();
        } catch (...) {
            crew.fail(std::current_exception());
        }
    };
    crew.start(std::move(top));
    {
        // The calling thread is one of the workers. Without all of them the walk could not tell when it
        // is over, so a thread that cannot be started ends it.
        std::vector<std::jthread> helpers;
        try {
            for (size_t i = 1; i < workers; ++i) helpers.emplace_back(work, std::ref(*walkers[i]));
        } catch (...) {
            crew.fail(std::current_exception());
        }
        work(*walkers[0]);
    }
    if (crew.error()) std::rethrow_exception(crew.error());
    return merge(walkers, crew.file_count());
}

}  // namespace

PathParts path_parts(std::string_view rel_path) {
    PathParts parts;
    const size_t slash = rel_path.rfind('/');
    parts.dir = slash == std::string_view::npos ? std::string_view() : rel_path.substr(0, slash);
    parts.name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
    const size_t dot = parts.name.rfind('.');
    if (dot != std::string_view::npos && dot + 1 < parts.name.size()) parts.ext = lower_case(parts.name.substr(dot + 1));
    parts.cat = category_of(parts.ext);
    return parts;
}

WalkResult walk_library(const std::string& root, OldIndex& old_index, const WalkProgress& progress,
                        size_t workers, std::optional<FolderIdentity> never_enter) {
    return walk_tree(root, old_index, progress, workers, never_enter);
}
