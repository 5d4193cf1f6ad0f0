#pragma once
// The console of ov5server: single-word commands on standard input, and the
// termination signal, both handled on the main thread.
#include <string>

// Installs the termination-signal handler. The handler itself only writes the
// signal number into a pipe (async-signal-safe); the console loop reads it and
// runs the stop sequence on a normal thread.
bool InstallTerminationSignal();
int TerminationSignalFd();
void signal_handler(int sig);

// Whitespace-separated words from a file descriptor, interrupted by a wake
// descriptor becoming readable. At end of input it keeps waiting for the wake
// descriptor only, so the server runs on without spinning.
class ConsoleInput {
public:
    ConsoleInput(int inputFd, int wakeFd) : m_InputFd(inputFd), m_WakeFd(wakeFd) {}

    enum class Result { Word, Wake };
    Result NextWord(std::string& word);
    // The byte that woke the reader (the signal number), -1 when none.
    int ReadWakeByte();

private:
    bool TakeBufferedWord(std::string& word);

    int m_InputFd;
    int m_WakeFd;
    bool m_InputEnded = false;
    std::string m_Pending;
};

class ConfigurationServer;
// Runs the console until "q" or the termination signal; returns the exit status.
int RunConsole(ConfigurationServer& server, ConsoleInput& input);
