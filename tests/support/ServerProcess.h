#pragma once
// Runs ov5server as a child process inside a network namespace of its own
// (only a loopback interface), with pipes on its standard streams, so tests
// can drive the console and never reach the machine's real network.
#include <chrono>
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Makes the next Start join the network namespace at `path` (for example
    // another server's NetworkNamespacePath()) instead of creating its own.
    void JoinNetworkNamespace(const std::string& path) { m_JoinNamespace = path; }
    // Makes the next Start pass `name` as the program's argument 0 instead of
    // its path, as a shell does for a program it found on PATH.
    void SetArgumentZero(const std::string& name) { m_ArgumentZero = name; }
    // Makes the next Start give the process a mount namespace of its own with
    // a tmpfs of `bytes` at `directory` (a disk that fills up, seen by that
    // process alone and gone with it). Its files are reached through PathInside.
    void MountTmpfs(const std::string& directory, size_t bytes);
    // Where this test reaches `path` (absolute) as the running process sees it.
    std::string PathInside(const std::string& path) const;
    // Starts `program` with `arguments` (argv[0] excluded) in `workingDirectory`.
    bool Start(const std::string& program, const std::vector<std::string>& arguments,
               const std::string& workingDirectory);

    void Write(const std::string& text);
    void CloseInput();
    void Signal(int sig);

    // Waits until standard output holds `text`; false on time-out.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool WaitForError(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the process to end; its exit status, or -1 on time-out or a signal.
    int WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True once the started process has ended (it then reads no input: a
    // write to it would end the test program with SIGPIPE).
    bool Ended();

    const std::string& Output() const { return m_Output; }
    const std::string& Error() const { return m_Error; }
    pid_t Pid() const { return m_Pid; }
    // Path of the child's network namespace, for clients that must join it.
    std::string NetworkNamespacePath() const;

private:
    void Pump(int timeoutMs);
    // Pumps until `received` (what one of the streams brought) holds `text`.
    bool WaitFor(const std::string& received, const std::string& text, std::chrono::milliseconds timeout);

    std::string m_JoinNamespace;
    std::string m_ArgumentZero;
    std::string m_TmpfsDirectory;
    std::string m_TmpfsOptions;
    pid_t m_Pid = -1;
    int m_In = -1;
    int m_Out = -1;
    int m_Err = -1;
    std::string m_Output;
    std::string m_Error;
    int m_ExitStatus = -2;
};

// True when the process may create network namespaces (root on Linux).
bool CanUseNetworkNamespaces();
