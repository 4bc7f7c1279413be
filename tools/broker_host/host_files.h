// The few things broker-host asks of the system about files, its command
// line and Ctrl-C, the same on every platform: paths are UTF-8 strings
// everywhere in broker-host; on Windows they go to the wide-character
// functions (so that a path with non-ASCII characters works) and the command
// line is read in UTF-16 and handed on in UTF-8. host_files_posix.cpp and
// host_files_win32.cpp are the two sides.
//
// Plain functions without state of their own; any thread. An error comes back
// as an errno value, which strerror() words.
#ifndef BROKER_HOST_HOST_FILES_H_
#define BROKER_HOST_HOST_FILES_H_

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace broker_host {

// What a path names now.
struct PathInfo {
    bool exists = false;
    bool directory = false;
    bool regular = false;
    // Which file it is, whichever way it is spelt (device and inode; on
    // Windows the volume serial and the file index).
    uint64_t device = 0;
    uint64_t file = 0;
};
PathInfo InfoOf(const std::string& path);

// Whether the path starts at a root ("/"; on Windows also "C:\", "\\server").
bool IsAbsolutePath(const std::string& path);
// The place of the last folder separator ('/'; on Windows '\\' too), or npos.
size_t LastSeparator(const std::string& path);
// The folder part of a path: "." without one, "/" for a file in the root.
std::string FolderOf(const std::string& path);
// The absolute path with every link resolved (on Windows: made absolute),
// or empty when it cannot be found.
std::string RealPath(const std::string& path);
// The folder of this program, or empty.
std::string ProgramFolder();

// 0 when an existing file may be written, or the folder may take new files;
// else the errno value that says why not.
int WritableError(const std::string& path, bool folder);

// The whole file into `text`. false with `error` set when it cannot be read;
// `directory` tells that the path is a folder.
bool ReadWholeFile(const std::string& path, std::string* text, int* error, bool* directory);

// fopen() of the path.
FILE* OpenFile(const std::string& path, const char* mode);

// The pieces of writing a file whole: a new temporary file beside `path`
// (named in `temp`, opened for writing, not inherited by child processes),
// given the permissions of the file it replaces or those of a new file;
// made durable; renamed over `path` (which may exist); removed. Each
// returns -1 or false with errno set.
int CreateTemporaryBeside(const std::string& path, std::string* temp);
bool GiveModeOf(int fd, const std::string& path);
bool SyncFile(int fd);
bool ReplaceFile(const std::string& temp, const std::string& path);
void RemoveFile(const std::string& path);

// The program's arguments in UTF-8 (on Windows read from the wide command
// line; elsewhere argv as it is).
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Standard output and standard error without a translation of line ends
// (Windows would write "\r\n" for "\n" in its text mode).
void UseBinaryStandardStreams();

// Calls `handler` once on the first Ctrl-C (SIGINT); a second one ends the
// program as usual.
void OnFirstInterrupt(void (*handler)(int));

}  // namespace broker_host

#endif  // BROKER_HOST_HOST_FILES_H_
