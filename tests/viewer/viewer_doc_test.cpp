// view_doc: Quick Look's output handled on a folder laid out the way it writes one, the link rewriting,
// the two cache forms, real LibreOffice conversions, and fake converters that hang or write nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/media_fixtures.h"
#include "support/preview_fixture.h"
#include "tools/tools.h"
#include "viewer/viewer.h"
#include "viewer/viewer_testing.h"

namespace {

namespace fs = std::filesystem;
using ViewDoc = PreviewLibrary;

// Attachments maps each cid link target to the file name it was dumped under. The page in
// quicklook_run links to the first two keys, and the adoption test expects exactly those two links
// replaced. The other entries give the reader malformed input to pass over while the first two
// still resolve: one key without a slash, one string that never closes, and a bare key after the
// dictionary.
const char* const PLIST = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>Attachments</key><dict>
  <key>image001.png@01D9/1</key><dict>
    <key>DumpedAttachmentFileName</key><string>attachment-1.png</string>
    <key>MimeType</key><string>image/png</string>
  </dict>
  <key>cid/style</key><dict><key>DumpedAttachmentFileName</key><string>style 2.css</string></dict>
  <key>noslash</key><dict><key>DumpedAttachmentFileName</key><string>never.bin</string></dict>
  <key>half/open</key><dict><key>DumpedAttachmentFileName</key><string>missing end</dict>
</dict>
<key>DumpedAttachmentFileName</key>
</dict></plist>)";

// The folder qlmanage -o writes for one input: <run>/<input name>.qlpreview/ with the page, the
// property list and the attachments.
fs::path quicklook_run(const fs::path& run, const std::string& page_name, const std::string& plist) {
    // The output folder name is fixed whatever `run` is. The adoption test expects it to no longer
    // exist under the run once its contents are adopted.
    const fs::path out = run / "report.docx.qlpreview";
    // Both links are plain cid:<key> text. After adoption, each becomes the dumped file name as
    // written, so "style 2.css" keeps its space unescaped.
    write_file(out / page_name, R"(<img src="cid:image001.png@01D9/1"><link href="cid:cid/style">)");
    write_file(out / "PreviewProperties.plist", plist);
    write_file(out / "attachment-1.png", "png");
    // The three side files carry the same link to test which extensions get rewritten. .js is
    // rewritten; .txt and the capitalised .CSS are left as written.
    write_file(out / "main.js", "load('cid:image001.png@01D9/1')");
    write_file(out / "notes.txt", "cid:image001.png@01D9/1");
    write_file(out / "upper.CSS", "cid:image001.png@01D9/1");
    return out;
}

// The result folder already holds a file from an earlier result. Adoption must leave only the new
// output there, return the page inside it and empty the run.
TEST_F(ViewDoc, QuickLookOutputIsAdoptedWithLinksRewritten) {
    const fs::path run = root_ / "ql-1.part";
    const fs::path result = root_ / "key.ql";
    write_file(result / "stale.txt", "an old result without a page");
    quicklook_run(run, "Preview.html", PLIST);
    const auto page = adopt_quicklook_output(run, result);
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, result / "Preview.html");
    EXPECT_EQ(read_file(*page), R"(<img src="attachment-1.png"><link href="style 2.css">)");
    EXPECT_EQ(read_file(result / "main.js"), "load('attachment-1.png')");
    EXPECT_EQ(read_file(result / "notes.txt"), "cid:image001.png@01D9/1") << "only html, js and css";
    EXPECT_EQ(read_file(result / "upper.CSS"), "cid:image001.png@01D9/1") << "the extension test is case-sensitive";
    EXPECT_FALSE(fs::exists(result / "stale.txt"));
    EXPECT_FALSE(fs::exists(run / "report.docx.qlpreview"));
}

// `adopted` is whether a page path comes back. `rewritten` is whether the page text differs from
// what was written. For example, a binary property list is still adopted, but no link is replaced.
TEST_F(ViewDoc, QuickLookOutputEdgeCases) {
    const struct {
        const char* label;
        std::string page_name;
        std::string plist;
        bool adopted;
        bool rewritten;
    } cases[] = {
        {"binary property list", "Preview.html", std::string("bplist00\xD1\x01\x02\xFF", 12), true, false},
        {"type outside the list", "Preview.rtf", PLIST, false, false},
        {"picture result", "Preview.png", PLIST, true, false},
        {"type in capitals, page left as written", "Preview.HTML", PLIST, true, false},
        {"html page", "Preview.html", PLIST, true, true},
        {"no property list entries", "Preview.html", "<plist></plist>", true, false},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh temporary folder, so one case's result folder cannot turn into
        // another case's stale output.
        TempDir place;
        const fs::path out = quicklook_run(place / "run", c.page_name, c.plist);
        const std::string before = read_file(out / c.page_name);
        const auto page = adopt_quicklook_output(place / "run", place / "result");
        EXPECT_EQ(page.has_value(), c.adopted) << c.label;
        // A refused output returns no path, so the page is read where it was written, which also
        // shows it was not rewritten in place.
        const fs::path now = page ? *page : out / c.page_name;
        EXPECT_EQ(read_file(now) != before, c.rewritten) << c.label;
    }
}

TEST(QuickLookOutputs, FindersTakeTheFirstMatchingEntry) {
    TempDir folder;
    // The first round holds only near misses: property lists, a page name in the wrong case and a
    // capitalised .PDF. Each finder must answer nothing; the second round adds one exact match for
    // each.
    write_file(folder / "PreviewProperties.plist", "");
    write_file(folder / "preview.html", "wrong case");
    write_file(folder / "Preview.plist", "");
    write_file(folder / "x.PDF", "");
    EXPECT_FALSE(find_quicklook_output(folder.path()));
    EXPECT_FALSE(find_pdf_output(folder.path())) << "the pdf test is case-sensitive";
    EXPECT_FALSE(first_subdir(folder.path()));
    write_file(folder / "Preview.html", "");
    write_file(folder / "doc.pdf", "");
    fs::create_directories(folder / "sub");
    EXPECT_EQ(find_quicklook_output(folder.path()), folder / "Preview.html");
    EXPECT_EQ(find_pdf_output(folder.path()), folder / "doc.pdf");
    EXPECT_EQ(first_subdir(folder.path()), folder / "sub");
    // A folder that does not exist answers empty rather than failing.
    EXPECT_FALSE(find_quicklook_output(folder / "missing"));
}

TEST(OfficeProfile, IsAFileUrlThatLibreOfficeAccepts) {
    EXPECT_EQ(office_profile_url("/data dir/previews/ab/lo-profile"), "file:///data%20dir/previews/ab/lo-profile");
    EXPECT_EQ(office_profile_url("/数据/lo-profile"), "file:///%E6%95%B0%E6%8D%AE/lo-profile");
    EXPECT_EQ(office_profile_url("//x\\y"), "file:///x/y");
}

TEST_F(ViewDoc, CachedResultsStartNoConverter) {
    const fs::path folder = root_ / "previews";
    // k1 is a hit because its .ql folder holds the page. k2 is a hit as a plain .pdf. k3 has a .ql
    // folder but no page, so it must go on to convert.
    write_file(folder / "k1.ql/PreviewProperties.plist", "");
    write_file(folder / "k1.ql/Preview.html", "page");
    write_file(folder / "k1.pdf", "%PDF");
    write_file(folder / "k2.pdf", "%PDF");
    fs::create_directories(folder / "k3.ql");  // no page file: not a hit
    const fs::path doc = library_dir() / "x.docx";
    write_file(doc, "not a document");
    // A hit is answered before the document is looked at, so this unreadable input never reaches a
    // converter.
    EXPECT_EQ(convert_doc(doc, folder, "k1", std::nullopt), folder / "k1.ql/Preview.html");
    EXPECT_EQ(convert_doc(doc, folder, "k2", std::nullopt), folder / "k2.pdf");
    // Without Quick Look, textutil or an office suite, textutil's start failure is the answer and every
    // step's temporary folder is gone.
    const auto missed = convert_doc(doc, folder, "k3", std::nullopt);
    ASSERT_FALSE(missed);
    EXPECT_NE(missed.error().find("os error 2"), std::string::npos) << missed.error();
    // Each conversion step works in a .part folder beside the cache. A failed run must remove all
    // of them.
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_FALSE(entry.path().extension() == ".part") << entry.path();
}

// Converts `source` with the real LibreOffice into `format` beside it, in a profile of its own.
fs::path office_made(const fs::path& source, const std::string& format, const fs::path& profile) {
    // The profile is passed as a file URL in -env:UserInstallation, which keeps these conversions
    // apart from the profile that view_doc uses inside the previews folder.
    ChildOptions options;
    options.program = "/usr/bin/soffice";
    options.args = {"-env:UserInstallation=" + office_profile_url(profile), "--headless", "--convert-to", format,
                    "--outdir", source.parent_path().string(), source.string()};
    auto ran = run_child(options);
    EXPECT_TRUE(ran && ran->succeeded());
    // soffice names its output after the source with the new extension, in --outdir. The returned
    // path is therefore derived, not read from soffice.
    fs::path made = source;
    return made.replace_extension(format);
}

TEST_F(ViewDoc, OfficeDocumentsBecomeCachedPdfs) {
    // The real documents are made from text and CSV by the same suite. The text includes non-ASCII
    // characters, so a non-ASCII letter is carried through the conversion.
    write_file(root_ / "make/letter.txt", "Dear reader,\n文档预览。\n");
    write_file(root_ / "make/sheet.csv", "a,b\n1,2\n");
    const fs::path docx = office_made(root_ / "make/letter.txt", "docx", root_ / "make-profile");
    const fs::path xlsx = office_made(root_ / "make/sheet.csv", "xlsx", root_ / "make-profile");
    fs::copy_file(docx, library_dir() / "letter.docx");
    fs::copy_file(xlsx, library_dir() / "sheet.xlsx");
    for (const char* rel_path : {"letter.docx", "sheet.xlsx"}) {
        const Answer answer = run(run_view_doc, "view_doc", rel_path);
        ASSERT_TRUE(answer.json) << rel_path << ": " << answer.error.value_or("");
        const std::string key = preview_key(library_dir() / rel_path, rel_path);
        EXPECT_EQ(answer.path(), (previews() / (key + ".pdf")).string());
        EXPECT_EQ(read_file(answer.path()).substr(0, 5), "%PDF-");
        // A conversion would overwrite this marker, so finding it unchanged after the second call
        // shows the cached PDF was answered.
        write_file(answer.path(), "%PDF- cached");
        EXPECT_EQ(run(run_view_doc, "view_doc", rel_path).path(), answer.path());
        EXPECT_EQ(read_file(answer.path()), "%PDF- cached") << "the second call converts nothing";
    }
    // Afterwards the cache holds only the suite's profile and one PDF per document. No temporary
    // folder or Quick Look result may remain.
    std::vector<std::string> expected = {"lo-profile"};
    for (const char* rel_path : {"letter.docx", "sheet.xlsx"})
        expected.push_back(preview_key(library_dir() / rel_path, rel_path) + ".pdf");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(preview_entries(), expected);
}

// A stand-in for soffice: records its pid and the pid of a helper it starts, then hangs, or writes
// nothing, or fails, by the document's name.
constexpr const char* FAKE_OFFICE = R"(#!/bin/sh
here=$(dirname "$0")
for last; do :; done
case "$last" in
  *hang*) sleep 600 & echo "$$ $!" > "$here/pids"; wait ;;
  *nothing*) exit 0 ;;
  *) exit 3 ;;
esac
)";

// kill with signal 0 only tests whether the pid exists. A nonzero return counts as gone.
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    // An orphan killed with its group may wait as a zombie for a reaper that is not ours.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // The third field of /proc/<pid>/stat is the state letter; "Z" means exited but not yet
    // reaped.
    std::string pid_field, name, state;
    stat >> pid_field >> name >> state;
    return state == "Z";
}

// A signal is handled when its process next runs: on a busy machine a killed helper that nobody
// waits for may still be there for a moment after the group was signalled.
bool process_gone_soon(pid_t pid) {
    // Poll every 10 ms for up to 5 seconds. A helper still alive at the deadline fails the check.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Runs in a second process whose PATH starts with the fake (the office suite is looked up once).
TEST_F(ViewDoc, DISABLED_FakeOfficeConverter) {
    // The limit is 800 ms, well below the fake's 600-second sleep, so hang.docx can only end by
    // the timeout.
    set_converter_time_limit_for_tests(std::chrono::milliseconds(800));
    // The suite path is taken from PATH, which run_self starts with the fake's folder. Its parent
    // is therefore where the fake writes its pids file.
    ASSERT_TRUE(soffice_path());
    const fs::path fake_dir = soffice_path()->parent_path();
    for (const char* name : {"hang.docx", "nothing.docx", "fails.docx"}) write_file(library_dir() / name, "x");

    EXPECT_EQ(run(run_view_doc, "view_doc", "hang.docx").error, CONVERTER_TIMEOUT_TEXT);
    std::istringstream pids(read_file(fake_dir / "pids"));
    pid_t converter = 0, helper = 0;
    pids >> converter >> helper;
    ASSERT_GT(converter, 0);
    ASSERT_GT(helper, 0);
    // The converter itself must already be gone when the answer arrives. The helper in its process
    // group is given time by polling.
    EXPECT_TRUE(process_gone(converter));
    EXPECT_TRUE(process_gone_soon(helper)) << "the converter's helpers are killed with it";

    // Exiting 0 without writing a PDF and exiting 3 must each give their own text, not the timeout
    // text.
    EXPECT_EQ(run(run_view_doc, "view_doc", "nothing.docx").error, OFFICE_NO_OUTPUT_TEXT);
    EXPECT_EQ(run(run_view_doc, "view_doc", "fails.docx").error, CONVERTER_FAILED_TEXT);
    // Both failures must be logged with the document's relative path and the same text the caller
    // got.
    EXPECT_NE(new_log().find("预览失败 hang.docx : " + std::string(CONVERTER_TIMEOUT_TEXT)), std::string::npos);
    EXPECT_NE(new_log().find("预览失败 nothing.docx : " + std::string(OFFICE_NO_OUTPUT_TEXT)), std::string::npos);
    for (const std::string& name : preview_entries()) EXPECT_FALSE(name.ends_with(".part")) << name;
}

TEST_F(ViewDoc, HangingOrSilentConverterFails) {
    const fs::path fake_dir = root_ / "fake bin";
    write_file(fake_dir / "soffice", FAKE_OFFICE);
    // The fake must be executable to be started as soffice. The folder name contains a space, so
    // the PATH entry and the started program's path must both survive it.
    fs::permissions(fake_dir / "soffice", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // A missing PATH is treated as empty, so the child's PATH is then the fake's folder followed
    // by a colon.
    run_self("ViewDoc.DISABLED_FakeOfficeConverter", fake_dir.string() + ":" + (path ? path : ""));
}

}  // namespace
