// The category table, the extension lookup and the MD5 path key.
#include <openssl/evp.h>

#include "scan/scan.h"

// Each row's index is its category number: row 0 is "photo" and row 9 is "other", whose empty list
// matches nothing, so category_of reaches it only through its fallbacks.
const std::array<Category, 10> CATEGORIES = {{
    {"photo", "照片", "#4aa3ff", {"jpg", "jpeg", "png", "heic", "heif", "tif", "tiff", "gif", "bmp", "webp"}},
    {"raw", "RAW 原片", "#b98bff",
     {"arw", "srf", "sr2", "dng", "cr2", "cr3", "nef", "nrw", "raf", "orf", "rw2", "rwl", "pef", "srw", "3fr", "iiq"}},
    {"video", "视频", "#ff5f56",
     {"mp4", "mov", "avi", "mkv", "m4v", "webm", "flv", "wmv", "mts", "m2ts", "mpg", "mpeg", "3gp"}},
    {"audio", "音频", "#3ecf8e", {"mp3", "wav", "ogg", "aac", "m4a", "flac", "aiff", "aif", "opus", "wma"}},
    {"design", "设计源文件", "#ffb02e", {"psd", "svg", "ai", "sketch", "xcf", "xmp", "fig", "afphoto", "afdesign"}},
    {"font", "字体", "#7fd1ff", {"ttf", "otf", "ttc", "woff", "woff2"}},
    {"doc", "文档", "#dbe2ec",
     {"md", "txt", "pdf", "csv", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "rtf", "pages", "numbers", "key", "log"}},
    {"code", "代码/配置", "#8b93a3",
     {"ts",   "tsx", "js",   "jsx",    "java", "json", "xml", "yml",  "yaml", "html", "css", "py",  "sh",
      "sql",  "toml", "ini", "plist",  "rs",   "go",   "c",   "cpp",  "h",    "htm",  "vue", "svelte", "php",
      "rb",   "kt",  "swift", "cs",    "scss", "less", "lua", "dart", "hpp",  "bat",  "ps1", "conf", "cfg"}},
    {"archive", "归档", "#6f7887", {"zip", "tar", "gz", "rar", "7z", "bz2", "dmg", "iso", "pkg"}},
    {"other", "其他", "#4a5364", {}},
}};

// Scans the rows in order and answers the first row that lists ext; the match is exact and
// case-sensitive, so path_parts lowercases first ("JPG" → "jpg" → 0).
unsigned category_of(std::string_view ext) {
    // A name without an extension goes straight to "other".
    if (ext.empty()) return 9;
    for (unsigned index = 0; index < CATEGORIES.size(); ++index) {
        for (std::string_view listed : CATEGORIES[index].ext_list) {
            if (listed == ext) return index;
        }
    }
    return 9;
}

// Keeps only the first 8 of MD5's 16 digest bytes, as 16 lowercase hex characters.
std::string short_hash(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string key(16, '0');
    for (int i = 0; i < 8; ++i) {
        // The high nibble comes first, so a byte 0x3f becomes "3" then "f".
        key[2 * i] = HEX[digest[i] >> 4];
        key[2 * i + 1] = HEX[digest[i] & 0x0f];
    }
    return key;
}
