// The text is fed to the parser one byte at a time, so that each key's line
// is known when the parser reports the key (a scenario is a few kilobytes).
#include "broker_host/duplicate_keys.h"

#include <boost/json/basic_parser_impl.hpp>
#include <map>
#include <vector>

#include "broker_host/names.h"

namespace json = boost::json;

namespace broker_host {
namespace {

class KeyHandler {
  public:
    static constexpr size_t max_array_size = static_cast<size_t>(-1);
    static constexpr size_t max_object_size = static_cast<size_t>(-1);
    static constexpr size_t max_string_size = static_cast<size_t>(-1);
    static constexpr size_t max_key_size = static_cast<size_t>(-1);

    size_t line = 1;      // of the byte being fed
    std::string message;  // the first duplicate found

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_array_begin(json::error_code&) { return Open(false); }
    bool on_array_end(size_t, json::error_code&) { return Close(); }
    bool on_object_begin(json::error_code&) { return Open(true); }
    bool on_object_end(size_t, json::error_code&) { return Close(); }
    bool on_string_part(json::string_view, size_t, json::error_code&) { return true; }
    bool on_string(json::string_view, size_t, json::error_code&) { return Scalar(); }
    bool on_key_part(json::string_view s, size_t, json::error_code&) {
        key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, size_t, json::error_code& ec) {
        key_.append(s.data(), s.size());
        Frame& frame = frames_.back();
        auto seen = frame.keys.emplace(key_, line);
        if (!seen.second && message.empty()) {
            message = frame.path + ": key " + Quote(key_) + " given twice (lines " +
                      std::to_string(seen.first->second) + " and " + std::to_string(line) + ")";
            ec = json::error::extra_data;  // stops the pass
            return false;
        }
        frame.key = key_;
        key_.clear();
        return true;
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(int64_t, json::string_view, json::error_code&) { return Scalar(); }
    bool on_uint64(uint64_t, json::string_view, json::error_code&) { return Scalar(); }
    bool on_double(double, json::string_view, json::error_code&) { return Scalar(); }
    bool on_bool(bool, json::error_code&) { return Scalar(); }
    bool on_null(json::error_code&) { return Scalar(); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

  private:
    struct Frame {
        bool object = false;
        std::string path;
        std::map<std::string, size_t> keys;  // key -> line
        std::string key;                     // the member being read
        size_t index = 0;                    // the element being read
    };

    // The place of the value that starts now, named as the reader names it:
    // the document is "scenario", its arrays go by their own names
    // ("steps[3]"), its other members under "scenario." (the reader's
    // "scenario.commands").
    std::string ChildPath(bool array) const {
        if (frames_.empty()) return "scenario";
        const Frame& parent = frames_.back();
        if (!parent.object) return parent.path + "[" + std::to_string(parent.index) + "]";
        if (frames_.size() == 1 && array) return parent.key;
        return parent.path + "." + parent.key;
    }

    bool Open(bool object) {
        Frame frame;
        frame.object = object;
        frame.path = ChildPath(!object);
        frames_.push_back(std::move(frame));
        return true;
    }
    bool Close() {
        frames_.pop_back();
        return Scalar();
    }
    // A value ended: the next element of an array has the next index.
    bool Scalar() {
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
        return true;
    }

    std::vector<Frame> frames_;
    std::string key_;
};

}  // namespace

std::string FindDuplicateKey(const std::string& text) {
    json::basic_parser<KeyHandler> parser(json::parse_options{});
    json::error_code ec;
    for (size_t i = 0; i < text.size() && !ec; ++i) {
        parser.write_some(true, text.data() + i, 1, ec);
        if (text[i] == '\n') ++parser.handler().line;
    }
    return parser.handler().message;
}

}  // namespace broker_host
