// Test counterparts run as processes of their own: a certificate made by the
// openssl tool at test time, and a peer process whose first output line
// tells where it listens. Every peer is ended by its destructor and stops by
// itself in any case.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace uahttps {

inline std::string SourceDir()
{
    return HTTPS_TEST_DIR;
}

// A temporary folder removed with its files at the end.
class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/kv_https_XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { (void)std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// A self-signed 2048-bit RSA certificate with SHA-256 (the library's
// default security level refuses less), PEM files and the DER bytes.
struct Certificate
{
    std::string certPem;
    std::string keyPem;
    std::vector<unsigned char> der;
};

inline Certificate MakeCertificate(const std::string& dir, const std::string& name, const std::string& cn,
                                   const std::string& san)
{
    Certificate c;
    c.certPem = dir + "/" + name + ".pem";
    c.keyPem = dir + "/" + name + ".key";
    std::string command = "openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 -subj /CN=" + cn +
                          " -keyout " + c.keyPem + " -out " + c.certPem;
    if (!san.empty())
    {
        command += " -addext subjectAltName=" + san;
    }
    command += " >/dev/null 2>&1 && openssl x509 -in " + c.certPem + " -outform DER -out " + dir + "/" + name +
               ".der";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(dir + "/" + name + ".der", std::ios::binary);
    c.der.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return c;
}

// A trust folder holding `certPem` under its hash name.
inline std::string TrustDir(const std::string& dir, const std::string& certPem)
{
    const std::string trust = dir + "/trust";
    std::string command = "mkdir -p " + trust + " && cp " + certPem + " " + trust + "/ && openssl rehash " + trust +
                          " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return trust;
}

class PeerProcess
{
public:
    // Starts argv and reads its output until `marker` is seen on a line;
    // the text after the marker is kept as Line().
    PeerProcess(const std::vector<std::string>& argv, const std::string& marker = "")
    {
        int pipes[2];
        if (pipe2(pipes, O_CLOEXEC) != 0)
        {
            ADD_FAILURE() << "pipe";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipes[1], 1);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (const std::string& a : argv)
        {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
        {
            pid_ = -1;
            ADD_FAILURE() << "cannot start " << argv[0];
        }
        posix_spawn_file_actions_destroy(&actions);
        close(pipes[1]);
        out_ = pipes[0];
        line_ = ReadLineWith(marker);
    }
    ~PeerProcess()
    {
        if (pid_ > 0)
        {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
        {
            close(out_);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    const std::string& Line() const { return line_; }
    int Port() const { return std::atoi(line_.substr(line_.rfind(':') + 1).c_str()); }

    // The next output line containing `marker` (empty: any line), the text
    // after it; empty after 60 s or at the end of the output.
    std::string ReadLineWith(const std::string& marker)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;)
        {
            size_t nl = buffer_.find('\n');
            while (nl != std::string::npos)
            {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                size_t at = line.find(marker);
                if (at != std::string::npos)
                {
                    return line.substr(at + marker.size());
                }
                nl = buffer_.find('\n');
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd p{out_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
            {
                return {};
            }
            char chunk[512];
            ssize_t n = read(out_, chunk, sizeof(chunk));
            if (n <= 0)
            {
                return {};
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::string line_;
};

} // namespace uahttps
