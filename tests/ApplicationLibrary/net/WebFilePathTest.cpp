// Which file a request target names below the web root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "OV5net.h"
#include "TestFiles.h"

namespace fs = std::filesystem;

namespace {

using testfiles::WriteFile;

// Each test builds a fresh tree under the system temp directory. The tree is keyed by process id,
// and SetUp and TearDown both remove it whole, so runs never see each other's files.
class WebFilePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Base = fs::temp_directory_path() / ("ov5-webpath-" + std::to_string(getpid()));
        // Removing first clears anything an earlier run with the same process id left behind,
        // before any file is written.
        fs::remove_all(m_Base);
        m_Root = m_Base / "root";
        WriteFile(m_Root / "index.html", "index");
        WriteFile(m_Root / "app.js", "app");
        WriteFile(m_Root / "sub" / "index.html", "sub index");
        WriteFile(m_Root / "sub" / "page.html", "sub page");
        fs::create_directories(m_Root / "empty");
        // secret.txt and rootsibling sit beside the root, not under it. A target that reaches
        // either of them has escaped the root.
        WriteFile(m_Base / "secret.txt", "secret");
        WriteFile(m_Base / "rootsibling" / "x.txt", "sibling");
        // "out" links the whole base directory into the root, and secret-link.txt links to a file
        // outside it. app-link.js points inside the root, so it is the one link expected to
        // resolve.
        fs::create_directory_symlink(m_Base, m_Root / "out");
        fs::create_symlink(m_Base / "secret.txt", m_Root / "secret-link.txt");
        fs::create_symlink(m_Root / "app.js", m_Root / "app-link.js");
    }
    void TearDown() override { fs::remove_all(m_Base); }

    // A refused target comes back as the empty string, so every refusal case compares against "".
    std::string Resolve(const std::string& target) { return ov5net::ResolveFilePath(m_Root.string(), target); }
    // The expected paths go through canonical, so the tests hold ResolveFilePath to returning
    // canonical paths, links resolved.
    std::string Canonical(const fs::path& path) { return fs::canonical(path).string(); }

    fs::path m_Base;
    fs::path m_Root;
};

TEST_F(WebFilePathTest, TargetsInsideTheRootNameTheirFile) {
    const struct {
        const char* target;
        const char* file;
    } cases[] = {
        {"/", "index.html"},
        {"/index.html", "index.html"},
        {"/app.js", "app.js"},
        {"/app.js?v=../../secret.txt", "app.js"},
        {"/app.js#../secret.txt", "app.js"},
        {"/sub/", "sub/index.html"},
        {"/sub", "sub/index.html"},
        {"/sub/page.html", "sub/page.html"},
        {"/sub/./page.html", "sub/page.html"},
        {"//sub//page.html", "sub/page.html"},
        {"/sub%2Fpage.html", "sub/page.html"},
        {"/%61pp.js", "app.js"},
        {"/app-link.js", "app.js"},  // a link that stays inside the root
    };
    // The target is streamed into each failure message, so a failing row names itself.
    for (const auto& c : cases) {
        EXPECT_EQ(Resolve(c.target), Canonical(m_Root / c.file)) << c.target;
    }
}

TEST_F(WebFilePathTest, TargetsThatLeaveTheRootOrNameNoFileAreRefused) {
    const char* const cases[] = {
        "/../secret.txt",
        "/sub/../../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E%2Fsecret.txt",
        "/sub%2F..%2F..%2Fsecret.txt",
        "/..%5Csecret.txt",
        "/sub\\..\\..\\secret.txt",
        "/../root/index.html",  // climbs out and back in: refused all the same
        "/../rootsibling/x.txt",
        "/out/secret.txt",   // a directory link out of the root
        "/secret-link.txt",  // a file link out of the root
        "/out/",
        "/empty/",  // a directory without index is not listed
        "/missing.html",
        "/app.js%00.html",
        "/bad%zz",
        "/bad%2",
        "app.js",  // not an absolute path
        "",
    };
    for (const char* target : cases) {
        // The same empty result covers every reason for refusal: climbing out, a link out, a
        // missing file or index, a bad or embedded-zero percent escape, or a target that is not
        // absolute.
        EXPECT_EQ(Resolve(target), "") << target;
    }
}

TEST_F(WebFilePathTest, MissingRootNamesNoFile) {
    // A root directory that does not exist yields the empty string rather than a path.
    EXPECT_EQ(ov5net::ResolveFilePath((m_Base / "nowhere").string(), "/index.html"), "");
}

TEST(WebContentTypeTest, ContentTypeFollowsTheExtension) {
    const struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"/a/index.html", "text/html; charset=utf-8"},
        {"/a/app.JS", "text/javascript; charset=utf-8"},
        {"/a/style.css", "text/css; charset=utf-8"},
        {"/a/logo.svg", "image/svg+xml"},
        {"/a/data.json", "application/json"},
        {"/a/font.woff2", "font/woff2"},
        {"/a.b/noextension", "application/octet-stream"},
        {"/a/archive.unknown", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        // ContentTypeFor returns a C string, so the text is compared. The rows show the extension
        // is matched without regard to case ("app.JS"), and a dot in a directory name ("/a.b/") is
        // not taken for an extension.
        EXPECT_STREQ(ov5net::ContentTypeFor(c.path), c.type) << c.path;
    }
}

}  // namespace
