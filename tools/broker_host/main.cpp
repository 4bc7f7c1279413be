// broker-host: loads a module into the reference host, plays a scenario
// against it, unloads it and reports what crossed the host.
//
// Exit status: 0 when the scenario played and the end was clean (no handle
// held, no message alive, no problem), 1 when it played but was not clean,
// 2 for a bad command line, a bad scenario, an output file that cannot be
// written, a module file that does not load, or a module of the scenario's
// "modules" that could not take part (nothing was played, nothing is left
// loaded).
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/program_options.hpp>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "broker_host/player.h"
#include "broker_host/report.h"
#include "broker_host/scenario.h"
#include "broker_host/timeline.h"
#include "broker_host/trace.h"

namespace po = boost::program_options;

namespace {

bool IsFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The module beside an installed broker-host (<prefix>/bin -> <prefix>/lib),
// or else the one built with it.
std::string DefaultModule() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
        std::string exe(self, static_cast<size_t>(n));
        std::string dir = exe.substr(0, exe.rfind('/'));
        std::string installed = dir + "/" BROKER_HOST_INSTALLED_MODULE;
        if (IsFile(installed)) return installed;
    }
    return BROKER_HOST_BUILT_MODULE;
}

// "-" stands for standard output.
bool WriteFile(const std::string& path, const std::string& text) {
    if (path == "-") {
        return fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0;
    }
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
}

// Whether `path` can be written, checked before anything is loaded so that
// a play is not lost to a typo: an existing file must be writable, a new one
// needs a folder that exists and takes files. Nothing is created here.
bool CheckOutput(const std::string& option, const std::string& path, std::string* error) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            *error = option + ": " + path + " is a directory";
            return false;
        }
        if (access(path.c_str(), W_OK) != 0) {
            *error = option + ": cannot write " + path + " (" + strerror(errno) + ")";
            return false;
        }
        return true;
    }
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = option + ": no folder " + folder + " for " + path;
        return false;
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        *error = option + ": cannot create " + path + " (" + strerror(errno) + ")";
        return false;
    }
    return true;
}

struct Output {
    const char* option;
    const std::string* path;
    bool standardOutput;  // may be "-"
};

// Checks every output that was asked for; at most one may be "-".
bool CheckOutputs(const std::vector<Output>& outputs, std::string* error) {
    const char* toStandardOutput = nullptr;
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
    }
    return true;
}

int Main(int argc, char** argv) {
    po::options_description visible(
        "Usage: broker-host [options] SCENARIO.json\n"
        "\n"
        "Loads the module, initialises it, plays the scenario, uninitialises and\n"
        "unloads it, then prints every call that crossed the host and a summary.\n"
        "\n"
        "Options");
    std::string module, jsonFile, svgFile, pngFile, traceFile;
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
               "file that does not load (nothing is played then).\n"
               "Scenarios are described in docs/broker-host.md.\n";
        return 0;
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
                      &error)) {
        fprintf(stderr, "broker-host: %s\n", error.c_str());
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

    broker_host::Report report;
    try {
        report = broker_host::Play(scenario, module);
    } catch (const broker_host::PlayRefused& e) {
        fprintf(stderr, "broker-host: %s\n", e.what());
        return 2;
    }
    if (report.loadFailed) {
        fprintf(stderr, "broker-host: %s: %s\n", modulePlace.c_str(), report.loadError.c_str());
        return 2;
    }
    // Standard output is the machine's when a file goes there.
    FILE* text = jsonFile == "-" || traceFile == "-" ? stderr : stdout;
    broker_host::PrintReport(report, text, options.count("quiet") == 0);
    fflush(text);

    int status = report.ok() ? 0 : 1;
    if (!jsonFile.empty() && !WriteFile(jsonFile, broker_host::ReportJson(report))) {
        fprintf(stderr, "broker-host: cannot write %s\n", jsonFile.c_str());
        status = 1;
    }
    if (!traceFile.empty() && !WriteFile(traceFile, broker_host::TraceJson(report))) {
        fprintf(stderr, "broker-host: cannot write %s\n", traceFile.c_str());
        status = 1;
    }
    if (!svgFile.empty() && !broker_host::WriteTimelineSvg(report, svgFile, &error)) {
        fprintf(stderr, "broker-host: %s\n", error.c_str());
        status = 1;
    }
    if (!pngFile.empty() && !broker_host::WriteTimelinePng(report, pngFile, &error)) {
        fprintf(stderr, "broker-host: %s\n", error.c_str());
        status = 1;
    }
    if (!svgFile.empty() || !pngFile.empty()) broker_host::ReleaseDrawingCaches();
    return status;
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
