/*
 * Implements the ov5config tool, which checks, compares, compiles and summarises configuration
 * files without a running server. Run strips help and option words, matches the command against a
 * table of argument counts and hands the files to Check, Compare, Image or Summary. All but
 * Compare load the file into a LoadedFile: a fresh hosted root whose message sink is an ErrorList
 * gathering "[CONNECTION] error" messages, while the loader's own standard output is swallowed.
 * LoadedFile::Image builds the device image under the root's configuration mutex and can add
 * errors of its own, so it runs before the error list is judged.
 */
#include "OV5configTool.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "OV5binaryImage.h"
#include "OV5collection.h"
#include "OV5configCompare.h"
#include "OV5errorCodes.h"
#include "OV5hostedConfig.h"
#include "jsJson.h"

namespace ov5tool {

namespace {

// What the root reports while it loads or compiles: the "[CONNECTION] error"
// texts a front end would get.
class ErrorList : public OV5messageSink {
public:
    // One reported error: the payload's errorCode (0 when absent), its path and its msg.
    struct Error {
        int code = 0;
        std::string path;
        std::string message;
    };

    void SendText(OV5connection* /*connection*/, const std::string& text) override {
        jsonHandler document;
        // A text that does not parse as JSON is dropped.
        if (document.Parse(text.c_str()) != 0) return;
        // Messages of any other type, or without an object payload, are skipped; missing payload
        // fields become 0 or empty text.
        const auto take = [&](const rapidjson::Value& message) {
            if (!message.IsObject() || jsonText(message, "type") != "[CONNECTION] error") return;
            const auto payload = message.FindMember("payload");
            if (payload == message.MemberEnd() || !payload->value.IsObject()) return;
            errors.push_back({jsonInt(payload->value, "errorCode", 0), jsonText(payload->value, "path"),
                              jsonText(payload->value, "msg")});
        };
        // A text may carry one message or an array of them; each is looked at.
        if (document.IsArray()) {
            for (const rapidjson::Value& message : document.GetArray()) take(message);
        } else {
            take(document);
        }
    }

    std::vector<Error> errors;
};

// Keeps what the loader writes on standard output (its own account of a
// refused file, which the error list holds as well) out of the tool's output.
class QuietStdout {
public:
    // The constructor puts the string stream's buffer into std::cout and keeps the old one; the
    // destructor puts it back, so output returns when the object leaves scope.
    QuietStdout() : m_Saved(std::cout.rdbuf(m_Swallowed.rdbuf())) {}
    ~QuietStdout() { std::cout.rdbuf(m_Saved); }
    // A copy would restore the saved buffer twice, so copying is not allowed.
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    // Declared before m_Saved: members are built in declaration order, so the stream exists when
    // m_Saved's initializer takes its buffer.
    std::ostringstream m_Swallowed;
    std::streambuf* m_Saved;
};

// Why a file cannot be read; empty when it can.
std::string Unreadable(const std::string& path) {
    struct stat info {};
    // A path that stat cannot see reports the system's reason, such as a missing file.
    if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
    // Directories and other non-regular entries are refused before opening.
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    // Opening for reading tests permission; the file is closed again at once.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::strerror(errno);
    std::fclose(file);
    return std::string();
}

bool Readable(const std::string& path, std::ostream& err) {
    const std::string why = Unreadable(path);
    if (why.empty()) return true;
    err << "ov5config: cannot read " << path << ": " << why << "\n";
    return false;
}

bool ReadText(const std::string& path, std::string& text, std::ostream& err) {
    const std::string why = Unreadable(path);
    if (why.empty()) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream whole;
        whole << in.rdbuf();
        // End of file counts as success, since reading the whole file stops there.
        if (in.good() || in.eof()) {
            text = whole.str();
            return true;
        }
    }
    // When the checks passed but the read failed, "read error" stands in for the empty reason.
    err << "ov5config: cannot read " << path << ": " << (why.empty() ? "read error" : why) << "\n";
    return false;
}

// Why a file is no JSON configuration at all, as its parse says.
std::string ParseFault(const std::string& path) {
    // The file is parsed again on its own to say why the loader took nothing.
    jsonHandler document;
    const int result = document.ParseFile(path.c_str());
    if (result == jsonHandler::kErrorNoObject) return "not a configuration: no JSON object";
    if (result == jsonHandler::kErrorTooDeep)
        return "nested deeper than " + std::to_string(jsonHandler::kMaxDepth) + " levels";
    // Positive results are rapidjson parse error codes, named in English with the byte offset of
    // the fault.
    if (result > 0)
        return std::string("not JSON: ") + rapidjson::GetParseError_En(static_cast<rapidjson::ParseErrorCode>(result)) +
               " (at byte " + std::to_string(document.ErrorOffset()) + ")";
    // Other negative results mean the file itself could not be read.
    if (result != 0) return "cannot be read";
    if (!document.IsObject()) return "not a configuration: no JSON object";
    // An empty result means the JSON is fine; LoadedFile then falls back to "not loaded".
    return std::string();
}

// What an error without a message of its own means in a file.
std::string Meaning(const ErrorList::Error& error) {
    // A message sent with the error wins; only a bare code is translated.
    if (!error.message.empty()) return error.message;
    switch (static_cast<OV5errorCode>(error.code)) {
        case OV5errorCode::kNumberOutOfRange:
            return "a member number above the collection's limit: that member is left out";
        default: return "refused";
    }
}

void PrintErrors(const std::string& file, const std::vector<ErrorList::Error>& errors, std::ostream& out) {
    for (size_t i = 0; i < errors.size(); ++i) {
        const ErrorList::Error& error = errors[i];
        // Loading and compiling may both tell of one image too large.
        const auto same = [&](const ErrorList::Error& other) {
            return other.code == error.code && other.path == error.path && other.message == error.message;
        };
        // An error equal in code, path and message to an earlier entry is printed once.
        if (std::any_of(errors.begin(), errors.begin() + static_cast<long>(i), same)) continue;
        out << file << ": ";
        if (!error.path.empty()) out << error.path << ": ";
        out << Meaning(error) << " (error " << error.code << ")\n";
    }
}

// A root of its own with the file loaded the way the server loads it, and
// everything the root reported meanwhile.
struct LoadedFile {
    // Each file gets a root of its own, so nothing from one file carries into another.
    std::unique_ptr<OV5hostedConfig> root = std::make_unique<OV5hostedConfig>();
    ErrorList errors;
    bool loaded = false;
    std::string fault;  // why it did not load, when the root said nothing

    explicit LoadedFile(const std::string& path) {
        // The sink is set before loading so errors reported during the load are caught.
        root->SetMessageSink(&errors);
        {
            // Scoped to the load only; standard output is back before anything is printed.
            QuietStdout quiet;
            loaded = root->LoadWholeFile(path.c_str());
        }
        // Parsing again happens only when the root said nothing, to give at least one reason.
        if (!loaded && errors.errors.empty()) fault = ParseFault(path);
        if (!loaded && errors.errors.empty() && fault.empty()) fault = "not loaded";
    }
    // Members are destroyed in reverse order, so errors goes before root; clearing the sink first
    // keeps root from holding a pointer to a destroyed list.
    ~LoadedFile() { root->SetMessageSink(nullptr); }
    LoadedFile(const LoadedFile&) = delete;
    LoadedFile& operator=(const LoadedFile&) = delete;

    // A file is clean only when it loaded and the root reported nothing.
    bool Clean() const { return loaded && errors.errors.empty(); }
    // Prints why the file is refused or what the server drops of it.
    void Report(const std::string& file, std::ostream& out) const {
        if (!fault.empty()) out << file << ": " << fault << "\n";
        PrintErrors(file, errors.errors, out);
    }
    // The device image, compiled as "[FILE] save to devices" does.
    std::vector<unsigned char> Image() {
        // Sized for the largest image, then cut to the length CreateBinary returns.
        std::vector<unsigned char> image(OV5binaryInfo::kCapacity);
        // Building the image takes the configuration mutex, as compiling requires of its callers.
        std::lock_guard<std::mutex> lock(root->ConfigMutex());
        image.resize(root->CreateBinary(image.data(), static_cast<unsigned>(image.size())));
        return image;
    }
};

bool HasFlag(std::vector<std::string>& arguments, const char* flag) {
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (*it == flag) {
            // Only the first match is removed; returning right after erase avoids using the
            // invalidated iterator.
            arguments.erase(it);
            return true;
        }
    }
    return false;
}

Exit UsageError(const std::string& why, std::ostream& err) {
    // The reason, then the full usage text, go to err.
    err << "ov5config: " << why << "\n" << Usage();
    return Exit::kUsage;
}

Exit Check(const std::string& file, std::ostream& out, std::ostream& err) {
    // An unreadable file is a usage error (exit 2), not a finding.
    if (!Readable(file, err)) return Exit::kUsage;
    LoadedFile loaded(file);
    // The image is built only for the errors it may report; its bytes are dropped.
    if (loaded.Clean()) loaded.Image();  // an image the devices cannot fetch is reported
    // Clean is asked again, since building the image may have added errors.
    if (!loaded.Clean()) {
        loaded.Report(file, out);
        return Exit::kFindings;
    }
    out << file << ": ok\n";
    return Exit::kOk;
}

// Values of a changed path; an empty field for a side that has none.
Exit Compare(const std::string& oldFile, const std::string& newFile, bool paths, std::ostream& out, std::ostream& err) {
    std::string oldText;
    std::string newText;
    // The old file is read first; if that fails, the new one is not read.
    if (!ReadText(oldFile, oldText, err) || !ReadText(newFile, newText, err)) return Exit::kUsage;
    OV5compareOptions options;
    options.paths = paths;
    const OV5configComparison comparison =
        OV5compareConfigurationTexts(std::move(oldText), std::move(newText), options);
    if (!comparison.valid) {
        // The engine names the sides old and new: the files have names.
        const bool oldSide = comparison.error.rfind("old: ", 0) == 0;
        const std::string why = comparison.error.substr(comparison.error.find(": ") + 2);
        out << (oldSide ? oldFile : newFile) << ": " << why << "\n";
        return Exit::kFindings;
    }
    // Identical contents exit 0.
    if (comparison.Same()) {
        out << "no differences\n";
        return Exit::kOk;
    }
    if (paths) {
        // One line per path: path, old value and new value, tab-separated.
        for (const OV5configChange& change : comparison.paths)
            out << change.path << '\t' << change.oldValue << '\t' << change.newValue << '\n';
    } else {
        for (const std::string& line : comparison.summary) out << line << '\n';
    }
    // Any difference is a finding, exit 1.
    return Exit::kFindings;
}

Exit Image(const std::string& file, const std::string& output, std::ostream& out, std::ostream& err) {
    if (!Readable(file, err)) return Exit::kUsage;
    LoadedFile loaded(file);
    if (!loaded.Clean()) {
        loaded.Report(file, out);
        return Exit::kFindings;
    }
    const std::vector<unsigned char> image = loaded.Image();
    // Errors appearing only now came from building the image.
    if (!loaded.errors.errors.empty()) {
        // Too large for the devices to fetch: no use to anyone as a file.
        loaded.Report(file, out);
        return Exit::kFindings;
    }
    std::FILE* target = std::fopen(output.c_str(), "wb");
    // A short write counts as failure; fclose runs only when the file opened.
    const bool written = target != nullptr && std::fwrite(image.data(), 1, image.size(), target) == image.size();
    const bool closed = target != nullptr && std::fclose(target) == 0;
    if (!written || !closed) {
        err << "ov5config: cannot write " << output << ": " << std::strerror(errno) << "\n";
        // The partly written output is removed.
        std::remove(output.c_str());
        return Exit::kUsage;
    }
    out << output << ": " << image.size() << " bytes\n";
    return Exit::kOk;
}

// Members of a top-level collection of the root.
int MemberCount(OV5config& root, const char* key) {
    // A key missing at the top level gives the empty node and a count of 0.
    jsObject* node = root.FindChildByKey(key);
    if (node->IsEmpty()) return 0;
    // Collections count their list; other nodes count their children except "keys", "badge" and
    // deleted ones.
    if (auto* collection = dynamic_cast<OV5collection*>(node)) return collection->GetListCount();
    int count = 0;
    for (jsObject* child = node->GetFirstChild(); child != nullptr; child = child->GetNext()) {
        const std::string childKey = child->GetKey();
        if (childKey != "keys" && childKey != "badge" && !child->IsDeleted()) ++count;
    }
    return count;
}

Exit Summary(const std::string& file, std::ostream& out, std::ostream& err) {
    if (!Readable(file, err)) return Exit::kUsage;
    LoadedFile loaded(file);
    // Summary needs only a load, not a clean one: its errors are printed after the counts.
    if (!loaded.loaded) {
        loaded.Report(file, out);
        return Exit::kFindings;
    }
    OV5config& root = *loaded.root;
    struct stat info {};
    // stat's result is not checked; info starts zeroed, so a failed stat shows 0 file bytes.
    stat(file.c_str(), &info);
    jsStringBuffer saved;
    // The configuration is written out with every mask only to measure the saved text.
    root.ConfigString(saved, false, false, kMaskAll, nullptr);
    const std::vector<unsigned char> image = loaded.Image();
    out << "name: " << root.FindChildByKey("Settings/Name")->Value() << "\n";
    for (const char* key : {"Users", "Groups", "Rooms", "Devices", "Templates", "Dashboards", "Scripts"}) {
        std::string label = key;
        // Labels are the keys in lower case, e.g. "Users" prints as "users".
        for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out << label << ": " << MemberCount(root, key) << "\n";
    }
    out << "file bytes: " << info.st_size << "\n";
    out << "saved text bytes: " << saved.Length() << "\n";
    out << "image bytes: " << image.size() << "\n";
    // What the server would drop, or an image the devices cannot fetch, is
    // said after the counts, not hidden in them.
    PrintErrors(file, loaded.errors.errors, out);
    return loaded.errors.errors.empty() ? Exit::kOk : Exit::kFindings;
}

}  // namespace

std::string Usage() {
    return "usage: ov5config <command> [arguments]\n"
           "\n"
           "Configuration files of ov5server, without a server.\n"
           "\n"
           "commands:\n"
           "  check <file>              load the file as the server does and apply its bounds;\n"
           "                            prints \"<file>: ok\" or what the server refuses or drops\n"
           "  compare <a> <b> [--paths] what changed from <a> to <b>: a summary, or with --paths\n"
           "                            one line per changed path: path, old and new value\n"
           "                            (compact JSON, tab-separated, empty when absent)\n"
           "  image <file> <out>        compile the file's device image into <out>\n"
           "  summary <file>            counts of users, groups, rooms, devices, templates,\n"
           "                            dashboards and scripts, and sizes\n"
           "  --help                    this text\n"
           "\n"
           "exit status: 0 ok (compare: no differences), 1 differences or a file the server\n"
           "would not take as it stands, 2 wrong arguments or a file that cannot be read or written\n";
}

Exit Run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    // A copy, since flags are removed from it as they are found.
    std::vector<std::string> words = arguments;
    if (words.empty()) return UsageError("no command", err);
    // Help wins wherever "--help" or "-h" appears, or when the command is "help".
    if (HasFlag(words, "--help") || HasFlag(words, "-h") || words.front() == "help") {
        out << Usage();
        return Exit::kOk;
    }
    const std::string command = words.front();
    words.erase(words.begin());
    // "--paths" is taken only for compare; after any other command it stays and is refused as an
    // unknown option below.
    const bool paths = command == "compare" && HasFlag(words, "--paths");
    for (const std::string& word : words)
        if (word.size() > 1 && word[0] == '-') return UsageError("unknown option " + word, err);
    struct Shape {
        const char* command;
        size_t files;
    };
    // Each command with the number of file arguments it takes, checked before dispatch.
    static constexpr Shape kShapes[] = {{"check", 1}, {"compare", 2}, {"image", 2}, {"summary", 1}};
    for (const Shape& shape : kShapes) {
        if (command != shape.command) continue;
        if (words.size() != shape.files)
            return UsageError(
                command + " takes " + std::to_string(shape.files) + " file" + (shape.files == 1 ? "" : "s"), err);
        if (command == "check") return Check(words[0], out, err);
        if (command == "compare") return Compare(words[0], words[1], paths, out, err);
        if (command == "image") return Image(words[0], words[1], out, err);
        // Only summary is left here.
        return Summary(words[0], out, err);
    }
    return UsageError("unknown command " + command, err);
}

}  // namespace ov5tool
