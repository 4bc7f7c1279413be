// broker-host's files, command line and Ctrl-C on POSIX systems.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "broker_host/host_files.h"

namespace broker_host {

// stat() follows links, so a symbolic link yields the device and inode of its target, and a
// dangling one counts as not existing. Any failure of stat() returns the defaults, with `exists`
// false.
PathInfo InfoOf(const std::string& path) {
    PathInfo result;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return result;
    result.exists = true;
    result.directory = S_ISDIR(info.st_mode);
    result.regular = S_ISREG(info.st_mode);
    result.device = static_cast<uint64_t>(info.st_dev);
    result.file = static_cast<uint64_t>(info.st_ino);
    return result;
}

bool IsAbsolutePath(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

size_t LastSeparator(const std::string& path) {
    return path.rfind('/');
}

std::string FolderOf(const std::string& path) {
    const size_t slash = LastSeparator(path);
    // "r.json" gives ".", "/r.json" gives "/" and "out/r.json" gives "out". The root has its own
    // case because substr(0, 0) would be empty.
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : "";
}

std::string ProgramFolder() {
    char self[4096];
    // readlink() adds no terminating zero, so the string is built from the returned count.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return "";
    const std::string exe(self, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

int WritableError(const std::string& path, bool folder) {
    // Adding an entry to a folder takes search permission as well as write permission, hence X_OK.
    return access(path.c_str(), folder ? W_OK | X_OK : W_OK) == 0 ? 0 : errno;
}

bool ReadWholeFile(const std::string& path, std::string* text, int* error, bool* directory) {
    *directory = false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    struct stat info;
    // open() for reading succeeds on a folder, so fstat() has to tell it apart before the first
    // read.
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        close(fd);
        *directory = true;
        *error = EISDIR;
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        // A signal handler may interrupt a read before any byte arrives; that is no failure, so
        // the read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = errno;
            close(fd);
            return false;
        }
        if (n == 0) break;
        // The bytes are added to what `text` already holds, and stay there if a later read fails.
        text->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

FILE* OpenFile(const std::string& path, const char* mode) {
    return fopen(path.c_str(), mode);
}

int CreateTemporaryBeside(const std::string& path, std::string* temp) {
    // Without a slash, `slash + 1` wraps from npos to 0, so the whole path is the name.
    // "out/r.json" gives "out/.r.json.XXXXXX", in the same folder and so normally on the file
    // system that rename() needs.
    const size_t slash = LastSeparator(path);
    *temp = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + "." +
            path.substr(slash + 1) + ".XXXXXX";
    return mkostemp(&(*temp)[0], O_CLOEXEC);
}

bool GiveModeOf(int fd, const std::string& path) {
    mode_t mode = 0;
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        mode = info.st_mode & 07777;
    } else {
        // The umask can only be read by setting it, so it is put back at once. A mask of 022 gives
        // a new file 0644.
        mode = umask(0);
        umask(mode);
        mode = 0666 & ~mode;
    }
    return fchmod(fd, mode) == 0;
}

bool SyncFile(int fd) {
    return fsync(fd) == 0;
}

bool ReplaceFile(const std::string& temp, const std::string& path) {
    return rename(temp.c_str(), path.c_str()) == 0;
}

void RemoveFile(const std::string& path) {
    unlink(path.c_str());
}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void UseBinaryStandardStreams() {}

void OnFirstInterrupt(void (*handler)(int)) {
    struct sigaction interrupt = {};
    interrupt.sa_handler = handler;
    // SA_RESETHAND restores the default action as the handler is entered. Without SA_RESTART, a
    // blocking call may return EINTR.
    interrupt.sa_flags = SA_RESETHAND;
    sigemptyset(&interrupt.sa_mask);
    sigaction(SIGINT, &interrupt, nullptr);
}

}  // namespace broker_host
