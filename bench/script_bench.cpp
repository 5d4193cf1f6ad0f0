// Compile time of generated scripts of 1,000, 10,000 and 50,000 lines. Each
// 40-line block uses every construct of the language with names of its own,
// so the identifier table grows with the script. Scripts beyond the 8192-byte
// image still go through the whole front end and code generation: the size
// check fails them only after the last line was compiled.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "VMscript.h"

namespace {

constexpr int kBlockLines = 40;

std::string Block(int n) {
    std::string text = R"(define k# 7
function f#(a#, b#)
if a# > b#
return a# - b#
else
return b# - a# * 2
end
end
v# = f#(k#, 3)
var arr#[4] = 0
arr#[1] = v# + 300
s# = "text #"
r# = 1.5
w# = v# ? arr#[1] : -5
while w# < 10
w# = w# + 1
end
for i# = 1 to 3
channel.talk[i#] = channel.talk[i#] ^ 1
end
event channel.talk[2]
settings.user.id = random()
ui.draw.text(ui.bpz.1, s#)
cancel settings.user.id
end
// comment line #
/* block
comment */
x# = (v# - 1) * (w# + ui.fontmode.right) >> 2
if x# == 0
cancel
end
y# = x# & 0xFF | 0b101
timer = timer.1s
z# = device.type() != 0
local q# = z# - y# - x#
q# = q# <= 4 - 1 - 2
var t#[2]
t#[0] = q# / 2 + r#
ui.clear()
)";
    std::string number = std::to_string(n);
    for (std::size_t at = text.find('#'); at != std::string::npos; at = text.find('#', at + number.size())) {
        text.replace(at, 1, number);
    }
    return text;
}

std::string Script(int lines) {
    std::string text;
    for (int n = 0; n < lines / kBlockLines; ++n) {
        text += Block(n);
    }
    return text;
}

// The compiler reports failures on stdout; keep them out of the report.
class QuietStdout {
public:
    QuietStdout() : m_Saved(dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(m_Saved, STDOUT_FILENO);
        close(m_Saved);
    }

private:
    int m_Saved;
};

void BM_CompileScript(benchmark::State& state) {
    const int lines = static_cast<int>(state.range(0));
    const std::string text = Script(lines);
    unsigned errorLine = 0;
    std::string messages;
    {
        QuietStdout quiet;
        for (auto _ : state) {
            VMscript_flush();
            VMscript_add_preset_list(PresetList);
            errorLine = VMscript_compile_string(text.data(), static_cast<unsigned>(text.size()));
            benchmark::DoNotOptimize(VMscript_output());
        }
        messages = VMscript_messages();
    }
    // Only the image limit may fail a generated script, and only at its end.
    if (errorLine != 0 && messages.find("script image too large") == std::string::npos) {
        state.SkipWithError(messages.c_str());
        return;
    }
    state.counters["lines"] = lines;
    state.counters["codeBytes"] = VMscript_output_size();
    state.counters["imageTooLarge"] = errorLine != 0;
    state.counters["linesPerSecond"] =
        benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_CompileScript)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
