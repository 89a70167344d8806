// The benchmark tree: files spread over three folder levels (17 x 23 x 11 leaves, plus some files
// higher up), thirty extensions of every category in mixed letter case, 1 to 64 bytes each.
#include "tree_gen.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>

namespace {
constexpr std::array<std::string_view, 30> EXTENSIONS = {
    "jpg", "JPG", "png", "heic", "cr2", "NEF", "dng", "mp4", "MOV", "mkv", "mp3", "wav", "flac", "psd", "svg",
    "ttf", "pdf", "docx", "txt", "md", "json", "js", "py", "zip", "gz", "xyz", "bin", "", "tar.gz", "webp"};
}  // namespace

std::uint64_t make_tree(const std::filesystem::path& root, std::uint64_t count) {
    std::uint64_t total = 0;
    const std::string filler(64, 'x');
    for (std::uint64_t i = 0; i < count; ++i) {
        std::filesystem::path folder = root / ("top" + std::to_string(i % 17));
        if (i % 10 != 0) folder /= "sub" + std::to_string((i / 17) % 23);
        if (i % 10 > 2) folder /= "leaf" + std::to_string((i / 391) % 11);
        std::filesystem::create_directories(folder);
        std::string_view ext = EXTENSIONS[(i * 7) % EXTENSIONS.size()];
        std::string name = "file_" + std::to_string(i);
        if (!ext.empty()) name += "." + std::string(ext);
        const size_t size = 1 + i % 64;
        int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        if (::write(fd, filler.data(), size) == static_cast<ssize_t>(size)) total += size;
        ::close(fd);
    }
    return total;
}
