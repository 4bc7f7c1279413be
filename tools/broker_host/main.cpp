// broker-host: loads a module into the reference host, plays a scenario
// against it, unloads it and reports what crossed the host.
//
// Exit status: 0 when the scenario played and the end was clean (no handle
// held, no message alive, no problem), 1 when it played but was not clean,
// 2 for a bad command line or a bad scenario, or a module of the scenario's
// "modules" that could not take part (nothing is left loaded).
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/program_options.hpp>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "broker_host/player.h"
#include "broker_host/report.h"
#include "broker_host/scenario.h"
#include "broker_host/timeline.h"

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

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out.flush());
}

int Main(int argc, char** argv) {
    po::options_description visible(
        "Usage: broker-host [options] SCENARIO.json\n"
        "\n"
        "Loads the module, initialises it, plays the scenario, uninitialises and\n"
        "unloads it, then prints every call that crossed the host and a summary.\n"
        "\n"
        "Options");
    std::string module, jsonFile, svgFile, pngFile;
    visible.add_options()                       //
        ("help,h", "print this help and exit")  //
        ("module", po::value<std::string>(&module)->value_name("PATH"),
         "the module to load (default: the scenario's \"module\", else the broker built or "
         "installed with this program)")  //
        ("json", po::value<std::string>(&jsonFile)->value_name("FILE"),
         "write the report as JSON")  //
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
               "bad command line or scenario (nothing is loaded then).\n"
               "Scenarios are described in README.md (\"broker-host\").\n";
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
    if (module.empty()) module = scenario.module.empty() ? DefaultModule() : scenario.module;
    if (!IsFile(module)) {
        fprintf(stderr, "broker-host: --module: no module file at %s\n", module.c_str());
        return 2;
    }

    broker_host::Report report;
    try {
        report = broker_host::Play(scenario, module);
    } catch (const broker_host::PlayRefused& e) {
        fprintf(stderr, "broker-host: %s\n", e.what());
        return 2;
    }
    broker_host::PrintReport(report, stdout, options.count("quiet") == 0);
    fflush(stdout);

    int status = report.ok() ? 0 : 1;
    std::string error;
    if (!jsonFile.empty() && !WriteFile(jsonFile, broker_host::ReportJson(report))) {
        fprintf(stderr, "broker-host: cannot write %s\n", jsonFile.c_str());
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
