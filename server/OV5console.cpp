/*
 * Reads whitespace-separated words through ConsoleInput and runs each as a command on the
 * ConfigurationServer, prompting for a second word (a path, a count or a file name) where a
 * command needs one. A termination signal reaches the loop through a non-blocking pipe: the
 * handler writes the signal number, ConsoleInput polls the pipe's read end as its wake descriptor,
 * and the loop then stops the server and returns 0. TerminationSignalFd returns -1 until
 * InstallTerminationSignal has made the pipe, so it has to be called after installation.
 */
#include "OV5console.h"

#include <cctype>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <unistd.h>

#include "ConfigurationServer.h"

namespace {

// Process-wide because a signal handler can reach nothing else: it writes the
// signal into this pipe, which the console thread reads.
int g_SignalPipe[2] = {-1, -1};

// Appends ".json" unless the name already ends with it: "a" becomes "a.json", "a.json" stays as it
// is, and an empty name becomes ".json".
std::string WithJsonExtension(std::string name) {
    static const std::string extension = ".json";
    if (name.size() < extension.size() ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
        name += extension;
    }
    return name;
}

}  // namespace

// Only write and the errno save and restore happen here, both usable inside a signal handler. The
// number is cut to one byte, and a write that fails because the non-blocking pipe is full is
// ignored, so that signal is lost.
void signal_handler(int sig) {
    const unsigned char number = static_cast<unsigned char>(sig);
    const int saved = errno;
    [[maybe_unused]] ssize_t written = write(g_SignalPipe[1], &number, 1);
    errno = saved;
}

bool InstallTerminationSignal() {
    // The pipe is made only on the first call; a later call installs the handler again on the same
    // pipe.
    if (g_SignalPipe[0] < 0) {
        // Non-blocking, so the handler can never block on a full pipe; close-on-exec keeps the
        // descriptors out of executed programs.
        if (pipe2(g_SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    }
    struct sigaction action {};
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, system calls interrupted by the signal resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &action, nullptr) == 0;
}

int TerminationSignalFd() { return g_SignalPipe[0]; }

// Skips leading whitespace, then takes the run up to the next whitespace. Pending "  ab c" yields
// "ab" and leaves " c"; pending "  ab" yields nothing while input continues, because more letters
// of the word may still arrive.
bool ConsoleInput::TakeBufferedWord(std::string& word) {
    size_t start = 0;
    while (start < m_Pending.size() && std::isspace(static_cast<unsigned char>(m_Pending[start]))) ++start;
    size_t end = start;
    while (end < m_Pending.size() && !std::isspace(static_cast<unsigned char>(m_Pending[end]))) ++end;
    // A word is complete once whitespace follows it, or the input has ended.
    if (end == start || (end == m_Pending.size() && !m_InputEnded)) {
        // Only the leading whitespace is dropped, so a partial word stays in the buffer for the
        // next read to extend.
        m_Pending.erase(0, start);
        return false;
    }
    word.assign(m_Pending, start, end - start);
    m_Pending.erase(0, end);
    return true;
}

// Complete words already buffered are returned before the wake descriptor is polled, so buffered
// commands run ahead of a pending signal.
ConsoleInput::Result ConsoleInput::NextWord(std::string& word) {
    for (;;) {
        if (TakeBufferedWord(word)) return Result::Word;
        pollfd fds[2] = {{m_WakeFd, POLLIN, 0}, {m_InputFd, POLLIN, 0}};
        // After end of input only the wake descriptor is polled, so poll blocks until a signal
        // arrives instead of reporting the closed input again and again.
        const nfds_t count = m_InputEnded ? 1 : 2;
        // A poll failure other than EINTR is reported as Wake, which ends the console.
        if (poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return Result::Wake;
        }
        if (fds[0].revents != 0) return Result::Wake;
        if (count == 2 && fds[1].revents != 0) {
            char chunk[4096];
            const ssize_t got = read(m_InputFd, chunk, sizeof(chunk));
            if (got > 0) {
                m_Pending.append(chunk, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                m_InputEnded = true;
            }
        }
    }
}

int ConsoleInput::ReadWakeByte() {
    unsigned char number = 0;
    // Returns -1 when no byte can be read, for example when the non-blocking pipe is empty.
    return read(m_WakeFd, &number, 1) == 1 ? number : -1;
}

int RunConsole(ConfigurationServer& server, ConsoleInput& input) {
    // What the console's commands change is the console's in the journal.
    OV5history::ActorScope actor(server.History(), OV5actor::Kind::kConsole);
    std::string word;
    // A signal ends the console with exit status 0, the same as "q", after printing the signal
    // number.
    auto onSignal = [&]() {
        const int sig = input.ReadWakeByte();
        std::cout << "signal: " << sig << std::endl;
        server.Stop();
        return 0;
    };
    for (;;) {
        if (input.NextWord(word) == ConsoleInput::Result::Wake) return onSignal();
        if (word == "q") {
            server.Stop();
            return 0;
        }
        if (word == "scan") {
            server.ScanNetwork();
            continue;
        }
        if (word == "update") {
            std::cout << "Firmware file: " << std::flush;
            std::string path;
            if (input.NextWord(path) == ConsoleInput::Result::Wake) return onSignal();
            std::string failure;
            if (server.UpdateFirmware(path, failure)) {
                std::cout << "Updating firmware from: " << path << std::endl;
            } else {
                std::cerr << "No firmware update: " << failure << std::endl;
            }
            continue;
        }
        // Words of the developer's console: on/off switches and counts.
        if (word == "admin+" || word == "admin-") {
            // The last character picks the setting: '+' turns access on, '-' turns it off.
            server.SetAllAdminAccess(word.back() == '+');
            continue;
        }
        if (word == "config+" || word == "config-") {
            server.SetAllConfigAccess(word.back() == '+');
            continue;
        }
        if (word == "dummytemplates") {
            server.CreateDummyTemplates();
            continue;
        }
        if (word == "dummydevices") {
            server.CreateDummyDevices();
            continue;
        }
        if (word == "scriptids") {
            server.PrintScriptIdentifierList();
            continue;
        }
        if (word == "dummyusers" || word == "dummygroups") {
            std::cout << "Count: " << std::flush;
            std::string count;
            if (input.NextWord(count) == ConsoleInput::Result::Wake) return onSignal();
            // atoi returns 0 for text that is not a number, so such a count, like zero or a
            // negative count, is skipped without any message.
            const int n = std::atoi(count.c_str());
            if (n <= 0) continue;
            if (word == "dummyusers") {
                server.CreateDummyUsers(n);
            } else {
                server.CreateDummyGroups(n);
            }
            // substr(5) drops the "dummy" prefix, so the message reads "users" or "groups".
            std::cout << "Created: " << n << " " << word.substr(5) << std::endl;
            continue;
        }
        if (word == "binary" || word == "loadbinary" || word == "loadscript") {
            std::cout << "Image file: " << std::flush;
            std::string path;
            if (input.NextWord(path) == ConsoleInput::Result::Wake) return onSignal();
            if (word == "binary") {
                // A size of 0 is taken to mean that nothing was written.
                const unsigned size = server.CreateBinary(path);
                if (size != 0) {
                    std::cout << "Image written: " << path << ", " << size << " bytes" << std::endl;
                } else {
                    std::cerr << "No image written: " << path << std::endl;
                }
            } else {
                const unsigned size = word == "loadbinary" ? server.LoadBinary(path) : server.LoadBinaryScript(path);
                if (size != 0) {
                    std::cout << "Image loaded: " << path << ", " << size << " bytes" << std::endl;
                } else {
                    std::cerr << "No image loaded, file cannot be opened: " << path << std::endl;
                }
            }
            continue;
        }
        // Any word that is not a command is ignored without a message.
        if (word != "s" && word != "l") continue;

        std::cout << "Filename: " << std::flush;
        std::string name;
        if (input.NextWord(name) == ConsoleInput::Result::Wake) return onSignal();
        name = WithJsonExtension(name);
        if (word == "s") {
            if (server.SaveToFile(name)) {
                std::cout << "Saved to: " << name << std::endl;
            } else {
                std::cerr << "Not saved, file cannot be created" << std::flush;
            }
        } else {
            if (server.LoadFromFile(name)) {
                std::cout << "Loaded from: " << name << std::endl;
            } else {
                std::cerr << "Not loaded, file does not exist" << std::endl;
            }
        }
    }
}
