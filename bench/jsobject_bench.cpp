// Writing and reading the JSON text of a large tree against RapidJSON itself.
//
// The tree holds 3,000 objects with 1,000,000 values between them (six in ten
// integers, three in ten texts, one in ten booleans). RapidJSON gets an
// equivalent document. One run measures:
//   GetJson            compact text of the tree (jsObject::GetJson)
//   RapidJsonWriter    RapidJSON's Writer over the equivalent document
//   ParseAndUpdate     jsonHandler::Parse of that text, then UpdateFromJson
//   UpdateOnly         UpdateFromJson of an already parsed document
//   RapidJsonParse     RapidJSON's own Document::Parse of the text
// and prints GetJson / RapidJsonWriter, ParseAndUpdate / RapidJsonParse and
// UpdateOnly / RapidJsonParse (CPU time).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "RatioReporter.h"
#include "jsJson.h"
#include "jsObject.h"
#include "jsValues.h"

namespace {

// The million values are spread over the objects by integer division. 1,000,000 / 3000 is 333 with
// remainder 1000, so objects 0..999 hold 334 values and objects 1000..2999 hold 333.
constexpr int kObjects = 3000;
constexpr int kValues = 1000000;

struct Fixture {
    Fixture() {
        root = std::make_unique<jsObject>("");
        document.SetObject();
        auto& allocator = document.GetAllocator();
        int made = 0;
        for (int o = 0; o < kObjects; ++o) {
            const std::string objectKey = std::to_string(o);
            jsObject* node = root->AddChild(new jsObject(objectKey.c_str()));
            rapidjson::Value object(rapidjson::kObjectType);
            // A worked case: object 999 gets 333 + 1 values, object 1000 gets 333. The total is
            // 1000 × 334 + 2000 × 333 = 1,000,000.
            const int count = kValues / kObjects + (o < kValues % kObjects ? 1 : 0);
            // `made` counts values over all objects, not within one. The type mix and the numbers
            // therefore run on across object boundaries.
            for (int v = 0; v < count; ++v, ++made) {
                const std::string key = "value" + std::to_string(v);
                // The key string dies at the end of each pass, so RapidJSON gets its own copy in
                // the document's allocator.
                rapidjson::Value name(key.c_str(), allocator);
                // By `made % 10`, residue 0 is a boolean (one in ten). Residues 1, 4 and 7 are
                // texts (three in ten). The remaining six residues are integers.
                switch (made % 10) {
                    case 0: {
                        // Successive booleans alternate: made 0 gives true, made 10 gives false,
                        // made 20 gives true.
                        const bool flag = (made / 10) % 2 == 0;
                        node->AddChild(new jsBool(key.c_str()))->SetBool(flag);
                        object.AddMember(name, rapidjson::Value(flag), allocator);
                        break;
                    }
                    case 1:
                    case 4:
                    case 7: {
                        const std::string text = "text of value " + std::to_string(made);
                        node->AddChild(new jsString(key.c_str()))->SetString(text.c_str());
                        object.AddMember(name, rapidjson::Value(text.c_str(), allocator), allocator);
                        break;
                    }
                    default: {
                        // This spans -5,000,000 at made 0 up to 31,999,963 at made 999,999, so
                        // negative and positive integers both occur. Neither end overflows an int.
                        const int number = made * 37 - 5000000;
                        node->AddChild(new jsValue(key.c_str()))->SetInt(number);
                        object.AddMember(name, rapidjson::Value(number), allocator);
                        break;
                    }
                }
            }
            // The object is added only after it is filled. RapidJSON's AddMember moves the value
            // out of `object`.
            document.AddMember(rapidjson::Value(objectKey.c_str(), allocator), object, allocator);
        }
        // The text is written once here and becomes the reference that the benchmarks check
        // against.
        jsStringBuffer buffer(64u << 20);
        root->GetJson(buffer, 0, false, false, kMaskAll, -1);
        text = buffer.ToString();
        // This already parsed copy lets BM_UpdateOnly time UpdateFromJson without any parsing.
        parsed.Parse(text.c_str());
    }

    std::unique_ptr<jsObject> root;
    rapidjson::Document document;
    std::string text;
    jsonHandler parsed;
};

// The fixture is built on the first call, and main makes that call before any benchmark runs. The
// cost of building it therefore falls in no timed region.
Fixture& Data() {
    static Fixture fixture;
    return fixture;
}

void BM_GetJson(benchmark::State& state) {
    Fixture& f = Data();
    // One buffer, sized to the text plus slack, is reused by clearing it in each iteration.
    jsStringBuffer buffer(static_cast<unsigned>(f.text.size() + 1024));
    for (auto _ : state) {
        buffer.Clear();
        f.root->GetJson(buffer, 0, false, false, kMaskAll, -1);
        benchmark::DoNotOptimize(buffer.GetText());
    }
    // The last output must match the reference text byte for byte, or the run is reported as an
    // error.
    if (buffer.ToString() != f.text) state.SkipWithError("text differs");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.text.size()));
}

void BM_RapidJsonWriter(benchmark::State& state) {
    Fixture& f = Data();
    rapidjson::StringBuffer buffer;
    for (auto _ : state) {
        buffer.Clear();
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        f.document.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    // Only lengths are compared here, because the two writers produce separate strings.
    if (buffer.GetSize() != f.text.size()) state.SkipWithError("the documents differ");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.text.size()));
}

void BM_ParseAndUpdate(benchmark::State& state) {
    Fixture& f = Data();
    jsonHandler json;
    for (auto _ : state) {
        // A failed parse stops the loop and reports an error rather than updating from a bad
        // document.
        if (json.Parse(f.text.c_str()) != 0) {
            state.SkipWithError("parse failed");
            break;
        }
        // The text came from this same tree, so each update carries the values it already holds.
        f.root->UpdateFromJson(json);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.text.size()));
}

void BM_UpdateOnly(benchmark::State& state) {
    Fixture& f = Data();
    for (auto _ : state) f.root->UpdateFromJson(f.parsed);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.text.size()));
}

void BM_RapidJsonParse(benchmark::State& state) {
    Fixture& f = Data();
    for (auto _ : state) {
        // The document is declared inside the loop, so its allocation and destruction are timed
        // with the parse.
        rapidjson::Document document;
        document.Parse(f.text.c_str());
        benchmark::DoNotOptimize(document.MemberCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.text.size()));
}

BENCHMARK(BM_GetJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonWriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMillisecond);

class JsonRatioReporter : public RatioReporter {
public:
    // A ratio is printed only when both times are positive.
    void PrintRatio(const char* what, const std::string& a, const std::string& b) const {
        const double x = Time(a), y = Time(b);
        if (x > 0 && y > 0) std::printf("%-34s %.2f\n", what, x / y);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Calling Data() here builds the fixture and reports the size of its text before the
    // benchmarks start.
    std::printf("tree: %d objects, %d values, %zu bytes of compact JSON\n", kObjects, kValues, Data().text.size());
    JsonRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio("GetJson / RapidJsonWriter", "BM_GetJson", "BM_RapidJsonWriter");
    reporter.PrintRatio("ParseAndUpdate / RapidJsonParse", "BM_ParseAndUpdate", "BM_RapidJsonParse");
    reporter.PrintRatio("UpdateOnly / RapidJsonParse", "BM_UpdateOnly", "BM_RapidJsonParse");
    benchmark::Shutdown();
    return 0;
}
