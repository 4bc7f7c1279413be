// The trace's file. When the recording starts, its temporary name beside its
// path is created and removed again, so that an unwritable place is known
// at once and nothing is left behind should the module be unloaded without
// writing; the file is created under that name only when the trace is
// written, and renamed into place once the whole trace is in it. A failed
// write removes it, so a reader finds the whole trace or none (an older one
// at the path stays as it was).
//
// One thread at a time (the lifecycle exports). The file's writes go through
// a replaceable function (test_hooks.h), so that tests can fill the disk.
#ifndef BROKER_TRACE_TRACE_FILE_H_
#define BROKER_TRACE_TRACE_FILE_H_

#include <stddef.h>
#include <stdio.h>

#include <string>

namespace broker {
namespace trace {

class TraceFile {
  public:
    TraceFile() = default;
    ~TraceFile();  // an uncommitted file is removed
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Whether the temporary file for `path` can be created (it is, and
    // removed again); false with the reason.
    bool Probe(const std::string& path, std::string* error);
    // Creates the temporary file; false with the reason.
    bool Create(std::string* error);
    // Buffered; false once a write failed (the reason is kept for Commit).
    bool Write(const char* data, size_t size);
    // Flushes, closes and renames into place; false with the reason, and the
    // temporary file removed.
    bool Commit(std::string* error);

  private:
    bool Flush();
    void Abandon();

    std::string path_;
    std::string temporary_;
    FILE* file_ = nullptr;
    std::string pending_;
    std::string failure_;  // the first write's failure
};

}  // namespace trace
}  // namespace broker

#endif  // BROKER_TRACE_TRACE_FILE_H_
