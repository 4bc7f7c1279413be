// Reads a trace file of the module (Trace Event JSON) for tests: checks it
// against the rules the viewers need, and answers what a scenario's test
// asks of it (its slices, arrows, counters and thread names).
//
// One object per file, used by one thread.
#ifndef TESTS_SUPPORT_TRACE_CHECK_H_
#define TESTS_SUPPORT_TRACE_CHECK_H_

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace broker {
namespace test_support {

class TraceCheck {
  public:
    struct Slice {
        std::string name;
        int64_t tid = 0;
        int64_t ts = 0;
        int64_t dur = 0;
        std::map<std::string, int64_t> numbers;  // the numeric arguments
        std::string record;                      // the "record" argument, if any
    };
    // One complete arrow: the innermost slices its start and end fall in.
    struct Arrow {
        std::string name;
        std::string from;
        std::string to;
        int steps = 0;
        int64_t fromTid = 0;
        int64_t toTid = 0;
    };

    // Reads and checks `path`; false when it cannot be read or parsed.
    bool Load(const std::string& path);
    // What breaks the format's rules: an event kind other than complete
    // slices, counters, arrows and metadata; a time that is not a whole
    // non-negative microsecond; an event outside the one category; slices
    // of a track that overlap without nesting; a track without a name; an
    // arrow without exactly one start and one end, out of time order, or
    // with an end outside every slice of its track. Empty when none.
    const std::vector<std::string>& problems() const { return problems_; }

    const std::vector<Slice>& slices() const { return slices_; }
    std::vector<Slice> SlicesNamed(const std::string& prefix) const;
    const std::vector<Arrow>& arrows() const { return arrows_; }
    // Values of counter `name`, in time order.
    std::vector<int64_t> Counter(const std::string& name) const;
    std::string ThreadName(int64_t tid) const;
    // Track names, in tid order.
    std::vector<std::string> ThreadNames() const;
    // A number of "otherData"; -1 when missing.
    int64_t Other(const std::string& key) const;
    // The whole text.
    const std::string& text() const { return text_; }

  private:
    std::string text_;
    std::vector<std::string> problems_;
    std::vector<Slice> slices_;
    std::vector<Arrow> arrows_;
    std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> counters_;
    std::map<int64_t, std::string> threads_;
    std::map<std::string, int64_t> other_;
};

}  // namespace test_support
}  // namespace broker

#endif  // TESTS_SUPPORT_TRACE_CHECK_H_
