// broker-host's files, command line and Ctrl-C on Windows: every path goes
// to the wide-character functions, converted from UTF-8.
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <signal.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h: it declares what the shell header uses.
#include <shellapi.h>

#include "broker_host/host_files.h"

namespace broker_host {
namespace {

// The first call only measures and the second converts. The length is passed explicitly, so no
// terminator is counted in `n`. Empty text returns early because the conversion function treats a
// length of 0 as an error.
std::wstring Wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
    return wide;
}

// The reverse of Wide(), with the same measure-then-convert steps and the same early return for a
// length of 0.
std::string Utf8(const wchar_t* text, int length) {
    if (length == 0) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, &narrow[0], n, nullptr, nullptr);
    return narrow;
}

std::string Utf8(const std::wstring& text) {
    return Utf8(text.data(), static_cast<int>(text.size()));
}

// The errno value for the system's error of the last call.
int ErrnoOf(DWORD error) {
    // Functions that report through GetLastError() need this to keep the header's promise of an
    // errno value; ReplaceFile() uses it. Several system errors share one value: a file held open
    // by another program (a sharing violation) reads as EACCES, like a denied access. Codes not
    // listed become EIO.
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
            return ENOSPC;
        default:
            return EIO;
    }
}

}  // namespace

// The attributes settle existence and kind; a handle is needed only for the identity. It is opened
// with no access rights and full sharing, so it can be had while others use the file. If that open
// fails, `exists` stays true while `device` and `file` stay 0.
PathInfo InfoOf(const std::string& path) {
    PathInfo result;
    const std::wstring wide = Wide(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (path.empty() || attributes == INVALID_FILE_ATTRIBUTES) return result;
    result.exists = true;
    result.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    result.regular = !result.directory && (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
    // Folders are opened too (backup semantics), for their identity.
    HANDLE file =
        CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileInformationByHandle(file, &info)) {
            result.device = info.dwVolumeSerialNumber;
            // The index comes in two 32-bit halves: high 1 and low 2 give 0x100000002. The cast
            // comes before the shift because shifting a 32-bit value by 32 is undefined.
            result.file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        }
        CloseHandle(file);
    }
    return result;
}

bool IsAbsolutePath(const std::string& path) {
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
    // "C:\x" is absolute, but "C:x" is relative to the current folder of drive C, so the separator
    // after the colon is required.
    return path.size() >= 3 && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

size_t LastSeparator(const std::string& path) {
    return path.find_last_of("/\\");
}

std::string FolderOf(const std::string& path) {
    const size_t slash = LastSeparator(path);
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string RealPath(const std::string& path) {
    // GetFullPathNameW works on the text alone and would also answer for a path that names
    // nothing, so existence is checked first.
    if (!InfoOf(path).exists) return "";
    const std::wstring wide = Wide(path);
    const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) return "";
    std::wstring full(n, L'\0');
    // The first call returned the size with the terminator, this one returns the length without
    // it: for "C:\a" `n` is 5 and `written` is 4. A result of `n` or more means the buffer was too
    // small after all, and nothing usable was written.
    const DWORD written = GetFullPathNameW(wide.c_str(), n, &full[0], nullptr);
    if (written == 0 || written >= n) return "";
    full.resize(written);
    return Utf8(full);
}

std::string ProgramFolder() {
    std::wstring self(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, &self[0], static_cast<DWORD>(self.size()));
    // A path that does not fit is cut short and the buffer's size is returned, so a full buffer
    // counts as a failure.
    if (n == 0 || n >= self.size()) return "";
    self.resize(n);
    const std::string exe = Utf8(self);
    const size_t slash = LastSeparator(exe);
    return slash == std::string::npos ? "" : exe.substr(0, slash);
}

int WritableError(const std::string& path, bool folder) {
    const PathInfo info = InfoOf(path);
    if (!info.exists) return ENOENT;
    // A folder takes files unless its ACL says otherwise, which is only
    // found out by writing: the write at the end reports that.
    if (folder) return 0;
    return _waccess(Wide(path).c_str(), 2) == 0 ? 0 : errno;
}

bool ReadWholeFile(const std::string& path, std::string* text, int* error, bool* directory) {
    *directory = false;
    // Opening a folder with _wopen() fails with a plain EACCES, so folders are recognised before
    // the open to report EISDIR.
    const PathInfo info = InfoOf(path);
    if (info.directory) {
        *directory = true;
        *error = EISDIR;
        return false;
    }
    // Binary mode keeps "\r\n" as two bytes and does not take a Ctrl-Z byte for the end of the
    // file.
    const int fd = _wopen(Wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    char buffer[65536];
    for (;;) {
        const int n = _read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            *error = errno;
            // The errno value is stored before this call, which may change it.
            _close(fd);
            return false;
        }
        if (n == 0) break;
        text->append(buffer, static_cast<size_t>(n));
    }
    _close(fd);
    return true;
}

FILE* OpenFile(const std::string& path, const char* mode) {
    return _wfopen(Wide(path).c_str(), Wide(mode).c_str());
}

int CreateTemporaryBeside(const std::string& path, std::string* temp) {
    const size_t slash = LastSeparator(path);
    // "out\r.json" gives the stem "out\.r.json.", to which six letters or digits are added.
    // Staying in the same folder matters because ReplaceFile() does not allow a move to another
    // volume.
    const std::string stem = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + "." +
                             path.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // The process id in the upper half keeps two processes that start in the same tick from trying
    // the same names.
    uint64_t seed = (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^ GetTickCount64();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = stem;
        uint64_t x = seed + static_cast<uint64_t>(attempt) * 0x9E3779B97F4A7C15ull;
        for (int i = 0; i < 6; ++i) {
            // Each round takes the lowest base-36 digit of `x`: a remainder of 0 adds 'a', 26 adds
            // '0' and 35 adds '9'.
            name += kLetters[x % 36];
            x /= 36;
        }
        const int fd =
            _wopen(Wide(name).c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT,
                   _S_IREAD | _S_IWRITE);
        if (fd >= 0) {
            *temp = name;
            return fd;
        }
        // _O_EXCL makes the open fail on a name already in use, so an existing file is never
        // opened here. Only that failure is worth another name; any other returns at once with the
        // errno of _wopen().
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

bool GiveModeOf(int, const std::string&) {
    // The only permission bit of a Windows file is read-only, which a file
    // that is written over does not carry (its check refused that before).
    return true;
}

bool SyncFile(int fd) {
    return _commit(fd) == 0;
}

bool ReplaceFile(const std::string& temp, const std::string& path) {
    if (MoveFileExW(Wide(temp).c_str(), Wide(path).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    // MoveFileExW leaves its error in GetLastError(), not in errno, so it is translated here
    // before another system call can replace it.
    errno = ErrnoOf(GetLastError());
    return false;
}

void RemoveFile(const std::string& path) {
    _wunlink(Wide(path).c_str());
}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // If the wide command line cannot be split, or splits into a different number of arguments
    // than the runtime found, argv is used as it stands.
    if (wide == nullptr || count != argc) {
        if (wide != nullptr) LocalFree(wide);
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(Utf8(wide[i], lstrlenW(wide[i])));
    // The pointers and their strings are one block, freed by one call, so this must follow the
    // copying loop.
    LocalFree(wide);
    return arguments;
}

void UseBinaryStandardStreams() {
    // The mode belongs to the descriptor and affects later writes, so this has to run before any
    // output: "OK\n" then stays three bytes.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void OnFirstInterrupt(void (*handler)(int)) {
    // The C runtime puts SIGINT back to its default before it calls the
    // handler, as SA_RESETHAND does.
    signal(SIGINT, handler);
}

}  // namespace broker_host
