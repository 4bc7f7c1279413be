// Running a program of the build from a test through the system's shell,
// and a scratch folder for its files: the same test code on POSIX systems
// (sh) and on Windows (cmd, under Wine in the win32 build). Commands are
// written as for sh, with arguments in single quotes; on Windows they become
// double quotes (no path of ours holds a quote), ">/dev/null" becomes
// ">NUL", and the whole line gets the outer quotes that cmd strips.
//
// Plain functions; any thread, though a test calls them from its own.
#ifndef TESTS_SUPPORT_SHELL_RUN_H_
#define TESTS_SUPPORT_SHELL_RUN_H_

#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif

#include <filesystem>
#include <string>

namespace broker_testing {

// A new empty folder in the system's temporary folder, named after `stem`.
inline std::string MakeScratchFolder(const std::string& stem) {
#ifdef _WIN32
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (unsigned attempt = 0;; ++attempt) {
        const std::filesystem::path dir =
            base /
            (stem + "." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(attempt));
        std::error_code error;
        if (std::filesystem::create_directory(dir, error)) return dir.generic_string();
        if (attempt > 1000) return "";
    }
#else
    std::string pattern = "/tmp/" + stem + ".XXXXXX";
    return mkdtemp(&pattern[0]) != nullptr ? pattern : "";
#endif
}

// Removes the folder and everything in it; true when it is gone.
inline bool RemoveScratchFolder(const std::string& dir) {
    std::error_code error;
    std::filesystem::remove_all(dir, error);
    return !error;
}

inline bool PathExists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// Runs the command line; its exit status, or -1 when it did not exit.
inline int RunShellCommand(std::string command) {
#ifdef _WIN32
    for (char& c : command) {
        if (c == '\'') c = '"';
    }
    for (size_t at = command.find("/dev/null"); at != std::string::npos;
         at = command.find("/dev/null", at)) {
        command.replace(at, 9, "NUL");
    }
    return system(("\"" + command + "\"").c_str());
#else
    const int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

}  // namespace broker_testing

#endif  // TESTS_SUPPORT_SHELL_RUN_H_
