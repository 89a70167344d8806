// A temporary folder for one test, removed with everything in it when the test ends, and the files
// and folders tests make in it, also below paths longer than the system takes.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

// Removes `name` in the folder `parent` with everything in it, however deep: every level is reached
// from its parent's descriptor, so no path grows past what the system takes.
inline void remove_tree_at(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        std::vector<std::string> names;
        if (DIR* dir = ::fdopendir(::dup(fd))) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string_view entry_name = entry->d_name;
                if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
            }
            ::closedir(dir);
        }
        for (const std::string& entry : names)
            if (::unlinkat(fd, entry.c_str(), 0) != 0) remove_tree_at(fd, entry.c_str());
        ::close(fd);
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        if (std::filesystem::exists(path_, ignored)) remove_tree_at(AT_FDCWD, path_.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view part) const { return path_ / part; }

private:
    std::filesystem::path path_;
};

// Writes a file with the given bytes, creating its folders.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a file named `name` (any bytes but "/" and NUL) in the open folder `folder`.
inline void write_file_at(int folder, const std::string& name, std::string_view bytes) {
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
}

// Makes `names` as folders nested in `root`, each inside the one before, reaching each from its
// parent's descriptor: the innermost may lie below a path longer than the system takes. Calls
// visit(level, folder descriptor) in each, the first being level 1, and answers the nested path.
template <class Visit>
std::filesystem::path make_nested(const std::filesystem::path& root, const std::vector<std::string>& names,
                                  Visit&& visit) {
    std::filesystem::create_directories(root);
    int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::filesystem::path nested;
    for (std::size_t level = 1; level <= names.size(); ++level) {
        const std::string& name = names[level - 1];
        ::mkdirat(folder, name.c_str(), 0755);
        const int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        if (inner < 0) std::abort();
        folder = inner;
        nested /= name;
        visit(level, folder);
    }
    ::close(folder);
    return nested;
}
