// The asset protocol's server over real HTTP on the loopback: both URL forms of tricky names, the
// secret, the Host check, the allow-list, files that are no regular files, byte ranges and bad
// ranges, validators and If-Range, a file that shrinks under its answer, and the headers that keep
// library documents from running with the asset origin's rights.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <libsoup/soup.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include <map>

#include "lib/fd.h"
#include "shell/asset_server.h"
#include "support/hung_drive.h"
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
    std::map<std::string, std::string> headers;  // names in lower case
};

void keep_header(const char* name, const char* value, gpointer data) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    (*static_cast<std::map<std::string, std::string>*>(data))[lower] = value;
}

// A client that speaks HTTP over a bare socket, so a test can see where one answer ends and whether
// the server closes the connection. Reads give up after a while, so a server that keeps a connection
// open that it should have closed fails the test instead of hanging it.
class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;  // a slow reader: the server cannot push the whole file into buffers
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval patience{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(const std::string& text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }
    // Everything up to and including the blank line after the headers.
    std::string read_head() {
        std::string head;
        char c;
        while (!head.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) head += c;
        return head;
    }
    enum class End { Closed, StillOpen };
    // Reads until the server closes the connection, or until it stays silent too long.
    End read_to_end(std::string& out) {
        char buffer[65536];
        while (true) {
            ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got == 0) return End::Closed;
            if (got < 0) return errno == ECONNRESET ? End::Closed : End::StillOpen;
            out.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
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
        soup_message_headers_foreach(soup_message_get_response_headers(message), keep_header, &answer.headers);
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

namespace {

TEST_F(ShellAssetServer, OnlyRegularFilesAreServedAndNoneBlocksTheServer) {
    // A named pipe that nobody writes: opening it the usual way would wait for a writer forever.
    fs::path pipe = temp / "data/lib/pipe.mp3";
    fs::create_directories(pipe.parent_path());
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::path socket_file = temp / "data/lib/socket.wav";
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_file.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fs::path file = temp / "data/lib/song.mp3";
    write_file(file, "ID3 tune");
    g_object_set(session, "timeout", 20u, nullptr);  // a frozen server fails the test instead of hanging it

    for (const fs::path& odd : {pipe, socket_file, file.parent_path()}) {
        EXPECT_EQ(get(url_of(odd)).status, 404u) << odd;
        // Another connection is answered at once after it.
        SoupSession* other = soup_session_new_with_options("timeout", 20u, nullptr);
        std::swap(other, session);
        EXPECT_EQ(get(url_of(file)).body, "ID3 tune") << "after " << odd;
        std::swap(other, session);
        g_object_unref(other);
    }
    // Should the server still be waiting on the pipe, a writer lets it go, so the test can end.
    int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    ::close(listener);
}

TEST_F(ShellAssetServer, AFileThatShrinksUnderItsAnswerEndsTheConnection) {
    fs::path file = temp / "data/lib/long.mov";
    write_file(file, std::string(32 * 1024 * 1024, 'v'));
    write_file(temp / "data/lib/next.txt", "next answer");
    int port = std::stoi(server.origin().substr(server.origin().rfind(':') + 1));
    std::string host = server.origin().substr(std::string("http://").size());
    auto request = [&](const fs::path& path) {
        std::string target = url_of(path).substr(server.origin().size());
        return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", target, host);
    };

    RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(request(file));
    std::string head = client.read_head();
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    ASSERT_NE(head.find("Content-Length: 33554432"), std::string::npos) << head;
    fs::resize_file(file, 1024 * 1024);
    client.send(request(temp / "data/lib/next.txt"));  // on the same connection, behind the first

    std::string rest;
    EXPECT_EQ(client.read_to_end(rest), RawClient::End::Closed);
    EXPECT_LT(rest.size(), 32u * 1024 * 1024);
    EXPECT_EQ(rest.find("next answer"), std::string::npos);
    EXPECT_EQ(get(url_of(temp / "data/lib/next.txt")).body, "next answer");
}

TEST_F(ShellAssetServer, ValidatorsAndIfRange) {
    fs::path file = temp / "data/lib/clip.mp4";
    write_file(file, "0123456789");
    Answer whole = get(url_of(file));
    std::string tag = whole.headers["etag"];
    std::string modified = whole.headers["last-modified"];
    ASSERT_TRUE(tag.starts_with('"') && tag.ends_with('"')) << tag;  // a strong tag
    ASSERT_FALSE(modified.empty());
    EXPECT_NE(modified.find("GMT"), std::string::npos) << modified;

    struct Case {
        std::string if_range;
        guint status;
        std::string body;
    };
    const Case cases[] = {
        {tag, 206, "234"},
        {modified, 206, "234"},
        {"\"other\"", 200, "0123456789"},
        {"W/" + tag, 200, "0123456789"},
        {"Tue, 01 Jan 2019 00:00:00 GMT", 200, "0123456789"},
        {"not a validator", 200, "0123456789"},
    };
    for (const Case& c : cases) {
        Answer answer = get(url_of(file), {{"Range", "bytes=2-4"}, {"If-Range", c.if_range}});
        EXPECT_EQ(answer.status, c.status) << c.if_range;
        EXPECT_EQ(answer.body, c.body) << c.if_range;
    }
    // A rewrite changes the tag, even within the same second and at the same size.
    write_file(file, "abcdefghij");
    EXPECT_NE(get(url_of(file)).headers["etag"], tag);
    Answer stale = get(url_of(file), {{"Range", "bytes=2-4"}, {"If-Range", tag}});
    EXPECT_EQ(stale.status, 200u);
    EXPECT_EQ(stale.body, "abcdefghij");
}

TEST_F(ShellAssetServer, OverlappingRangesAreSentOnceAndLargeMultipartAnswersAreStreamed) {
    std::string content;
    for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
    fs::path file = temp / "data/lib/song.flac";
    write_file(file, content);
    std::string all_of_it = "bytes=0-";
    for (int i = 1; i < 60; ++i) all_of_it += ",0-";
    struct Case {
        std::string range;
        std::size_t start;
        std::size_t end;  // inclusive
    };
    const Case cases[] = {
        {"bytes=0-99,50-149", 0, 149},
        {"bytes=10-19,20-29", 10, 29},
        {"bytes=500-599,100-199,150-520", 100, 599},
        {all_of_it, 0, 999},
        {"bytes=-10,990-", 990, 999},
    };
    for (const Case& c : cases) {
        Answer answer = get(url_of(file), {{"Range", c.range}});
        EXPECT_EQ(answer.status, 206u) << c.range;
        EXPECT_EQ(answer.content_range, fmt::format("bytes {}-{}/1000", c.start, c.end)) << c.range;
        EXPECT_EQ(answer.body, content.substr(c.start, c.end - c.start + 1)) << c.range;
    }

    // Two parts of together 9 MiB: still one multipart answer, read from the file as it is sent.
    std::string big(9 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    fs::path large = temp / "data/lib/film.mkv";
    write_file(large, big);
    std::size_t half = big.size() / 2;
    Answer parts = get(url_of(large), {{"Range", fmt::format("bytes=0-{},{}-", half - 2, half)}});
    EXPECT_EQ(parts.status, 206u);
    ASSERT_TRUE(parts.content_type.starts_with("multipart/byteranges; boundary=")) << parts.content_type;
    std::string boundary = parts.content_type.substr(parts.content_type.find('=') + 1);
    auto part = [&](std::size_t start, std::size_t end) {
        return fmt::format("--{}\r\nContent-Type: video/x-matroska\r\nContent-Range: bytes {}-{}/{}\r\n\r\n", boundary,
                           start, end, big.size()) +
               big.substr(start, end - start + 1) + "\r\n";
    };
    std::string expected = part(0, half - 2) + part(half, big.size() - 1) + "--" + boundary + "--\r\n";
    EXPECT_EQ(parts.headers["content-length"], std::to_string(expected.size()));
    EXPECT_TRUE(parts.body == expected) << "multipart body of " << parts.body.size() << " bytes differs";
}

TEST_F(ShellAssetServer, LibraryDocumentsRunSandboxedAndNoTypeIsSniffed) {
    struct Case {
        const char* name;
        const char* type;
        bool sandboxed;
    };
    // Every type the engine might run scripts in is covered without a list of them; the policy means
    // nothing to a picture or a sound. A PDF keeps the rights its viewer needs.
    const Case cases[] = {
        {"page.html", "text/html", true},
        {"page.xhtml", "application/xhtml+xml", true},
        {"drawing.svg", "image/svg+xml", true},
        {"feed.xml", "application/xml", true},
        {"saved.mht", "application/x-mimearchive", true},
        {"photo.png", "image/png", true},
        {"notes.txt", "text/plain", true},
        {"song.mp3", "audio/mpeg", true},
        {"manual.pdf", "application/pdf", false},
    };
    const std::string base = server.asset_base();
    const std::string policy = fmt::format(
        "sandbox allow-scripts; default-src {0}; script-src {0} 'unsafe-inline' 'unsafe-eval'; "
        "style-src {0} 'unsafe-inline'; img-src {0} data: blob:; media-src {0} data: blob:; font-src {0} data:; "
        "object-src 'none'; form-action 'none'; base-uri {0}",
        base);
    for (const Case& c : cases) {
        fs::path file = temp / "data/lib" / c.name;
        write_file(file, "<html><script>parent.x = 1</script></html>");
        Answer answer = get(url_of(file));
        EXPECT_EQ(answer.status, 200u) << c.name;
        EXPECT_EQ(answer.content_type, c.type) << c.name;
        EXPECT_EQ(answer.headers["x-content-type-options"], "nosniff") << c.name;
        EXPECT_EQ(answer.headers["content-security-policy"], c.sandboxed ? policy : "") << c.name;
    }
    // Refusals too say that nothing is to be sniffed.
    EXPECT_EQ(get(url_of(temp / "data/lib/missing.html")).headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(get(url_of(temp / "elsewhere.html")).headers["x-content-type-options"], "nosniff");
}

std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    ::pclose(pipe);
    return out;
}

// A URL that leaked, secret and all, is worth nothing to another user of the machine.
TEST_F(ShellAssetServer, AnswersOnlyTheUserWhoRunsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
    fs::path file = temp / "data/lib/page.html";
    write_file(file, "the library's page");
    const std::string url = url_of(file);
    for (const char* method : {"--get", "--head"}) {
        std::string other = output_of(fmt::format(
            "setpriv --reuid=65534 --regid=65534 --clear-groups curl -s {} -m 20 -w '|%{{http_code}}' '{}'", method, url));
        EXPECT_TRUE(other.ends_with("|403")) << method << ": " << other;
        EXPECT_EQ(other.find("the library's page"), std::string::npos) << method;
    }
    EXPECT_EQ(output_of(fmt::format("setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -m 20 '{}'", url)),
              "forbidden: these files are served only to the user who runs Tarnwick\n");
    EXPECT_EQ(output_of(fmt::format("curl -s -m 20 -w '|%{{http_code}}' '{}'", url)), "the library's page|200");
    EXPECT_EQ(get(url).body, "the library's page");
}

// 400 requests held by a drive that never answers cost a few threads, and the files of other
// folders (thumbnails, another library, the library the drive is mounted in) are still answered.
TEST_F(ShellAssetServer, AHungDriveHoldsAFewThreadsAndOtherFoldersAreStillAnswered) {
    // The hung drive is mounted inside a library while the server runs, and another library was
    // allowed after it.
    write_file(temp / "library/notes.txt", "the same library");
    ASSERT_TRUE(allow.list.add_pattern((temp / "library/**").string()));
    ASSERT_TRUE(allow.list.add_pattern((temp / "other/**").string()));
    write_file(temp / "data/thumbs/ab/ab12.jpg", "thumbnail");
    write_file(temp / "other/photo.jpg", "another library");
    g_object_set(session, "timeout", 20u, nullptr);
    EXPECT_EQ(get(url_of(temp / "library/notes.txt")).body, "the same library");
    HungDrive drive(temp / "library/drive");
    if (!drive.available()) GTEST_SKIP() << "no FUSE on this machine";
    EXPECT_EQ(get(url_of(temp / "other/photo.jpg")).body, "another library");

    const std::size_t before = thread_count();
    const int port = std::stoi(server.origin().substr(server.origin().rfind(':') + 1));
    const std::string host = server.origin().substr(std::string("http://").size());
    // Connections opened all at once, each sending its request once it stands: one after the other,
    // they would wait for the listen queue in turns of a second.
    std::vector<Fd> held;
    for (int i = 0; i < 400; ++i) {
        held.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int connected = ::connect(held.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ASSERT_TRUE(connected == 0 || errno == EINPROGRESS) << std::strerror(errno);
    }
    for (int i = 0; i < 400; ++i) {
        pollfd ready{held[i].get(), POLLOUT, 0};
        ASSERT_EQ(::poll(&ready, 1, 20000), 1);
        std::string target = url_of(temp / fmt::format("library/drive/clip-{}.mp4", i)).substr(server.origin().size());
        std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", target, host);
        ASSERT_EQ(::send(held[i].get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
    // Time for the server to take up every request (and, were they unbounded, to start their threads).
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(get(url_of(temp / "data/thumbs/ab/ab12.jpg")).body, "thumbnail");
    EXPECT_EQ(get(url_of(temp / "other/photo.jpg")).body, "another library");
    EXPECT_EQ(get(url_of(temp / "library/notes.txt")).body, "the same library");
    EXPECT_LT(thread_count(), before + 16) << "threads before the requests: " << before;
    drive.end();  // frees the held workers, so the server can stop
}

}  // namespace
