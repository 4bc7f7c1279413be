/*
 * Gathers trace bytes in memory and moves them through a temporary file to their final place.
 * Probe comes first, since it stores the path that Create and Commit use; then come Create, the
 * Writes and one Commit. A failed write is kept as text, turns later Writes away and surfaces in
 * Commit, so a caller may report it only there.
 */
#include "framework/core/broker/trace/trace_file.h"

#include <errno.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "framework/core/broker/trace/test_hooks.h"

namespace broker {
namespace trace {

namespace {

constexpr size_t kFlushSize = 1 << 16;

size_t RealWrite(const void* data, size_t size, FILE* file) {
    return fwrite(data, 1, size, file);
}

// Set only while no trace is written (test_hooks.h): no lock.
testing::FileWrite g_write = RealWrite;

std::string Reason(int error) {
    return strerror(error);
}

int ProcessId() {
#ifdef _WIN32
    return static_cast<int>(GetCurrentProcessId());
#else
    return static_cast<int>(getpid());
#endif
}

// Renames over an existing file too (Windows' rename refuses to); the
// reason when it cannot.
bool Replace(const std::string& from, const std::string& to, std::string* reason) {
#ifdef _WIN32
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return true;
    *reason = "system error " + std::to_string(GetLastError());
    return false;
#else
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    *reason = strerror(errno);
    return false;
#endif
}

}  // namespace

namespace testing {
FileWrite SetFileWriteForTesting(FileWrite write) {
    FileWrite previous = g_write;
    g_write = write != nullptr ? write : RealWrite;
    return previous;
}
}  // namespace testing

TraceFile::~TraceFile() {
    Abandon();
}

bool TraceFile::Probe(const std::string& path, std::string* error) {
    path_ = path;
    // The process id keeps two processes that trace to the same path off each other's temporary
    // file.
    const std::string temporary = path + ".tmp-" + std::to_string(ProcessId());
    FILE* probe = fopen(temporary.c_str(), "wb");
    if (probe == nullptr) {
        *error = "cannot create " + temporary + ": " + Reason(errno);
        return false;
    }
    fclose(probe);
    remove(temporary.c_str());
    return true;
}

bool TraceFile::Create(std::string* error) {
    const std::string temporary = path_ + ".tmp-" + std::to_string(ProcessId());
    file_ = fopen(temporary.c_str(), "wb");
    if (file_ == nullptr) {
        *error = "cannot create " + temporary + ": " + Reason(errno);
        return false;
    }
    // Set only once the open succeeded, so that Abandon never removes a file this object did not
    // create.
    temporary_ = temporary;
    return true;
}

bool TraceFile::Write(const char* data, size_t size) {
    if (!failure_.empty() || file_ == nullptr) return false;
    pending_.append(data, size);
    // With 65,530 bytes pending, 10 more make 65,540, past the 65,536 limit, and all go out in one
    // write.
    return pending_.size() < kFlushSize || Flush();
}

bool TraceFile::Flush() {
    if (pending_.empty()) return true;
    // A short fwrite need not set errno; clearing it keeps a stale error out of the message, and
    // zero becomes EIO.
    errno = 0;
    if (g_write(pending_.data(), pending_.size(), file_) != pending_.size()) {
        failure_ = "cannot write " + temporary_ + ": " + Reason(errno != 0 ? errno : EIO);
        return false;
    }
    pending_.clear();
    return true;
}

bool TraceFile::Commit(std::string* error) {
    if (file_ == nullptr) {
        *error = "no file open for " + path_;
        return false;
    }
    bool ok = failure_.empty() && Flush();
    // Bytes may still sit in the stdio buffer, so a full disk may show only here or at fclose.
    if (ok && fflush(file_) != 0) {
        failure_ = "cannot write " + temporary_ + ": " + Reason(errno);
        ok = false;
    }
    const int closed = fclose(file_);
    // The stream is gone even when fclose fails; a kept pointer would be closed again by Abandon.
    file_ = nullptr;
    if (ok && closed != 0) {
        failure_ = "cannot write " + temporary_ + ": " + Reason(errno);
        ok = false;
    }
    std::string why;
    // Renamed only after the close, as Windows does not rename a file that fopen holds open.
    if (ok && !Replace(temporary_, path_, &why)) {
        failure_ = "cannot rename " + temporary_ + " to " + path_ + ": " + why;
        ok = false;
    }
    if (!ok) {
        *error = failure_;
        remove(temporary_.c_str());
        temporary_.clear();
        return false;
    }
    temporary_.clear();
    return true;
}

void TraceFile::Abandon() {
    if (file_ != nullptr) {
        fclose(file_);
        file_ = nullptr;
    }
    if (!temporary_.empty()) {
        remove(temporary_.c_str());
        temporary_.clear();
    }
}

}  // namespace trace
}  // namespace broker
