// Which file a request target names below the web root, and its content type.
#include <cctype>
#include <filesystem>
#include <map>
#include <vector>

#include "OV5net.h"

namespace ov5net {

namespace {

std::string Lower(std::string text) {
    // Goes through unsigned char because std::tolower is undefined for negative char values.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Returns -1 for a character that is not a hex digit, which PercentDecode treats as a broken
// escape.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes percent escapes; false for a broken escape.
bool PercentDecode(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two characters must follow the '%', so a trailing "%4" is refused while "%41" decodes to
        // 'A'.
        if (i + 2 >= text.size()) return false;
        const int high = HexDigit(text[i + 1]);
        const int low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        // For example "%2e" gives 2*16+14 = 46, the character '.'. Decoding happens before the
        // split, so "%2F" acts as a separator and "%2E%2E" is caught as "..".
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// The request's path split into segments; false when a segment would climb
// out of the directory or the path carries characters no file name here has.
bool SafeSegments(const std::string& path, std::vector<std::string>& segments) {
    // Only absolute targets are accepted; the NUL and backslash checks apply to the already
    // decoded text.
    if (path.empty() || path[0] != '/') return false;
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return false;
    size_t start = 1;
    // Using "<=" lets a path ending in '/' produce a final empty segment, which is skipped. For
    // example "/a//b/./c/" gives [a, b, c], and "/" gives no segments, which means the root.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string segment = path.substr(start, end - start);
        if (segment == "..") return false;
        if (!segment.empty() && segment != ".") segments.push_back(segment);
        start = end + 1;
    }
    return true;
}

// Checks a plain string prefix ending in '/', so "/srv/www2" is not counted inside "/srv/www". The
// root itself counts as inside. Both paths must already be canonical.
bool IsInside(const std::filesystem::path& root, const std::filesystem::path& path) {
    const std::string rootText = root.string();
    const std::string pathText = path.string();
    if (pathText == rootText) return true;
    const std::string prefix = rootText.back() == '/' ? rootText : rootText + '/';
    return pathText.compare(0, prefix.size(), prefix) == 0;
}

// Canonical form of `path` when it exists and lies inside `root`; empty otherwise.
std::filesystem::path CanonicalInside(const std::filesystem::path& root, const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    // canonical fails for a path that does not exist, so a missing file also yields an empty path.
    if (ec || !IsInside(root, canonical)) return {};
    return canonical;
}

}  // namespace

std::string ResolveFilePath(const std::string& root, const std::string& target) {
    // Cuts at the first '?' or '#', so "/a.html?x=1" becomes "/a.html".
    const std::string path = target.substr(0, target.find_first_of("?#"));
    std::string decoded;
    std::vector<std::string> segments;
    if (!PercentDecode(path, decoded) || !SafeSegments(decoded, segments)) return {};

    std::error_code ec;
    // The root is made canonical too, so the prefix test compares resolved paths on both sides.
    const std::filesystem::path canonicalRoot = std::filesystem::canonical(root, ec);
    if (ec) return {};
    std::filesystem::path candidate = canonicalRoot;
    for (const std::string& segment : segments) candidate /= segment;

    // Resolving the candidate follows symbolic links, so a link pointing outside the root is
    // refused here.
    std::filesystem::path file = CanonicalInside(canonicalRoot, candidate);
    if (!file.empty() && std::filesystem::is_directory(file, ec))
        file = CanonicalInside(canonicalRoot, file / "index.html");
    // Only a regular file is served, so a directory without an index.html names nothing.
    if (file.empty() || !std::filesystem::is_regular_file(file, ec)) return {};
    return file.string();
}

const char* ContentTypeFor(const std::string& path) {
    static const std::map<std::string, const char*> kTypes = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"xml", "application/xml"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"ico", "image/x-icon"},
        {"webp", "image/webp"},
        {"wasm", "application/wasm"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"pdf", "application/pdf"},
    };
    // The extension counts only when the last '.' comes after the last '/'. So "dir.v2/file" falls
    // back to octet-stream, and "A.PNG" is looked up as "png".
    const size_t dot = path.find_last_of("./");
    if (dot == std::string::npos || path[dot] != '.') return "application/octet-stream";
    const auto found = kTypes.find(Lower(path.substr(dot + 1)));
    return found == kTypes.end() ? "application/octet-stream" : found->second;
}

}  // namespace ov5net
