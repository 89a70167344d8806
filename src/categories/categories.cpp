// The category table and the path keys: category_of, short_hash, library_id, and the two text
// helpers the walk needs (lossy UTF-8 and Unicode lower-casing of extensions).
#include <openssl/evp.h>
#include <unicode/ucasemap.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "categories/categories.h"
#include "names/names.h"

namespace {

constexpr std::string_view PHOTO_EXTS[] = {"jpg", "jpeg", "png", "heic", "heif", "tif", "tiff", "gif", "bmp", "webp"};
constexpr std::string_view RAW_EXTS[] = {"arw", "srf", "sr2", "dng", "cr2", "cr3", "nef", "nrw",
                                         "raf", "orf", "rw2", "rwl", "pef", "srw", "3fr", "iiq"};
constexpr std::string_view VIDEO_EXTS[] = {"mp4", "mov", "avi",  "mkv",  "m4v",  "webm", "flv",
                                           "wmv", "mts", "m2ts", "mpg", "mpeg", "3gp"};
constexpr std::string_view AUDIO_EXTS[] = {"mp3", "wav", "ogg", "aac", "m4a", "flac", "aiff", "aif", "opus", "wma"};
constexpr std::string_view DESIGN_EXTS[] = {"psd", "svg", "ai", "sketch", "xcf", "xmp", "fig", "afphoto", "afdesign"};
constexpr std::string_view FONT_EXTS[] = {"ttf", "otf", "ttc", "woff", "woff2"};
constexpr std::string_view DOC_EXTS[] = {"md",   "txt", "pdf", "csv",   "doc",     "docx", "xls", "xlsx",
                                         "ppt",  "pptx", "rtf", "pages", "numbers", "key",  "log"};
constexpr std::string_view CODE_EXTS[] = {"ts",   "tsx",    "js",  "jsx", "java", "json",  "xml", "yml",
                                          "yaml", "html",   "css", "py",  "sh",   "sql",   "toml", "ini",
                                          "plist", "rs",    "go",  "c",   "cpp",  "h",     "htm", "vue",
                                          "svelte", "php",  "rb",  "kt",  "swift", "cs",   "scss", "less",
                                          "lua",  "dart",   "hpp", "bat", "ps1",  "conf",  "cfg"};
constexpr std::string_view ARCHIVE_EXTS[] = {"zip", "tar", "gz", "rar", "7z", "bz2", "dmg", "iso", "pkg"};

}  // namespace

const std::array<Category, 10> CATEGORIES = {{
    {"photo", "照片", "#4aa3ff", PHOTO_EXTS},
    {"raw", "RAW 原片", "#b98bff", RAW_EXTS},
    {"video", "视频", "#ff5f56", VIDEO_EXTS},
    {"audio", "音频", "#3ecf8e", AUDIO_EXTS},
    {"design", "设计源文件", "#ffb02e", DESIGN_EXTS},
    {"font", "字体", "#7fd1ff", FONT_EXTS},
    {"doc", "文档", "#dbe2ec", DOC_EXTS},
    {"code", "代码/配置", "#8b93a3", CODE_EXTS},
    {"archive", "归档", "#6f7887", ARCHIVE_EXTS},
    {"other", "其他", "#4a5364", {}},
}};

unsigned category_of(std::string_view ext) {
    // Asked for every file a scan writes or plans for, so the table is turned into a map once; an
    // extension listed twice keeps its first category.
    static const std::unordered_map<std::string_view, unsigned> by_ext = [] {
        std::unordered_map<std::string_view, unsigned> map;
        for (unsigned index = 0; index < CATEGORIES.size(); ++index)
            for (std::string_view listed : CATEGORIES[index].ext_list) map.emplace(listed, index);
        return map;
    }();
    const auto found = by_ext.find(ext);
    return found == by_ext.end() ? CATEGORY_OTHER : found->second;
}

namespace {

// The MD5 implementation is fetched once per process and each thread keeps one digest context:
// an implicit fetch per call would cost more than hashing a path.
const EVP_MD* md5_algorithm() {
    static const EVP_MD* const algorithm = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return fetched ? fetched : EVP_md5();
    }();
    return algorithm;
}

EVP_MD_CTX* digest_context() {
    thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return context.get();
}

}  // namespace

std::string short_hash(std::string_view text) {
    const ShortHash key = short_hash_key(text);
    return std::string(key.begin(), key.end());
}

ShortHash short_hash_key(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // MD5 of bytes in memory cannot fail short of memory exhaustion; a zero digest then still
    // yields a key of the right form.
    EVP_MD_CTX* context = digest_context();
    if (!context || EVP_DigestInit_ex(context, md5_algorithm(), nullptr) != 1 ||
        EVP_DigestUpdate(context, text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(context, digest, &length) != 1)
        length = 0;
    static constexpr char HEX[] = "0123456789abcdef";
    ShortHash key;
    key.fill('0');
    for (unsigned i = 0; i < 8 && i < length; ++i) {
        key[2 * i] = HEX[digest[i] >> 4];
        key[2 * i + 1] = HEX[digest[i] & 0x0f];
    }
    return key;
}

std::string library_id(std::string_view path) {
    // A NUL inside the text would cut the path the system sees short and canonicalise another folder.
    if (path.find('\0') == std::string_view::npos) {
        std::error_code error;
        std::filesystem::path canonical = std::filesystem::canonical(system_path(path), error);
        if (!error) return short_hash(path_text(canonical));
    }
    return short_hash(path);
}

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            text.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // The sequence length and the range of the second byte, which rules out overlong forms,
        // surrogates and code points above U+10FFFF.
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead == 0xE0) { length = 3; low = 0xA0; }
        else if (lead == 0xED) { length = 3; high = 0x9F; }
        else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
        else if (lead == 0xF0) { length = 4; low = 0x90; }
        else if (lead == 0xF4) { length = 4; high = 0x8F; }
        else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
        size_t valid = 1;  // bytes of a valid prefix, the lead included
        if (length > 0 && i + 1 < n) {
            const auto second = static_cast<unsigned char>(bytes[i + 1]);
            if (second >= low && second <= high) {
                valid = 2;
                while (valid < length && i + valid < n &&
                       (static_cast<unsigned char>(bytes[i + valid]) & 0xC0) == 0x80)
                    ++valid;
            }
        }
        if (length > 0 && valid == length) text.append(bytes.substr(i, length));
        else text.append(REPLACEMENT);  // one replacement per maximal invalid prefix
        i += valid;
    }
    return text;
}

namespace {

// Lower-cases valid UTF-8 text with the root locale's full mapping, with its special cases (İ gives two
// code points) and final sigma.
std::string lower_case_utf8(std::string_view text) {
    std::string lowered(text);
    bool ascii = true;
    for (char& c : lowered) {
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ascii) return lowered;

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
    if (U_FAILURE(status)) return lowered;
    std::string out(text.size() * 3 + 4, '\0');
    int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                          static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        out.assign(static_cast<size_t>(length), '\0');
        length = ucasemap_utf8ToLower(map.get(), out.data(), length, text.data(),
                                      static_cast<int32_t>(text.size()), &status);
    }
    if (U_FAILURE(status)) return lowered;
    out.resize(static_cast<size_t>(length));
    return out;
}

}  // namespace

std::string lower_case(std::string_view text) {
    // Escaped bytes (names.h) stay as they are; the UTF-8 runs between them are lower-cased.
    std::string out;
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!escaped_byte_at(text, i)) continue;
        out += lower_case_utf8(text.substr(run, i - run));
        out.append(text.substr(i, 3));
        run = i + 3;
        i += 2;
    }
    return out + lower_case_utf8(text.substr(run));
}
