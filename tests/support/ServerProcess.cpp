/*
 * Starts a program as a forked child with its standard input, output and error on pipes, inside a
 * network namespace that is either new (with loopback brought up) or joined, and optionally with a
 * private tmpfs mount. JoinNetworkNamespace, SetArgumentZero and MountTmpfs take effect only when
 * called before Start. Output is gathered only while a waiting method runs: Pump reads whatever is
 * ready into m_Output and m_Error, and WaitForOutput, WaitForError, WaitForExit and Ended call it
 * in 20 ms steps. m_ExitStatus holds -2 until the child is reaped, and only then does the
 * destructor stop killing it.
 */
#include "ServerProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Brings the loopback interface of the current namespace up.
bool LoopbackUp() {
    // Reads the flags first and adds only IFF_UP, so the interface's other flags stay as they
    // were; the value-initialised request keeps the name terminated.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return ok;
}

// Reads the non-blocking descriptor until it has nothing more for now. At end of file (the child
// closed its end or exited) it closes the descriptor and sets it to -1, which Pump and WaitForExit
// take to mean that stream is finished.
void AppendAvailable(int& fd, std::string& sink) {
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got > 0) {
            sink.append(chunk, static_cast<size_t>(got));
            continue;
        }
        if (got == 0) {
            close(fd);
            fd = -1;
        }
        return;
    }
}

}  // namespace

// Tries the namespace setup in a forked child, so the test process itself never leaves its
// namespace. It returns false without root, when fork fails, or when the child cannot unshare or
// bring loopback up.
bool CanUseNetworkNamespaces() {
    if (geteuid() != 0) return false;
    const pid_t child = fork();
    if (child == 0) _exit(unshare(CLONE_NEWNET) == 0 && LoopbackUp() ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Kills and reaps the child only while it has not been reaped yet, so a process whose exit
// WaitForExit already collected is left alone.
ServerProcess::~ServerProcess() {
    if (m_Pid > 0 && m_ExitStatus == -2) {
        kill(m_Pid, SIGKILL);
        waitpid(m_Pid, nullptr, 0);
    }
    for (int fd : {m_In, m_Out, m_Err}) {
        if (fd >= 0) close(fd);
    }
}

bool ServerProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& workingDirectory) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
    m_Pid = fork();
    if (m_Pid < 0) return false;
    if (m_Pid == 0) {
        // All pipe ends carry O_CLOEXEC, but the dup2 copies on 0, 1 and 2 do not, so after execv
        // the program keeps only its three standard streams.
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (m_JoinNamespace.empty()) {
            // Any failure to prepare the child ends it with 126 before the program runs; a failed
            // execv ends it with 127.
            if (unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) _exit(126);
        } else {
            const int ns = open(m_JoinNamespace.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
            close(ns);
        }
        if (!m_TmpfsDirectory.empty()) {
            // Private below the root, so that the mount stays the child's.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", m_TmpfsDirectory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, m_TmpfsOptions.c_str()) != 0)
                _exit(126);
        }
        if (chdir(workingDirectory.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        // execv does not search PATH, so `program` must be a path; argv[0] is that path unless
        // SetArgumentZero gave another name.
        argv.push_back(const_cast<char*>(m_ArgumentZero.empty() ? program.c_str() : m_ArgumentZero.c_str()));
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent closes the child's ends, so closing m_In gives the child end of file, and the
    // read ends see end of file once the child exits.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    m_In = in[1];
    m_Out = out[0];
    m_Err = err[0];
    // Only the read ends are non-blocking, so AppendAvailable can drain them without hanging; a
    // write to m_In still blocks while the pipe is full.
    fcntl(m_Out, F_SETFL, O_NONBLOCK);
    fcntl(m_Err, F_SETFL, O_NONBLOCK);
    return true;
}

void ServerProcess::MountTmpfs(const std::string& directory, size_t bytes) {
    m_TmpfsDirectory = directory;
    m_TmpfsOptions = "size=" + std::to_string(bytes);
}

// Goes through the child's /proc root, so the path resolves in the child's mount namespace, where
// its tmpfs is visible.
std::string ServerProcess::PathInside(const std::string& path) const {
    return "/proc/" + std::to_string(m_Pid) + "/root" + path;
}

void ServerProcess::Write(const std::string& text) {
    if (m_In < 0) return;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(m_In, text.data() + done, text.size() - done);
        // On a failed write it stops quietly, and the rest of the text stays unsent.
        if (wrote <= 0) return;
        done += static_cast<size_t>(wrote);
    }
}

void ServerProcess::CloseInput() {
    if (m_In >= 0) close(m_In);
    m_In = -1;
}

void ServerProcess::Signal(int sig) {
    if (m_Pid > 0) kill(m_Pid, sig);
}

void ServerProcess::Pump(int timeoutMs) {
    pollfd fds[2] = {{m_Out, POLLIN, 0}, {m_Err, POLLIN, 0}};
    // poll ignores the -1 descriptors of closed streams; with both closed it only sleeps, so the
    // callers' loops keep their pace.
    if (m_Out < 0 && m_Err < 0) {
        poll(nullptr, 0, timeoutMs);
        return;
    }
    if (poll(fds, 2, timeoutMs) <= 0) return;
    if (m_Out >= 0 && fds[0].revents != 0) AppendAvailable(m_Out, m_Output);
    if (m_Err >= 0 && fds[1].revents != 0) AppendAvailable(m_Err, m_Error);
}

bool ServerProcess::WaitFor(const std::string& received, const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The text is searched before the deadline is checked, so text already received is found even
    // with a zero timeout.
    while (received.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Pump(20);
    }
    return true;
}

bool ServerProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    return WaitFor(m_Output, text, timeout);
}

bool ServerProcess::WaitForError(const std::string& text, std::chrono::milliseconds timeout) {
    return WaitFor(m_Error, text, timeout);
}

int ServerProcess::WaitForExit(std::chrono::milliseconds timeout) {
    if (m_ExitStatus != -2) return m_ExitStatus;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG keeps the loop polling, and the pipes are pumped between checks, so a child
        // blocked on a full pipe can go on.
        const pid_t done = waitpid(m_Pid, &status, WNOHANG);
        if (done == m_Pid) {
            // Drain what the process wrote before it ended.
            const auto drainDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while ((m_Out >= 0 || m_Err >= 0) && std::chrono::steady_clock::now() < drainDeadline) Pump(20);
            // Death by a signal gives -1, the same as a time-out; the status is kept, so later
            // calls return it at once.
            m_ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return m_ExitStatus;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        Pump(20);
    }
}

bool ServerProcess::Ended() {
    if (m_Pid <= 0) return false;
    // A zero timeout makes one waitpid check and returns before any pumping unless the child has
    // ended.
    WaitForExit(std::chrono::milliseconds(0));
    return m_ExitStatus != -2;
}

std::string ServerProcess::NetworkNamespacePath() const { return "/proc/" + std::to_string(m_Pid) + "/ns/net"; }
