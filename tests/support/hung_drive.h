// A drive that never answers, for tests: a FUSE file system (Debian's fuse and python3-fusepy) whose
// every call blocks for good, mounted at a folder of the test. Ending it kills the file system's
// process, which frees every caller it held (they get an error), then unmounts it lazily. The file
// system is tests/support/hung_fs.py of the source tree (TARNWICK_SOURCE_DIR), as for the e2e tests.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

class HungDrive {
public:
    // Mounts at `mount_point` (created); `available()` says whether that worked on this machine.
    explicit HungDrive(const std::filesystem::path& mount_point) : mount_point_(mount_point) {
        std::filesystem::create_directories(mount_point_);
        std::string python = "/usr/bin/python3";
        std::string script = TARNWICK_SOURCE_DIR "/tests/support/hung_fs.py";
        std::string at = mount_point_.string();
        char* argv[] = {python.data(), script.data(), at.data(), nullptr};
        if (::access("/dev/fuse", R_OK | W_OK) != 0 ||
            ::posix_spawn(&pid_, python.c_str(), nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
            return;
        }
        for (int tries = 0; tries < 200 && !mounted(); ++tries) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        available_ = mounted();
    }
    ~HungDrive() { end(); }
    HungDrive(const HungDrive&) = delete;
    HungDrive& operator=(const HungDrive&) = delete;

    bool available() const { return available_; }

    void end() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (available_) {
            std::string command = "fusermount -u -z '" + mount_point_.string() + "' 2>/dev/null";
            if (std::system(command.c_str()) != 0) std::system(("umount -l '" + mount_point_.string() + "' 2>/dev/null").c_str());
            available_ = false;
        }
    }

private:
    bool mounted() const {
        std::ifstream mounts("/proc/self/mounts");
        std::string device, at;
        std::string rest;
        while (mounts >> device >> at && std::getline(mounts, rest))
            if (at == mount_point_.string()) return true;
        return false;
    }


    std::filesystem::path mount_point_;
    pid_t pid_ = -1;
    bool available_ = false;
};
