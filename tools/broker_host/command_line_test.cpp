// broker-host's command line and its outputs, run as a program: outputs
// that would overwrite the scenario or each other, writes that fail (a file
// size limit stands for a full disk), SIGINT in a long wait, refusals in the
// middle of a play, and the help.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/file_text.h"

namespace json = boost::json;

namespace {

const std::string kProgram = BROKER_HOST_PROGRAM;
const std::string kExamples = BROKER_HOST_EXAMPLES;

using broker_testing::ReadFile;
using broker_testing::WriteFile;

class CommandLineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/broker_host_command_line.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        WriteFile(Path("g.json"), ReadFile(kExamples + "/overwrite.json"));
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // Runs broker-host with `args` after the shell commands `before`; returns
    // its exit status and keeps its output (in files outside the folder).
    int Run(const std::string& args, const std::string& before = "") {
        const std::string command =
            before + "'" + kProgram + "' " + args + " >'" + dir_ + ".out' 2>'" + dir_ + ".err'";
        const int status = system(command.c_str());
        out_ = ReadFile(dir_ + ".out");
        err_ = ReadFile(dir_ + ".err");
        unlink((dir_ + ".out").c_str());
        unlink((dir_ + ".err").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The names in the folder.
    std::set<std::string> Files() const {
        std::set<std::string> names;
        FILE* list = popen(("ls -A '" + dir_ + "'").c_str(), "r");
        char line[4096];
        while (fgets(line, sizeof(line), list) != nullptr) {
            names.insert(std::string(line, strcspn(line, "\n")));
        }
        pclose(list);
        return names;
    }

    std::string dir_;
    std::string out_;
    std::string err_;
};

TEST_F(CommandLineTest, AnOutputThatIsTheScenarioOrAnotherOutputIsRefused) {
    const std::string scenario = ReadFile(Path("g.json"));
    ASSERT_EQ(link(Path("g.json").c_str(), Path("hard.json").c_str()), 0);
    ASSERT_EQ(symlink("g.json", Path("soft.json").c_str()), 0);
    WriteFile(Path("old.json"), "old");
    const std::string g = " '" + Path("g.json") + "'";
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"--json '" + Path("g.json") + "'" + g,
         "--json: " + Path("g.json") + " is the scenario file"},
        {"--trace '" + dir_ + "/./g.json'" + g, " is the scenario file"},
        {"--svg '" + Path("hard.json") + "'" + g,
         "--svg: " + Path("hard.json") + " is the scenario file"},
        {"--json '" + Path("soft.json") + "'" + g, " is the scenario file"},
        {"--json '" + Path("x") + "' --trace '" + Path("x") + "'" + g,
         "--trace: " + Path("x") + " is the file of --json already"},
        {"--json '" + Path("x") + "' --trace '" + dir_ + "/../" + dir_.substr(dir_.rfind('/') + 1) +
             "/x'" + g,
         " is the file of --json already"},
        {"--png '" + Path("p") + "' --svg '" + dir_ + "//p'" + g,
         "--png: " + Path("p") + " is the file of --svg already"},
        {"--json '" + Path("old.json") + "' --svg '" + dir_ + "/./old.json'" + g,
         " is the file of --json already"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(Run(c.args), 2);
        EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
        EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
        EXPECT_EQ(out_, "");
        EXPECT_EQ(ReadFile(Path("g.json")), scenario);
        EXPECT_EQ(ReadFile(Path("old.json")), "old");
        EXPECT_EQ(Files(), (std::set<std::string>{"g.json", "hard.json", "soft.json", "old.json"}));
    }
}

// A write that fails leaves the file as it was and no temporary file, says
// why, and the text does not end "OK". Once writes succeed, each file is
// replaced whole and keeps its permissions.
TEST_F(CommandLineTest, AnOutputIsWrittenWholeOrLeftAsItWas) {
    const std::string outputs = " --json '" + Path("r.json") + "' --trace '" + Path("t.json") +
                                "' --svg '" + Path("t.svg") + "' --png '" + Path("t.png") + "'";
    const std::string scenario = " -q '" + kExamples + "/quickstart.json'";
    for (const char* name : {"r.json", "t.json", "t.svg", "t.png"}) {
        WriteFile(Path(name), std::string("before ") + name);
        ASSERT_EQ(chmod(Path(name).c_str(), 0640), 0);
    }
    const std::set<std::string> files = Files();
    // 8 blocks of 512 or 1024 bytes: more than the summary, less than any output.
    EXPECT_EQ(Run(scenario + outputs, "ulimit -f 8; trap '' XFSZ; "), 1) << out_ << err_;
    for (const char* option : {"--json", "--trace", "--svg", "--png"}) {
        EXPECT_NE(err_.find(std::string(option) + ": cannot write "), std::string::npos)
            << option << "\n"
            << err_;
    }
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 4) << err_;
    EXPECT_NE(err_.find("--json: cannot write " + Path("r.json") + " (File too large)"),
              std::string::npos)
        << err_;
    EXPECT_NE(out_.find("problem: --svg: cannot write " + Path("t.svg") + " ("), std::string::npos)
        << out_;
    EXPECT_EQ(out_.substr(out_.size() - 7), "NOT OK\n") << out_;
    for (const char* name : {"r.json", "t.json", "t.svg", "t.png"}) {
        EXPECT_EQ(ReadFile(Path(name)), std::string("before ") + name);
    }
    EXPECT_EQ(Files(), files);

    ASSERT_EQ(Run(scenario + outputs), 0) << out_ << err_;
    EXPECT_EQ(out_.substr(out_.size() - 3), "OK\n");
    EXPECT_TRUE(json::parse(ReadFile(Path("r.json"))).at("ok").as_bool());
    EXPECT_TRUE(json::parse(ReadFile(Path("t.json"))).as_object().contains("traceEvents"));
    EXPECT_EQ(ReadFile(Path("t.png")).substr(1, 3), "PNG");
    EXPECT_NE(ReadFile(Path("t.svg")).find("</svg>"), std::string::npos);
    for (const char* name : {"r.json", "t.json", "t.svg", "t.png"}) {
        struct stat info;
        ASSERT_EQ(stat(Path(name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0640u) << name;
    }
    EXPECT_EQ(Files(), files);
}

// SIGINT stops a wait of an hour: the module is shut down, the report of
// what was played is printed and written, and the status is 128 + SIGINT.
TEST_F(CommandLineTest, AnInterruptEndsALongWaitWithTheReport) {
    WriteFile(Path("wait.json"),
              R"({"commands": {"news": 5000}, "steps": [{"wait_for": )"
              R"({"command": "news", "calls": 1, "timeout_ms": 3600000}}, {"note": "after"}]})");
    const std::string json = Path("r.json");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int out = open((dir_ + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open((dir_ + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        execl(kProgram.c_str(), kProgram.c_str(), Path("wait.json").c_str(), "--json", json.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Once the program catches SIGINT and the module's threads are there
    // (its ten workers and the scheduler), the play is at its wait or about
    // to be: an interrupt before the wait stops the play all the same.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        const std::string status = ReadFile("/proc/" + std::to_string(child) + "/status");
        std::smatch caught, threads;
        ready = std::regex_search(status, caught, std::regex("SigCgt:\\s*([0-9a-f]+)")) &&
                (std::stoull(caught[1], nullptr, 16) & (1ull << (SIGINT - 1))) != 0 &&
                std::regex_search(status, threads, std::regex("Threads:\\s*([0-9]+)")) &&
                std::stoi(threads[1]) >= 12;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ready);
    ASSERT_EQ(kill(child, SIGINT), 0);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the interrupt did not end the play";
    }
    const std::string out = ReadFile(dir_ + ".out");
    const std::string err = ReadFile(dir_ + ".err");
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT) << out << err;
    EXPECT_NE(out.find("  problem: interrupted (SIGINT) "), std::string::npos) << out;
    EXPECT_NE(out.find("handles held: 0"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 7), "NOT OK\n") << out;
    json::value report = json::parse(ReadFile(json));
    const json::array& problems = report.at("summary").at("problems").as_array();
    ASSERT_EQ(problems.size(), 1u) << problems;
    EXPECT_EQ(problems[0].as_string().find("interrupted (SIGINT)"), 0u) << problems;
    // The note after the wait was not played.
    for (const json::value& call : report.at("calls").as_array()) {
        EXPECT_NE(call.at("detail"), "after");
    }
    unlink((dir_ + ".out").c_str());
    unlink((dir_ + ".err").c_str());
}

// Refused in the middle of the play, or by a listed module: one line that
// names the scenario file, exit 2, and no output written or touched.
TEST_F(CommandLineTest, RefusalsDuringThePlayNameTheScenarioAndWriteNothing) {
    WriteFile(Path("loop.json"),
              R"({"commands": {"news": 5000}, "interfaces": [{"name": "echo", "module": 10, )"
              R"("interface": 1, "actions": [{"deliver": "news"}]}], )"
              R"("steps": [{"subscribe": "echo", "ids": ["news"]}, {"deliver": "news"}]})");
    WriteFile(Path("notes.so"), "not a module\n");
    WriteFile(Path("listed.json"),
              R"({"modules": [{"name": "notes", "file": "notes.so"}], "steps": []})");
    WriteFile(Path("r.json"), "before");
    const std::set<std::string> files = Files();
    struct Case {
        std::string scenario;
        std::string message;
    } cases[] = {
        {"loop.json",
         "broker-host: " + Path("loop.json") +
             ": steps[1]: the actions nest more than 16 calls deep (interfaces[0].actions[0] 17 "
             "times): the play stopped there\n"},
        {"listed.json",
         "broker-host: " + Path("listed.json") + ": modules[0] (\"notes\"): cannot load module"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        EXPECT_EQ(Run("'" + Path(c.scenario) + "' --json '" + Path("r.json") + "' --svg '" +
                      Path("t.svg") + "'"),
                  2);
        EXPECT_EQ(err_.rfind(c.message, 0), 0u) << err_;
        EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
        EXPECT_EQ(out_, "");
        EXPECT_EQ(ReadFile(Path("r.json")), "before");
        EXPECT_EQ(Files(), files);
    }
}

TEST_F(CommandLineTest, EmptyPathsAreRefused) {
    for (const char* option : {"--json", "--trace", "--svg", "--png", "--module"}) {
        SCOPED_TRACE(option);
        EXPECT_EQ(Run(std::string(option) + " '' '" + Path("g.json") + "'"), 2);
        EXPECT_EQ(err_, std::string("broker-host: ") + option + ": an empty path (see --help)\n");
        EXPECT_EQ(out_, "");
    }
}

// The help names the reference as a file that is there: in the source tree
// for a broker-host in its build tree (an installed one names the installed
// docs).
TEST_F(CommandLineTest, TheHelpNamesTheReferencePageWhereItIs) {
    ASSERT_EQ(Run("--help"), 0);
    std::smatch page;
    ASSERT_TRUE(
        std::regex_search(out_, page, std::regex("described in (/\\S+broker-host\\.md)\\.")))
        << out_;
    struct stat info;
    EXPECT_EQ(stat(page[1].str().c_str(), &info), 0) << page[1];
}

}  // namespace
