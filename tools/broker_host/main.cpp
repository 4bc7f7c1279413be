// broker-host: loads a module into the reference host, plays a scenario
// against it, unloads it and reports what crossed the host.
//
// Exit status: 0 when the scenario played and the end was clean (no handle
// held, no message alive, no problem) and every output was written, 1 when
// it played but was not clean or an output could not be written, 2 for a bad
// command line, a bad scenario, an output file that cannot be written or
// that is another's, a module file that does not load, a module of the
// scenario's "modules" that could not take part, or actions that nest too
// deep (no report, no output, nothing is left loaded), 130 when SIGINT
// stopped the play (the report of what was played is written).
//
// Each output goes to a temporary file beside it, which is renamed into
// place once it is complete: an output is either whole or as it was.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <boost/program_options.hpp>
#include <exception>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "broker_host/host_files.h"
#include "broker_host/module_trace.h"
#include "broker_host/player.h"
#include "broker_host/report.h"
#include "broker_host/scenario.h"
#include "broker_host/timeline.h"
#include "broker_host/trace.h"

namespace po = boost::program_options;

namespace {

// Tells the module where to record its own trace (it reads BROKER_TRACE
// when it is initialised).
void SetTraceVariable(const std::string& path) {
#ifdef _WIN32
    _putenv_s("BROKER_TRACE", path.c_str());
#else
    setenv("BROKER_TRACE", path.c_str(), 1);
#endif
}

// Merges the module's trace file into `trace`; false with the reason, and
// `trace` as it was.
bool MergeModuleTraceFile(const std::string& path, const broker_host::Report& report,
                          std::string* trace, std::string* error) {
    std::string text, merged, why;
    int readError = 0;
    bool directory = false;
    if (!broker_host::ReadWholeFile(path, &text, &readError, &directory)) {
        why = "no trace of the module (see the module's message on standard error)";
    } else if (broker_host::MergeModuleTrace(*trace, text, report.steadyStartNs, report.endMs,
                                             &merged, &why)) {
        *trace = std::move(merged);
        return true;
    }
    *error = "--module-trace: " + path + ": " + why;
    return false;
}

bool IsFile(const std::string& path) {
    return broker_host::InfoOf(path).regular;
}

// Set by SIGINT; the player looks at it between steps and in its waits.
std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnInterrupt(int) {
    gInterrupted.store(true);
}

// The module beside an installed broker-host (<prefix>/bin -> <prefix>/lib),
// or else the one built with it.
std::string DefaultModule() {
    const std::string installed = broker_host::ProgramFolder() + "/" BROKER_HOST_INSTALLED_MODULE;
    if (IsFile(installed)) return installed;
    return BROKER_HOST_BUILT_MODULE;
}

// This program's reference page: in the installed docs beside an installed
// broker-host, else in the source tree it was built from.
std::string ReferencePage() {
    const std::string installed = broker_host::ProgramFolder() + "/" BROKER_HOST_INSTALLED_DOCS;
    const std::string resolved = IsFile(installed) ? broker_host::RealPath(installed) : "";
    if (!resolved.empty()) return resolved;
    if (IsFile(BROKER_HOST_SOURCE_DOCS)) return BROKER_HOST_SOURCE_DOCS;
    return "docs/broker-host.md of the source tree";
}

using broker_host::FolderOf;

// Writes an output to a temporary file beside `path` with `write`, makes it
// durable and renames it into place, so that `path` is either the whole new
// output or what it was before. The new file gets the old one's permissions,
// or those that the umask leaves. On failure the temporary file is removed
// and `error` says why: the system's reason, else the one that `write` gave.
bool WriteAtomically(
    const std::string& option, const std::string& path,
    const std::function<bool(int fd, const std::string& temp, std::string* reason)>& write,
    std::string* error) {
    std::string temp;
    std::string ownReason;
    auto fail = [&](int reason) {
        *error =
            option + ": cannot write " + path + " (" +
            (reason != 0 || ownReason.empty() ? strerror(reason != 0 ? reason : EIO) : ownReason) +
            ")";
        return false;
    };
    const int fd = broker_host::CreateTemporaryBeside(path, &temp);
    if (fd < 0) return fail(errno);
    errno = 0;
    bool ok = broker_host::GiveModeOf(fd, path) && write(fd, temp, &ownReason) &&
              broker_host::SyncFile(fd);
    int reason = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        reason = errno;
    }
    if (ok && !broker_host::ReplaceFile(temp, path)) {
        ok = false;
        reason = errno;
    }
    if (!ok) {
        broker_host::RemoveFile(temp);
        return fail(reason);
    }
    return true;
}

// Text to a file descriptor, all of it.
bool WriteAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A text output: "-" stands for standard output.
bool WriteText(const std::string& option, const std::string& path, const std::string& text,
               std::string* error) {
    if (path == "-") {
        errno = 0;
        if (fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0) {
            return true;
        }
        *error = option + ": cannot write to standard output (" +
                 strerror(errno != 0 ? errno : EIO) + ")";
        return false;
    }
    return WriteAtomically(
        option, path, [&](int fd, const std::string&, std::string*) { return WriteAll(fd, text); },
        error);
}

// A picture, drawn into the temporary file by a writer that opens it by name.
bool WritePicture(const std::string& option, const std::string& path,
                  bool (*draw)(const broker_host::Report&, const std::string&, std::string*),
                  const broker_host::Report& report, std::string* error) {
    return WriteAtomically(
        option, path,
        [&](int, const std::string& temp, std::string* reason) {
            std::string drawError;
            if (draw(report, temp, &drawError)) return true;
            // The writer's words without its path (the temporary file's).
            *reason = drawError.substr(drawError.find(": ") + 2);
            return false;
        },
        error);
}

// Which file a path names: an existing file by its device and inode (a
// link, another spelling), a new one by its folder's real path and its name.
struct FileIdentity {
    bool exists = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string name;  // a new file: the real folder and the name

    bool operator==(const FileIdentity& other) const {
        if (exists != other.exists) return false;
        return exists ? device == other.device && inode == other.inode : name == other.name;
    }
};

FileIdentity IdentityOf(const std::string& path) {
    FileIdentity identity;
    const broker_host::PathInfo info = broker_host::InfoOf(path);
    if (info.exists) {
        identity.exists = true;
        identity.device = info.device;
        identity.inode = info.file;
        return identity;
    }
    const std::string folder = broker_host::RealPath(FolderOf(path));
    const size_t slash = broker_host::LastSeparator(path);
    identity.name = (folder.empty() ? FolderOf(path) : folder) + std::string("/") +
                    path.substr(slash == std::string::npos ? 0 : slash + 1);
    return identity;
}

// Whether `path` can be written, checked before anything is loaded so that
// a play is not lost to a typo: an existing file must be writable, a new one
// needs a folder that exists and takes files. Nothing is created here.
bool CheckOutput(const std::string& option, const std::string& path, std::string* error) {
    if (broker_host::InfoOf(path).exists) {
        if (broker_host::InfoOf(path).directory) {
            *error = option + ": " + path + " is a directory";
            return false;
        }
        if (const int why = broker_host::WritableError(path, false)) {
            *error = option + ": cannot write " + path + " (" + strerror(why) + ")";
            return false;
        }
        return true;
    }
    const std::string folder = FolderOf(path);
    if (!broker_host::InfoOf(folder).directory) {
        *error = option + ": no folder " + folder + " for " + path;
        return false;
    }
    if (const int why = broker_host::WritableError(folder, true)) {
        *error = option + ": cannot create " + path + " (" + strerror(why) + ")";
        return false;
    }
    return true;
}

struct Output {
    const char* option;
    const std::string* path;
    bool standardOutput;  // may be "-"
};

// Checks every output that was asked for; at most one may be "-", and no
// file may be the scenario's or another output's.
bool CheckOutputs(const std::vector<Output>& outputs, const std::string& scenarioFile,
                  std::string* error) {
    const char* toStandardOutput = nullptr;
    std::vector<std::pair<const Output*, FileIdentity>> files;
    const FileIdentity scenario = IdentityOf(scenarioFile);
    for (const Output& output : outputs) {
        if (output.path->empty()) continue;
        if (*output.path == "-") {
            if (!output.standardOutput) {
                *error = std::string(output.option) + ": a picture goes to a file, not to \"-\"";
                return false;
            }
            if (toStandardOutput != nullptr) {
                *error = std::string(output.option) + ": standard output (\"-\") is taken by " +
                         toStandardOutput + " already";
                return false;
            }
            toStandardOutput = output.option;
            continue;
        }
        if (!CheckOutput(output.option, *output.path, error)) return false;
        const FileIdentity identity = IdentityOf(*output.path);
        if (identity == scenario) {
            *error = std::string(output.option) + ": " + *output.path + " is the scenario file";
            return false;
        }
        for (const auto& other : files) {
            if (other.second == identity) {
                *error = std::string(output.option) + ": " + *output.path + " is the file of " +
                         other.first->option + " already";
                return false;
            }
        }
        files.emplace_back(&output, identity);
    }
    return true;
}

int Main(int argc, char** argv) {
    // SIGINT stops the play, which still shuts the module down and reports;
    // a second one ends the program at once.
    broker_host::OnFirstInterrupt(OnInterrupt);
    // Standard output and error carry the same bytes on every platform.
    broker_host::UseBinaryStandardStreams();
    // The arguments in UTF-8, as every path is taken.
    std::vector<std::string> arguments = broker_host::Utf8Arguments(argc, argv);
    std::vector<char*> argumentPointers;
    for (std::string& argument : arguments) argumentPointers.push_back(&argument[0]);
    argumentPointers.push_back(nullptr);
    argv = argumentPointers.data();

    po::options_description visible(
        "Usage: broker-host [options] SCENARIO.json\n"
        "\n"
        "Loads the module, initialises it, plays the scenario, uninitialises and\n"
        "unloads it, then prints every call that crossed the host and a summary.\n"
        "\n"
        "Options");
    std::string module, jsonFile, svgFile, pngFile, traceFile, moduleTraceFile;
    visible.add_options()                       //
        ("help,h", "print this help and exit")  //
        ("module", po::value<std::string>(&module)->value_name("PATH"),
         "the module to load (default: the scenario's \"module\", else the broker built or "
         "installed with this program)")  //
        ("json", po::value<std::string>(&jsonFile)->value_name("FILE"),
         "write the report as JSON (\"-\": to standard output, and the text report to "
         "standard error)")  //
        ("trace", po::value<std::string>(&traceFile)->value_name("FILE"),
         "write the play as a Trace Event JSON file for a trace viewer (\"-\" as for --json)")  //
        ("module-trace", po::value<std::string>(&moduleTraceFile)->value_name("FILE"),
         "with --trace: the module records its own trace into FILE (BROKER_TRACE is set to "
         "it for the play), merged into --trace's file on the same clock; without this "
         "option, the file that BROKER_TRACE names, when it is set")  //
        ("svg", po::value<std::string>(&svgFile)->value_name("FILE"),
         "draw the timeline as SVG")  //
        ("png", po::value<std::string>(&pngFile)->value_name("FILE"),
         "draw the timeline as PNG")  //
        ("quiet,q", "print the summary only, not every call");
    po::options_description hidden;
    std::string scenarioFile;
    hidden.add_options()("scenario", po::value<std::string>(&scenarioFile));
    po::options_description all;
    all.add(visible).add(hidden);
    po::positional_options_description positional;
    positional.add("scenario", 1);

    po::variables_map options;
    try {
        po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(),
                  options);
        po::notify(options);
    } catch (const po::error& e) {
        fprintf(stderr, "broker-host: %s (see --help)\n", e.what());
        return 2;
    }
    if (options.count("help") != 0) {
        std::cout
            << visible
            << "\nExit status: 0 when the scenario played and ended clean (no handle held, no\n"
               "message alive, no problem), 1 when it played but did not end clean, 2 for a\n"
               "bad command line or scenario, an output that cannot be written or a module\n"
               "file that does not load (nothing is played then), 130 when SIGINT stopped\n"
               "the play.\n"
               "Scenarios are described in "
            << ReferencePage() << ".\n";
        return 0;
    }
    for (const char* option : {"module", "json", "trace", "svg", "png", "module-trace"}) {
        if (options.count(option) != 0 && options[option].as<std::string>().empty()) {
            fprintf(stderr, "broker-host: --%s: an empty path (see --help)\n", option);
            return 2;
        }
    }
    if (scenarioFile.empty()) {
        fprintf(stderr, "broker-host: no scenario file given (see --help)\n");
        return 2;
    }

    broker_host::Scenario scenario;
    try {
        scenario = broker_host::LoadScenario(scenarioFile);
    } catch (const broker_host::ScenarioError& e) {
        fprintf(stderr, "broker-host: %s\n", e.what());
        return 2;
    }
    std::string error;
    if (!CheckOutputs({{"--json", &jsonFile, true},
                       {"--trace", &traceFile, true},
                       {"--svg", &svgFile, false},
                       {"--png", &pngFile, false}},
                      scenarioFile, &error)) {
        fprintf(stderr, "broker-host: %s\n", error.c_str());
        return 2;
    }
    if (!pngFile.empty() && !broker_host::CanDrawPng()) {
        fprintf(stderr,
                "broker-host: --png: this broker-host draws no PNG (built without cairo); "
                "--svg draws the timeline\n");
        return 2;
    }
    // The place that named the module, for messages about it.
    std::string modulePlace = "--module";
    if (module.empty() && !scenario.module.empty()) {
        module = scenario.module;
        modulePlace = scenarioFile + ": scenario.module";
    } else if (module.empty()) {
        module = DefaultModule();
        modulePlace = "the default module";
    }
    if (!IsFile(module)) {
        fprintf(stderr, "broker-host: %s: no module file at %s\n", modulePlace.c_str(),
                module.c_str());
        return 2;
    }

    if (!moduleTraceFile.empty() && traceFile.empty()) {
        fprintf(stderr, "broker-host: --module-trace needs --trace (see --help)\n");
        return 2;
    }
    if (!moduleTraceFile.empty()) {
        SetTraceVariable(moduleTraceFile);
    } else if (!traceFile.empty() && getenv("BROKER_TRACE") != nullptr) {
        moduleTraceFile = getenv("BROKER_TRACE");
    }

    broker_host::Report report;
    try {
        report = broker_host::Play(scenario, module, &gInterrupted);
    } catch (const broker_host::PlayRefused& e) {
        fprintf(stderr, "broker-host: %s: %s\n", scenarioFile.c_str(), e.what());
        return 2;
    }
    if (report.loadFailed) {
        fprintf(stderr, "broker-host: %s: %s\n", modulePlace.c_str(), report.loadError.c_str());
        return 2;
    }

    // The outputs first, so that the text's last line can say whether
    // everything asked for was written.
    std::vector<std::string> failures;
    if (!jsonFile.empty() &&
        !WriteText("--json", jsonFile, broker_host::ReportJson(report), &error)) {
        failures.push_back(error);
    }
    if (!traceFile.empty()) {
        std::string trace = broker_host::TraceJson(report);
        if (!moduleTraceFile.empty() &&
            !MergeModuleTraceFile(moduleTraceFile, report, &trace, &error))
            failures.push_back(error);
        if (!WriteText("--trace", traceFile, trace, &error)) failures.push_back(error);
    }
    if (!svgFile.empty() &&
        !WritePicture("--svg", svgFile, broker_host::WriteTimelineSvg, report, &error)) {
        failures.push_back(error);
    }
    if (!pngFile.empty() &&
        !WritePicture("--png", pngFile, broker_host::WriteTimelinePng, report, &error)) {
        failures.push_back(error);
    }
    if (!svgFile.empty() || !pngFile.empty()) broker_host::ReleaseDrawingCaches();
    for (const std::string& failure : failures) {
        fprintf(stderr, "broker-host: %s\n", failure.c_str());
        report.problems.push_back(failure);
    }

    // Standard output is the machine's when a file goes there.
    FILE* text = jsonFile == "-" || traceFile == "-" ? stderr : stdout;
    broker_host::PrintReport(report, text, options.count("quiet") == 0);
    int status = report.ok() ? 0 : 1;
    errno = 0;
    if (fflush(text) != 0 || ferror(text)) {
        fprintf(stderr, "broker-host: cannot write the report to %s (%s)\n",
                text == stdout ? "standard output" : "standard error",
                strerror(errno != 0 ? errno : EIO));
        status = 1;
    }
    return report.interrupted ? 128 + SIGINT : status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "broker-host: %s\n", e.what());
        return 1;
    }
}
