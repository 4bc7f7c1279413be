// The whole text of a file, read or written in binary mode, for tests that
// check what a program wrote or hand it an input of their own. A file that
// cannot be read reads as empty text; the test's own checks then fail on it.
//
// Plain functions; any thread.
#ifndef TESTS_SUPPORT_FILE_TEXT_H_
#define TESTS_SUPPORT_FILE_TEXT_H_

#include <fstream>
#include <sstream>
#include <string>

namespace broker_testing {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace broker_testing

#endif  // TESTS_SUPPORT_FILE_TEXT_H_
