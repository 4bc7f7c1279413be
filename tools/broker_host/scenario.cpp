// Reading and checking a scenario. Every error names its place as a path
// into the document ("steps[3].after_ms") and stops the reading there.
#include "broker_host/scenario.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <boost/json.hpp>
#include <set>

#include "broker/ids.h"
#include "broker_host/duplicate_keys.h"
#include "broker_host/host_files.h"
#include "broker_host/names.h"

namespace json = boost::json;

namespace broker_host {

// Gives the key that selects the kind in a scenario, so the spellings must match kActions in
// ReadStep. The error for a step that is not allowed inside a call is worded with it.
const char* StepKindName(StepKind kind) {
    switch (kind) {
        case StepKind::Subscribe:
            return "subscribe";
        case StepKind::Unsubscribe:
            return "unsubscribe";
        case StepKind::Deliver:
            return "deliver";
        case StepKind::Schedule:
            return "schedule";
        case StepKind::RunNow:
            return "run_now";
        case StepKind::Enumerate:
            return "enumerate";
        case StepKind::Legacy:
            return "legacy";
        case StepKind::Wait:
            return "wait_ms";
        case StepKind::WaitFor:
            return "wait_for";
        case StepKind::Notify:
            return "notify";
        case StepKind::Note:
            return "note";
    }
    // Reached only by a value outside the enumerators. With no default label, a compiler that
    // checks switches can point out a kind that was added without a name.
    return "?";
}

// Besides a schedule step, three legacy commands register a task. ScheduleStep relies on this to
// refuse a wait for a step that has no task to wait for.
bool Step::SchedulesTask() const {
    return kind == StepKind::Schedule ||
           (kind == StepKind::Legacy &&
            (legacyCommand == CMD_LEGACY_SCHEDULE_1 || legacyCommand == CMD_LEGACY_SCHEDULE_2 ||
             legacyCommand == CMD_LEGACY_SCHEDULE_3));
}

// Gives the index into interfaces, or -1. Reading only appends to that list, so an index once
// found stays good. Pairs are unique because ReadInterface and AddPeer both ask here before they
// add one.
int Scenario::FindInterface(uint32_t moduleId, uint32_t interfaceId) const {
    for (size_t i = 0; i < interfaces.size(); ++i) {
        if (interfaces[i].moduleId == moduleId && interfaces[i].interfaceId == interfaceId) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The scenario's own name wins over the module's, and the number always follows: 7 named "ping"
// gives "ping 7", and with no name from either it is plain "7".
std::string Scenario::CommandLabel(uint32_t command) const {
    auto it = commands.find(command);
    if (it != commands.end()) return it->second + " " + std::to_string(command);
    const char* own = ModuleCommandName(command);
    if (*own != '\0') return std::string(own) + " " + std::to_string(command);
    return std::to_string(command);
}

namespace {

// Being noreturn, it can end a function that must return a value, as in Integer and Interface. The
// file name is not part of the message; ParseScenario puts it in front.
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
    throw ScenarioError(where + ": " + what);
}

// The article is part of the text, so that it reads on after "got". Both integer kinds get the
// same words, as the difference between them is one of storage.
const char* KindOf(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null:
            return "null";
        case json::kind::bool_:
            return "a boolean";
        case json::kind::int64:
        case json::kind::uint64:
            return "an integer";
        case json::kind::double_:
            return "a fractional number";
        case json::kind::string:
            return "a string";
        case json::kind::array:
            return "an array";
        case json::kind::object:
            return "an object";
    }
    return "something else";
}

std::string Shown(const json::value& v) {
    std::string text = json::serialize(v);
    // A text of 41 bytes or more keeps its first 37 and gains three dots, which makes 40.
    if (text.size() > 40) text = text.substr(0, 37) + "...";
    return text;
}

// The fields of one object: unknown keys are refused at once, and each read
// names its own place.
class Fields {
  public:
    // Takes the full set of keys the object may have. The set is ordered, so the error lists the
    // known fields alphabetically. The object is held by pointer, so the JSON value must outlive
    // this reader of it.
    Fields(const json::value& v, const std::string& where, std::set<std::string> allowed)
        : where_(where) {
        if (!v.is_object()) Fail(where, std::string("expected an object, got ") + KindOf(v));
        object_ = &v.as_object();
        for (const auto& entry : *object_) {
            std::string key(entry.key());
            if (allowed.count(key) == 0) {
                std::string list;
                for (const std::string& name : allowed) list += (list.empty() ? "" : ", ") + name;
                Fail(At(key), "unknown field (known here: " + list + ")");
            }
        }
    }

    std::string At(const std::string& key) const { return where_ + "." + key; }
    const std::string& where() const { return where_; }
    bool Has(const char* key) const { return object_->contains(key); }
    // Null means the key is absent. A key given as JSON null is present, so it goes on to the
    // typed readers, which refuse it by kind.
    const json::value* Get(const char* key) const { return object_->if_contains(key); }
    const json::value& Need(const char* key) const {
        const json::value* v = Get(key);
        if (v == nullptr) Fail(where_, std::string("missing field \"") + key + "\"");
        return *v;
    }

  private:
    const json::object* object_ = nullptr;
    std::string where_;
};

// A double as the scenario wrote it, near enough: the shortest form that
// reads back the same ("1.5", "1E23").
std::string NumberText(double d) {
    char text[40];
    // 17 significant digits are enough for any double to read back the same, so the loop ends with
    // an exact text at the latest there. For 0.1 it stops at the first digit.
    for (int precision = 1; precision <= 17; ++precision) {
        snprintf(text, sizeof(text), "%.*g", precision, d);
        if (strtod(text, nullptr) == d) break;
    }
    std::string out;
    for (const char* c = text; *c != '\0'; ++c) {
        // "1e+23" becomes "1E23": the plus sign and leading zeros of the exponent are skipped,
        // though the last digit is kept. A minus sign stops the skipping, so "1e-05" becomes
        // "1E-05".
        if (*c == 'e') {
            out += 'E';
            if (c[1] == '+') ++c;
            while (c[1] == '0' && c[2] != '\0') ++c;  // "1e+05" -> "1E5"
        } else {
            out += *c;
        }
    }
    return out;
}

// An integer in [low, high]. A whole number written with a fraction or an
// exponent (5.0, 1E3) counts as the integer it is; a number outside the
// range is reported as out of range, whatever its form.
int64_t Integer(const json::value& v, const std::string& where, int64_t low, int64_t high,
                const char* what) {
    auto outOfRange = [&](const std::string& shown) {
        Fail(where, shown + " is out of range for " + what);
    };
    // The parser has three forms for a number, and each is tested against the range in its own
    // type before it is converted.
    if (v.is_int64()) {
        const int64_t n = v.get_int64();
        if (n < low || n > high) outOfRange(std::to_string(n));
        return n;
    }
    // The parser picks this kind for whole numbers above INT64_MAX, so the lower bound needs no
    // test. The cast of the upper bound expects it not to be negative.
    if (v.is_uint64()) {
        const uint64_t n = v.get_uint64();
        if (n > static_cast<uint64_t>(high)) outOfRange(std::to_string(n));
        return static_cast<int64_t>(n);
    }
    if (v.is_double()) {
        const double d = v.get_double();
        // The range test comes first: 1E23 is too big before it is anything
        // else. A double is compared with 2^63 before it is converted (a
        // bound near INT64_MAX would round up to 2^63 as a double); inside
        // that range floor and ceil convert exactly, so a fraction just
        // outside [low, high] is out of range too.
        constexpr double kTwoTo63 = 9223372036854775808.0;
        // With a range of 0 to 3600000, 3600000.5 has a ceiling of 3600001 and is out of range,
        // while 1.5 lies between 1 and 2 and passes on to the test for a fraction. The negated
        // form also catches a NaN, for which both comparisons are false.
        if (!(d >= -kTwoTo63 && d < kTwoTo63) || static_cast<int64_t>(floor(d)) < low ||
            static_cast<int64_t>(ceil(d)) > high) {
            outOfRange(NumberText(d));
        }
        if (d != floor(d)) {
            Fail(where,
                 std::string("expected ") + what + ", got a fractional number " + NumberText(d));
        }
        return static_cast<int64_t>(d);
    }
    Fail(where, std::string("expected ") + what + ", got " + KindOf(v) + " " + Shown(v));
}

// The bounds make the narrowing cast exact: 1E3 gives 1000, while -1 and 4294967296 are refused,
// not wrapped.
uint32_t U32(const json::value& v, const std::string& where) {
    return static_cast<uint32_t>(
        Integer(v, where, 0, 0xFFFFFFFFll, "an unsigned 32-bit integer (0 to 4294967295)"));
}

// Zero is accepted and the upper end is one hour. The delay of a schedule step has its own check,
// since it must be at least 1.
uint32_t Millis(const json::value& v, const std::string& where) {
    return static_cast<uint32_t>(
        Integer(v, where, 0, 3600000, "a number of milliseconds (0 to 3600000)"));
}

std::string String(const json::value& v, const std::string& where) {
    if (!v.is_string()) Fail(where, std::string("expected a string, got ") + KindOf(v));
    return std::string(v.get_string());
}

// Only the JSON literals count; 0, 1 and "true" are refused.
bool Bool(const json::value& v, const std::string& where) {
    if (!v.is_bool()) Fail(where, std::string("expected true or false, got ") + KindOf(v));
    return v.get_bool();
}

// The record's fields hold bytes: a text is measured in its UTF-8 bytes, and
// the characters are named beside them when they are fewer.
std::string Text(const json::value& v, const std::string& where, size_t limit) {
    std::string text = String(v, where);
    // The limit does not include a terminator, so callers pass the size of the field less that
    // byte where one is needed.
    if (text.size() > limit) {
        size_t characters = 0;
        // Counts the bytes that do not continue a character, those whose top two bits are not 10.
        // The two bytes C3 A9 of one accented letter count once, as A9 & C0 is 80.
        for (char c : text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        Fail(where, "text of " + std::to_string(text.size()) + " bytes" +
                        (characters != text.size()
                             ? " (" + std::to_string(characters) + " characters in UTF-8)"
                             : std::string()) +
                        ", at most " + std::to_string(limit) + " bytes fit");
    }
    return text;
}

// Fills the scenario from the parsed document in one pass whose order matters: command names,
// interface names, the peer, actions, modules, then steps. Later parts look up names in what
// earlier ones stored in s_ and names_. An error leaves by exception, with s_ half filled.
class Reader {
  public:
    explicit Reader(Scenario& scenario) : s_(scenario) {}

    void Read(const json::value& root) {
        Fields f(root, "scenario",
                 {"name", "description", "module", "commands", "interfaces", "modules", "steps"});
        if (auto v = f.Get("name")) s_.name = String(*v, f.At("name"));
        if (auto v = f.Get("description")) s_.description = String(*v, f.At("description"));
        if (auto v = f.Get("module")) s_.module = ModulePath(*v, f.At("module"));
        // Comes before the interfaces and steps, since Command resolves names through names_ while
        // those are read.
        if (auto v = f.Get("commands")) ReadCommands(*v, f.At("commands"));
        if (auto v = f.Get("interfaces")) {
            const json::array& list = Array(*v, f.At("interfaces"));
            // Names first, the peer's too, so that actions may name any interface.
            for (size_t i = 0; i < list.size(); ++i) ReadInterface(list[i], i);
            // The peer goes behind the listed interfaces, so list[i] and interfaces[i] still
            // belong together in the loop below.
            AddPeer();
            for (size_t i = 0; i < list.size(); ++i) {
                // The reference stays valid because reading actions adds to the interface's own
                // list and not to s_.interfaces.
                ReadActions(list[i], s_.interfaces[i]);
            }
        }
        // Covers a scenario without "interfaces"; if the peer is there already, the call does
        // nothing.
        AddPeer();
        // Follows the interfaces and the peer because a module's name is checked against theirs.
        if (auto v = f.Get("modules")) ReadModules(*v, f.At("modules"));
        const json::array& steps = Array(f.Need("steps"), f.At("steps"));
        for (size_t i = 0; i < steps.size(); ++i) {
            // A step is stored only after it has been read, so a wait_for among the steps can name
            // earlier ones but not itself or a later one.
            s_.steps.push_back(ReadStep(steps[i], "steps[" + std::to_string(i) + "]", i, false));
        }
    }

  private:
    const json::array& Array(const json::value& v, const std::string& where) {
        if (!v.is_array()) Fail(where, std::string("expected an array, got ") + KindOf(v));
        return v.as_array();
    }

    std::string ModulePath(const json::value& v, const std::string& where) {
        std::string path = String(v, where);
        // A relative path counts from the scenario's folder: "m.so" in "plays/a.json" becomes
        // "plays/m.so". If the scenario's own path has no separator, it stays relative to the
        // working directory. An empty path is left empty and not turned into the folder.
        if (!path.empty() && !IsAbsolutePath(path)) {
            size_t slash = LastSeparator(s_.file);
            if (slash != std::string::npos) path = s_.file.substr(0, slash + 1) + path;
        }
        if (!InfoOf(path).regular) {
            Fail(where, "no module file at " + Quote(path));
        }
        return path;
    }

    // Names are checked here, files for being there; whether a file is a
    // module, and its module ID, are found when the player loads it.
    void ReadModules(const json::value& v, const std::string& where) {
        const json::array& list = Array(v, where);
        for (size_t i = 0; i < list.size(); ++i) {
            ModuleSpec spec;
            spec.where = "modules[" + std::to_string(i) + "]";
            Fields f(list[i], spec.where, {"name", "file"});
            spec.name = String(f.Need("name"), f.At("name"));
            if (spec.name.empty()) Fail(f.At("name"), "a module needs a name");
            // These two names are reserved, so a listed module cannot take them.
            if (spec.name == "broker" || spec.name == "host") {
                Fail(f.At("name"), Quote(spec.name) + " names the " + spec.name + " itself");
            }
            for (const ModuleSpec& other : s_.modules) {
                if (other.name == spec.name) {
                    Fail(f.At("name"), Quote(spec.name) + " names " + other.where + " already");
                }
            }
            // Modules and interfaces share one set of names, and the peer's name is in it even
            // when the scenario does not list the peer.
            for (const InterfaceSpec& other : s_.interfaces) {
                if (other.name == spec.name) {
                    Fail(f.At("name"), Quote(spec.name) + " names " + other.where + " already");
                }
            }
            spec.file = ModulePath(f.Need("file"), f.At("file"));
            s_.modules.push_back(spec);
        }
    }

    // Keeps names and IDs one to one, in both directions. With {"a": 7, "b": 7} the second entry
    // fails, because CommandLabel could show only one name for 7.
    void ReadCommands(const json::value& v, const std::string& where) {
        if (!v.is_object()) Fail(where, std::string("expected an object, got ") + KindOf(v));
        for (const auto& entry : v.as_object()) {
            std::string name(entry.key());
            const std::string place = where + "." + name;
            if (name.empty()) Fail(place, "a command needs a name");
            uint32_t id = U32(entry.value(), place);
            if (names_.count(name) != 0) Fail(place, "the name is given twice");
            if (s_.commands.count(id) != 0) {
                Fail(place, "command ID " + std::to_string(id) + " is named " +
                                Quote(s_.commands[id]) + " already");
            }
            names_[name] = id;
            s_.commands[id] = name;
        }
    }

    // A string is taken as a name and not as a number in quotes: "7" is found only if "commands"
    // has a command called that. A number need not be listed there.
    uint32_t Command(const json::value& v, const std::string& where) {
        if (v.is_string()) {
            std::string name(v.get_string());
            auto it = names_.find(name);
            if (it == names_.end()) {
                Fail(where, "no command is named " + Quote(name) + " (see \"commands\")");
            }
            return it->second;
        }
        if (!v.is_number()) {
            Fail(where, std::string("expected a command ID or the name of one, got ") + KindOf(v));
        }
        return U32(v, where);
    }

    std::vector<uint32_t> Commands(const json::value& v, const std::string& where) {
        std::vector<uint32_t> ids;
        // A single value counts as a list of one, and its error then names the field without an
        // index. An empty array gives an empty list, and repeated IDs are kept.
        if (!v.is_array()) {
            ids.push_back(Command(v, where));
            return ids;
        }
        const json::array& list = v.as_array();
        for (size_t i = 0; i < list.size(); ++i) {
            ids.push_back(Command(list[i], where + "[" + std::to_string(i) + "]"));
        }
        return ids;
    }

    // Steps refer to an interface by name, but the index is what they store. Names are unique, so
    // the first match is the only one. The names of listed modules are not searched.
    size_t Interface(const json::value& v, const std::string& where) {
        std::string name = String(v, where);
        for (size_t i = 0; i < s_.interfaces.size(); ++i) {
            if (s_.interfaces[i].name == name) return i;
        }
        Fail(where, "no interface is named " + Quote(name) + " (see \"interfaces\")");
    }

    // Reads all but the actions. Their key is allowed here so that it passes the check of the
    // fields, but ReadActions handles it once every interface has its name.
    void ReadInterface(const json::value& v, size_t index) {
        const std::string where = "interfaces[" + std::to_string(index) + "]";
        Fields f(v, where,
                 {"name", "module", "interface", "unknown", "reply", "reply_offset", "sleep_ms",
                  "result", "actions", "actions_once"});
        InterfaceSpec spec;
        spec.where = where;
        spec.name = String(f.Need("name"), f.At("name"));
        if (spec.name.empty()) Fail(f.At("name"), "an interface needs a name");
        for (const InterfaceSpec& other : s_.interfaces) {
            if (other.name == spec.name) {
                Fail(f.At("name"), Quote(spec.name) + " names " + other.where + " already");
            }
        }
        spec.moduleId = U32(f.Need("module"), f.At("module"));
        spec.interfaceId = U32(f.Need("interface"), f.At("interface"));
        // The scenario cannot stand in for the broker's own module ID, whatever the interface ID.
        if (spec.moduleId == broker::kModuleId) {
            Fail(f.At("module"), "module 4 is the broker itself");
        }
        int other = s_.FindInterface(spec.moduleId, spec.interfaceId);
        if (other >= 0) {
            Fail(where, "(" + std::to_string(spec.moduleId) + ", " +
                            std::to_string(spec.interfaceId) + ") is " +
                            s_.interfaces[other].where + " already");
        }
        if (auto x = f.Get("unknown")) spec.unknown = Bool(*x, f.At("unknown"));
        // 71 bytes and the terminator fill the 72-byte area. That holds for offset 0; the sum
        // below covers the others.
        if (auto x = f.Get("reply")) spec.reply = Text(*x, f.At("reply"), 71);
        if (auto x = f.Get("reply_offset")) {
            spec.replyOffset = static_cast<uint32_t>(Integer(
                *x, f.At("reply_offset"), 0, 71, "an offset into the 72-byte area (0 to 71)"));
        }
        // At offset 10 a reply of 61 bytes fits exactly, 10 + 61 + 1 = 72, and one of 62 does not.
        // An empty reply still needs its terminator, which fits even at offset 71.
        if (spec.replyOffset + spec.reply.size() + 1 > 72) {
            Fail(f.At("reply"),
                 "the reply with its terminator runs past the 72-byte area at offset " +
                     std::to_string(spec.replyOffset));
        }
        if (auto x = f.Get("sleep_ms")) spec.sleepMs = Millis(*x, f.At("sleep_ms"));
        if (auto x = f.Get("result")) {
            // A string has to be a known name, which ResultByName turns into the code; a number is
            // taken as it is, known or not.
            if (x->is_string()) {
                if (!ResultByName(std::string(x->get_string()), &spec.result)) {
                    Fail(f.At("result"),
                         "no result code is named " + Quote(std::string(x->get_string())));
                }
            } else {
                spec.result = U32(*x, f.At("result"));
            }
        }
        if (auto x = f.Get("actions_once")) spec.actionsOnce = Bool(*x, f.At("actions_once"));
        // The test is for the presence of the fields and not their values, so an empty reply or a
        // sleep of 0 is refused too.
        if (spec.unknown &&
            (f.Has("reply") || f.Has("sleep_ms") || f.Has("actions") || f.Has("result"))) {
            Fail(f.At("unknown"),
                 "an unknown interface is never called, so it takes no reply, "
                 "sleep_ms, result or actions");
        }
        // Added last, so the checks above compare the interface with earlier ones and not with
        // itself.
        s_.interfaces.push_back(spec);
    }

    // Takes the same JSON value that ReadInterface has read, which is why it may call as_object
    // without a check. Without "actions" the list stays empty.
    void ReadActions(const json::value& v, InterfaceSpec& spec) {
        const json::value* actions = v.as_object().if_contains("actions");
        if (actions == nullptr) return;
        const std::string where = spec.where + ".actions";
        const json::array& list = Array(*actions, where);
        for (size_t i = 0; i < list.size(); ++i) {
            spec.actions.push_back(
                ReadStep(list[i], where + "[" + std::to_string(i) + "]", i, true));
        }
    }

    void AddPeer() {
        // An interface that the scenario lists under the peer's IDs takes its place, with the
        // replies and actions given there.
        if (s_.FindInterface(broker::kPeerModuleId, broker::kPeerInterfaceId) >= 0) return;
        InterfaceSpec peer;
        peer.name = "peer";
        // A listed interface may already be called "peer" under other IDs. The added one then
        // takes the longer name, so that Interface can tell them apart.
        for (const InterfaceSpec& other : s_.interfaces) {
            if (other.name == peer.name) peer.name = "peer (2, 21)";
        }
        peer.where = "the peer";
        peer.moduleId = broker::kPeerModuleId;
        peer.interfaceId = broker::kPeerInterfaceId;
        peer.implicit = true;
        s_.interfaces.push_back(peer);
    }

    MessageSpec Message(const json::value& v, const std::string& where) {
        MessageSpec m;
        // Tells a message given as an empty object from one that was not given at all.
        m.present = true;
        Fields f(v, where, {"type", "values"});
        if (auto x = f.Get("type")) m.type = U32(*x, f.At("type"));
        if (auto x = f.Get("values")) {
            const json::array& list = Array(*x, f.At("values"));
            for (size_t i = 0; i < list.size(); ++i) {
                const std::string at = f.At("values") + "[" + std::to_string(i) + "]";
                Fields g(list[i], at, {"tag", "u32", "i32", "text"});
                MessageValue value;
                value.tag = U32(g.Need("tag"), g.At("tag"));
                // Each Has adds 0 or 1, so the sum is the number of forms given. Both none and two
                // or more are refused.
                int kinds = g.Has("u32") + g.Has("i32") + g.Has("text");
                if (kinds != 1) Fail(at, "give exactly one of \"u32\", \"i32\" or \"text\"");
                if (auto y = g.Get("u32")) {
                    value.value = U32(*y, g.At("u32"));
                } else if (auto y = g.Get("i32")) {
                    value.kind = MessageValue::Kind::Int32;
                    // The value is stored as the bits of its two's complement, so -1 becomes
                    // 4294967295, and the kind tells the reader of the field to see it as signed.
                    value.value = static_cast<uint32_t>(static_cast<int32_t>(
                        Integer(*y, g.At("i32"), INT32_MIN, INT32_MAX, "a signed 32-bit integer")));
                } else {
                    value.kind = MessageValue::Kind::Text;
                    value.text = Text(g.Need("text"), g.At("text"), 1000);
                }
                m.values.push_back(value);
            }
        }
        return m;
    }

    // The two words stand for 1 and 0. Any other 32-bit number is passed through unchanged, so
    // that a scenario can also try modes without a word.
    uint32_t Mode(const json::value& v, const std::string& where) {
        if (v.is_string()) {
            std::string mode(v.get_string());
            if (mode == "sync") return 1;
            if (mode == "async") return 0;
            Fail(where, "expected \"sync\", \"async\" or a number, got " + Quote(mode));
        }
        return U32(v, where);
    }

    // The place of a step that schedules a task: an earlier step, or an
    // action of an interface. `current` is the index of the waiting step.
    std::string ScheduleStep(const json::value& v, const std::string& where, size_t current) {
        const std::string place = String(v, where);
        const Step* found = nullptr;
        // Compares the place with the text each step got as its own, so it must be spelled
        // exactly, as "steps[2]". Only steps read so far are in the list, while the actions of all
        // interfaces are complete by now.
        for (const Step& step : s_.steps) {
            if (step.where == place) found = &step;
        }
        for (const InterfaceSpec& spec : s_.interfaces) {
            for (const Step& step : spec.actions) {
                if (step.where == place) found = &step;
            }
        }
        if (found == nullptr) {
            Fail(where, Quote(place) + " names no step before steps[" + std::to_string(current) +
                            "] and no action (\"steps[2]\", \"interfaces[0].actions[1]\")");
        }
        if (!found->SchedulesTask()) Fail(where, Quote(place) + " schedules no task");
        return place;
    }

    // Reads a step of the play or, with inCall true, an action of an interface. The key that is
    // present selects the kind, and each branch then builds a Fields with the keys of that kind,
    // so a field of another kind is refused.
    Step ReadStep(const json::value& v, const std::string& where, size_t index, bool inCall) {
        static const char* const kActions[] = {"subscribe", "unsubscribe", "deliver", "schedule",
                                               "run_now",   "enumerate",   "legacy",  "wait_ms",
                                               "wait_for",  "notify",      "note"};
        if (!v.is_object()) Fail(where, std::string("expected an object, got ") + KindOf(v));
        Step step;
        step.where = where;
        step.index = index;
        std::string action;
        for (const char* name : kActions) {
            // "note" stands last in kActions and counts as the action only if no other was found.
            // {"deliver": 7, "note": "x"} is thus a delivery with a remark, and {"note": "x"} a
            // step of its own. Two other actions in one step are an error.
            if (v.as_object().contains(name) && (action.empty() || strcmp(name, "note") != 0)) {
                if (!action.empty()) {
                    Fail(where,
                         "a step does one thing, not both \"" + action + "\" and \"" + name + "\"");
                }
                action = name;
            }
        }
        if (action.empty()) {
            Fail(where,
                 "a step needs one of subscribe, unsubscribe, deliver, schedule, run_now, "
                 "enumerate, legacy, wait_ms, wait_for, notify, note");
        }
        // Adds the action's own key and "note" to the fields of a kind, so the branches list only
        // what is special to them.
        auto with = [&](std::set<std::string> extra) {
            extra.insert(action);
            extra.insert("note");
            return extra;
        };
        if (action == "subscribe" || action == "unsubscribe") {
            step.kind = action == "subscribe" ? StepKind::Subscribe : StepKind::Unsubscribe;
            Fields f(v, where, with({"order", "ids", "second_form"}));
            step.subscriber = Interface(f.Need(action.c_str()), f.At(action));
            if (auto x = f.Get("order")) {
                // Keeps an order of 0 apart from an order that was left out.
                step.hasOrder = true;
                step.order = U32(*x, f.At("order"));
            }
            step.ids = Commands(f.Need("ids"), f.At("ids"));
            if (auto x = f.Get("second_form")) step.secondForm = Bool(*x, f.At("second_form"));
        } else if (action == "deliver" || action == "legacy") {
            // "command" is let through for a deliver step too, only to refuse it below with a
            // clearer message than that for an unknown field.
            Fields f(v, where, with({"mode", "reply_area", "text", "body", "message", "command"}));
            if (action == "deliver") {
                step.kind = StepKind::Deliver;
                step.command = Command(f.Need("deliver"), f.At("deliver"));
                if (f.Has("command"))
                    Fail(f.At("command"), "a deliver step names its command ID itself");
            } else {
                step.kind = StepKind::Legacy;
                // The legacy command must be a number; the names from "commands" apply to
                // "command" alone.
                step.legacyCommand = U32(f.Need("legacy"), f.At("legacy"));
                step.command = Command(f.Need("command"), f.At("command"));
            }
            if (auto x = f.Get("mode")) step.mode = Mode(*x, f.At("mode"));
            if (auto x = f.Get("reply_area")) step.replyArea = Bool(*x, f.At("reply_area"));
            // The limit is 39 bytes here and 36 for a schedule step, so a text of 38 bytes passes
            // here and fails there.
            if (auto x = f.Get("text")) step.text = Text(*x, f.At("text"), 39);
            if (auto x = f.Get("body")) step.body = Text(*x, f.At("body"), 900);
            if (auto x = f.Get("message")) step.message = Message(*x, f.At("message"));
        } else if (action == "schedule") {
            step.kind = StepKind::Schedule;
            Fields f(v, where,
                     with({"text", "body", "message", "after_ms", "at_ms", "filetime",
                           "run_argument", "attached"}));
            step.command = Command(f.Need("schedule"), f.At("schedule"));
            // With none of the three, the step keeps its default due kind.
            int dues = f.Has("after_ms") + f.Has("at_ms") + f.Has("filetime");
            if (dues > 1) Fail(where, "give at most one of after_ms, at_ms and filetime");
            if (auto x = f.Get("after_ms")) {
                step.due = DueKind::After;
                step.dueValue = Integer(*x, f.At("after_ms"), 1, 3600000,
                                        "a delay in milliseconds (1 to 3600000)");
            } else if (auto x = f.Get("at_ms")) {
                step.due = DueKind::At;
                // Unlike after_ms, this may be 0, and it may lie before the moment the step runs;
                // the report then counts the task as due at its registration.
                step.dueValue = Millis(*x, f.At("at_ms"));
            } else if (auto x = f.Get("filetime")) {
                step.due = DueKind::FileTime;
                // The upper bound is INT64_MAX itself, the case for which Integer compares a
                // double with 2^63 before it converts.
                step.dueValue = Integer(*x, f.At("filetime"), 1, INT64_MAX,
                                        "a positive file time (100-ns units since 1601)");
            }
            if (auto x = f.Get("text")) step.text = Text(*x, f.At("text"), 36);
            if (auto x = f.Get("body")) step.body = Text(*x, f.At("body"), 900);
            if (auto x = f.Get("message")) step.message = Message(*x, f.At("message"));
            if (auto x = f.Get("attached")) step.attached = Message(*x, f.At("attached"));
            if (auto x = f.Get("run_argument")) step.runArgument = Bool(*x, f.At("run_argument"));
        } else if (action == "run_now") {
            step.kind = StepKind::RunNow;
            Fields f(v, where, with({}));
            step.ids = Commands(f.Need("run_now"), f.At("run_now"));
        } else if (action == "enumerate") {
            step.kind = StepKind::Enumerate;
            Fields f(v, where, with({}));
            // The value carries no choice: true is the one accepted form, and false is an error,
            // not a step that does nothing.
            if (!Bool(f.Need("enumerate"), f.At("enumerate"))) {
                Fail(f.At("enumerate"), "leave the step out instead of giving false");
            }
        } else if (action == "wait_ms") {
            step.kind = StepKind::Wait;
            Fields f(v, where, with({}));
            step.ms = Millis(f.Need("wait_ms"), f.At("wait_ms"));
        } else if (action == "wait_for") {
            step.kind = StepKind::WaitFor;
            Fields f(v, where, with({}));
            // A second Fields for the inner object, so that errors read "steps[3].wait_for.calls".
            Fields g(f.Need("wait_for"), f.At("wait_for"),
                     {"command", "calls", "task_runs", "task", "timeout_ms"});
            // Either key makes both required, so a lone "calls" fails with the missing "command"
            // named. This condition may be combined with "task_runs" and "task" in one step.
            if (g.Has("command") || g.Has("calls")) {
                step.waitCalls = true;
                step.command = Command(g.Need("command"), g.At("command"));
                step.calls = U32(g.Need("calls"), g.At("calls"));
            }
            if (auto x = g.Get("task_runs")) {
                step.waitTaskRuns = true;
                step.taskRuns = U32(*x, g.At("task_runs"));
            }
            if (auto x = g.Get("task")) step.waitTask = ScheduleStep(*x, g.At("task"), index);
            // An empty waitTask means that no task was given, since ScheduleStep returns only the
            // place of a step it has found.
            if (!step.waitCalls && !step.waitTaskRuns && step.waitTask.empty()) {
                Fail(f.At("wait_for"),
                     "give \"command\" with \"calls\", \"task_runs\" or \"task\"");
            }
            if (auto x = g.Get("timeout_ms")) step.timeoutMs = Millis(*x, g.At("timeout_ms"));
        } else if (action == "notify") {
            step.kind = StepKind::Notify;
            Fields f(v, where, with({"null_reply"}));
            step.notifyType = U32(f.Need("notify"), f.At("notify"));
            if (auto x = f.Get("null_reply")) step.nullReply = Bool(*x, f.At("null_reply"));
        } else {
            step.kind = StepKind::Note;
            // Built for its check alone: a note standing by itself takes no other field.
            Fields f(v, where, {"note"});
        }
        // Read once for all kinds, as each branch has allowed the key.
        if (auto x = v.as_object().if_contains("note")) step.note = String(*x, where + ".note");
        // An action runs while a call is in progress, so the kinds that wait, notify or enumerate
        // are refused there. The test comes after the fields are read, so a mistake in them is
        // reported first.
        if (inCall && (step.kind == StepKind::Wait || step.kind == StepKind::WaitFor ||
                       step.kind == StepKind::Notify || step.kind == StepKind::Enumerate)) {
            Fail(where, std::string("a ") + StepKindName(step.kind) +
                            " step runs on the host's own thread, not inside a call");
        }
        return step;
    }

    Scenario& s_;
    // The reverse of s_.commands, needed only while reading; the steps keep the IDs.
    std::map<std::string, uint32_t> names_;
};

}  // namespace

// Works in stages, each relying on the one before: the syntax, then repeated keys, then the
// meaning, then a default name. All errors come out as ScenarioError with the file in front.
Scenario ParseScenario(const std::string& text, const std::string& file) {
    Scenario scenario;
    scenario.file = file;
    json::stream_parser parser;
    boost::system::error_code ec;
    size_t used = parser.write(text.data(), text.size(), ec);
    // Text that breaks off in the middle of a value is no error for write, which could be given
    // more; finish is what reports it.
    if (!ec) parser.finish(ec);
    if (ec) {
        // Lines and columns count from 1, and columns count bytes. If 4 bytes were used of an
        // opening brace, a line break and two spaces, the place is 2:3.
        size_t line = 1;
        size_t column = 1;
        for (size_t i = 0; i < used && i < text.size(); ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw ScenarioError(file + ":" + std::to_string(line) + ":" + std::to_string(column) +
                            ": not valid JSON: " + ec.message());
    }
    json::value root = parser.release();
    // Searches the text, because the parsed object holds one entry per key and can no longer show
    // a repeat.
    const std::string duplicate = FindDuplicateKey(text);
    if (!duplicate.empty()) throw ScenarioError(file + ": " + duplicate);
    try {
        Reader(scenario).Read(root);
    } catch (const ScenarioError& e) {
        throw ScenarioError(file + ": " + e.what());
    }
    if (scenario.name.empty()) {
        // The file's name stands for a name that the scenario does not give.
        std::string stem = file.substr(file.rfind('/') + 1);
        // Both "late.json" and "plays/late.json" give "late". A file called just ".json" keeps its
        // name, as cutting it would leave nothing.
        if (stem.size() > 5 && stem.compare(stem.size() - 5, 5, ".json") == 0) {
            stem.resize(stem.size() - 5);
        }
        scenario.name = stem;
    }
    return scenario;
}

Scenario LoadScenario(const std::string& file) {
    // Ends in a throw, so the parsing below is reached only with a text that was read in full.
    auto cannotRead = [&](int error) {
        throw ScenarioError(file + ": cannot read the scenario file (" + strerror(error) + ")");
    };
    std::string text;
    int error = 0;
    bool directory = false;
    if (!ReadWholeFile(file, &text, &error, &directory)) {
        // A directory gets words of its own in place of the system's error text.
        if (directory) throw ScenarioError(file + " is a directory, not a scenario file");
        cannotRead(error);
    }
    return ParseScenario(text, file);
}

}  // namespace broker_host
