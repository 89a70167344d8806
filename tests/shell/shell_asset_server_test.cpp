// The asset protocol's server over real HTTP on the loopback: both URL forms of tricky names, the
// secret, the Host check, the allow-list, byte ranges and bad ranges.
#include <libsoup/soup.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include <fmt/format.h>

#include "shell/asset_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// What the page-side script does (encodeURIComponent): every byte but A-Z a-z 0-9 - _ . ! ~ * ' ( )
// as an upper-case %XX escape.
std::string encode_component(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        bool keep = std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
        out += keep ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    }
    return out;
}

// The tree form: "%2F" for a leading slash, then the segments encoded one by one, joined by "/".
std::string tree_form(std::string_view path) {
    std::string out = path.starts_with('/') ? "%2F" : "";
    while (path.starts_with('/')) path.remove_prefix(1);
    for (bool first = true;; first = false) {
        auto slash = path.find('/');
        out += (first ? "" : "/") + encode_component(path.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
}

struct Answer {
    guint status = 0;
    std::string body;
    std::string content_range;
    std::string content_type;
};

class ShellAssetServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(allow.list.add_pattern((temp / "data/**").string()));
        ASSERT_TRUE(server.start(allow.list));
        session = soup_session_new();
    }
    void TearDown() override { g_object_unref(session); }

    Answer get(const std::string& url, const std::vector<std::pair<const char*, std::string>>& headers = {}) {
        SoupMessage* message = soup_message_new("GET", url.c_str());
        EXPECT_NE(message, nullptr) << url;
        if (!message) return {};
        for (const auto& [name, value] : headers)
            soup_message_headers_replace(soup_message_get_request_headers(message), name, value.c_str());
        GError* error = nullptr;
        GBytes* body = soup_session_send_and_read(session, message, nullptr, &error);
        Answer answer;
        answer.status = soup_message_get_status(message);
        if (body) {
            gsize size = 0;
            auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
            answer.body.assign(data ? data : "", size);
            g_bytes_unref(body);
        }
        const char* range = soup_message_headers_get_one(soup_message_get_response_headers(message), "Content-Range");
        answer.content_range = range ? range : "";
        const char* type = soup_message_headers_get_one(soup_message_get_response_headers(message), "Content-Type");
        answer.content_type = type ? type : "";
        g_clear_error(&error);
        g_object_unref(message);
        return answer;
    }

    std::string url_of(const fs::path& file) { return server.asset_base() + encode_component(file.string()); }

    TempDir temp;
    AllowListScope allow;
    AssetServer server;
    SoupSession* session = nullptr;
};

TEST_F(ShellAssetServer, BothUrlFormsOfTrickyNamesReachTheFile) {
    const char* names[] = {"a b.jpg", "#1 (copy).png", "100%.txt", "猫 照片.jpg", "it's~!*.html", "%2F.txt"};
    for (const char* name : names) {
        fs::path file = temp / "data/thumbs" / name;
        write_file(file, name);
        EXPECT_EQ(get(url_of(file)).body, name) << name;
        EXPECT_EQ(get(server.asset_base() + tree_form(file.string())).body, name) << name;
    }
    // A doubled leading slash names the same file in both forms.
    fs::path file = temp / "data/thumbs/a b.jpg";
    EXPECT_EQ(get(server.asset_base() + encode_component("/" + file.string())).body, "a b.jpg");
    EXPECT_EQ(get(server.asset_base() + tree_form("/" + file.string())).body, "a b.jpg");
}

TEST_F(ShellAssetServer, FilesBelowPathsLongerThanTheSystemTakesAndNamesThatAreNotUtf8AreServed) {
    // 300 folders of 23 bytes: the files lie below a path of about 7,200 bytes, past PATH_MAX.
    std::vector<std::string> names;
    for (int level = 1; level <= 300; ++level) names.push_back(fmt::format("level-{:03}-nested-folder", level));
    write_file(temp / "outside/secret.txt", "secret");
    const fs::path nested = make_nested(temp / "data/thumbs", names, [&](std::size_t level, int folder) {
        if (level < names.size()) return;
        write_file_at(folder, "deep.txt", "deepest");
        write_file_at(folder, "caf\xE9.txt", "latin-1");
        ::symlinkat((temp / "outside/secret.txt").c_str(), folder, "out.txt");
        ::symlinkat("deep.txt", folder, "in.txt");
    });
    const fs::path deep = temp / "data/thumbs" / nested;
    ASSERT_GT(deep.native().size(), std::size_t{PATH_MAX});
    for (const char* name : {"deep.txt", "in.txt"}) {
        EXPECT_EQ(get(url_of(deep / name)).body, "deepest") << name;
        EXPECT_EQ(get(server.asset_base() + tree_form((deep / name).string())).body, "deepest") << name;
    }
    // The page writes each byte of a name that is not UTF-8 as its own percent escape.
    EXPECT_EQ(get(url_of(deep / "caf\xE9.txt")).body, "latin-1");
    EXPECT_EQ(get(url_of(deep / "out.txt")).status, 403u);
    EXPECT_EQ(get(url_of(deep / "missing.txt")).status, 404u);
}

TEST_F(ShellAssetServer, RefusesWithoutSecretHostOrScope) {
    fs::path inside = temp / "data/x.txt";
    fs::path outside = temp / "outside/secret.txt";
    write_file(inside, "inside");
    write_file(outside, "secret");
    fs::create_symlink(outside, temp / "data/link.txt");
    fs::create_directories(temp / "outside/sub");
    fs::create_directory_symlink(temp / "outside/sub", temp / "data/sub-link");
    std::string host = server.origin().substr(std::string("http://").size());

    EXPECT_EQ(get(url_of(inside)).status, 200u);
    EXPECT_EQ(get(url_of(outside)).status, 403u);
    EXPECT_EQ(get(url_of(temp / "data/link.txt")).status, 403u);
    EXPECT_EQ(get(url_of(temp / "data/sub-link/../secret.txt")).body, "");
    // The server itself may refuse a path with ".." segments (400) before the allow-list does (403).
    auto refused = [](guint status) { return status == 400 || status == 403; };
    EXPECT_PRED1(refused, get(url_of(temp / "data/../outside/secret.txt")).status);
    EXPECT_PRED1(refused, get(server.asset_base() + tree_form((temp / "data/../outside/secret.txt").string())).status);
    EXPECT_EQ(get(server.origin() + "/wrong-secret/" + encode_component(inside.string())).status, 403u);
    EXPECT_EQ(get(server.origin() + "/" + encode_component(inside.string())).status, 403u);
    EXPECT_PRED1(refused, get(url_of(inside), {{"Host", "example.com"}}).status);
    EXPECT_PRED1(refused, get(url_of(inside), {{"Host", "localhost" + host.substr(host.find(':'))}}).status);
    EXPECT_EQ(get(url_of(temp / "data/missing.txt")).status, 404u);
    EXPECT_EQ(get(url_of(temp / "data")).status, 404u);
    // Growth: a folder added later is served from then on.
    ASSERT_TRUE(allow.allow_directory(temp / "outside"));
    EXPECT_EQ(get(url_of(outside)).body, "secret");
}

TEST_F(ShellAssetServer, ByteRanges) {
    std::string content;
    for (int i = 0; i < 700000; ++i) content += static_cast<char>('a' + i % 26);
    fs::path file = temp / "data/big.bin";
    write_file(file, content);
    std::string url = url_of(file);
    std::string total = std::to_string(content.size());

    Answer whole = get(url);
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.body, content);  // several chunks
    struct Case {
        std::string range;
        guint status;
        std::size_t start;
        std::size_t end;  // exclusive
    };
    const Case cases[] = {
        {"bytes=10-19", 206, 10, 20},
        {"bytes=699990-", 206, 699990, 700000},
        {"bytes=-5", 206, 699995, 700000},
        {"bytes=699999-800000", 206, 699999, 700000},
        {"bytes=300000-600000", 206, 300000, 600001},
        {"bytes=oops", 200, 0, 700000},
    };
    for (const Case& c : cases) {
        Answer answer = get(url, {{"Range", c.range}});
        EXPECT_EQ(answer.status, c.status) << c.range;
        EXPECT_EQ(answer.body, content.substr(c.start, c.end - c.start)) << c.range;
        if (c.status == 206) {
            EXPECT_EQ(answer.content_range, fmt::format("bytes {}-{}/{}", c.start, c.end - 1, total));
        }
    }
    // Several ranges: one multipart answer, parts in the order asked for.
    Answer parts = get(url, {{"Range", "bytes=100-199, 0-0"}});
    EXPECT_EQ(parts.status, 206u);
    ASSERT_TRUE(parts.content_type.starts_with("multipart/byteranges; boundary=")) << parts.content_type;
    std::string boundary = parts.content_type.substr(parts.content_type.find('=') + 1);
    auto part = [&](std::size_t start, std::size_t end) {
        return fmt::format("--{}\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes {}-{}/{}\r\n\r\n{}\r\n",
                           boundary, start, end, total, content.substr(start, end - start + 1));
    };
    EXPECT_EQ(parts.body, part(100, 199) + part(0, 0) + "--" + boundary + "--\r\n");
    // Too many ranges to gather: the span that covers them.
    std::string many = "bytes=0-0";
    for (int i = 1; i <= 64; ++i) many += fmt::format(",{}-{}", 2 * i, 2 * i);
    Answer covered = get(url, {{"Range", many}});
    EXPECT_EQ(covered.status, 206u);
    EXPECT_EQ(covered.content_range, "bytes 0-128/" + total);
    EXPECT_EQ(covered.body, content.substr(0, 129));

    Answer beyond = get(url, {{"Range", "bytes=700000-"}});
    EXPECT_EQ(beyond.status, 416u);
    EXPECT_EQ(beyond.content_range, "bytes */" + total);
    EXPECT_EQ(get(url).status, 200u);  // still serving
}

}  // namespace
