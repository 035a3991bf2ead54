// A German locale (decimal comma) compiled with localedef into a folder of
// our own, so that no root access and no locale installed on the machine is
// needed: the tests that say "the same in every locale" then meet a comma.
// Used by pointing LOCPATH at folder() and asking for `name`.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

class CommaLocale {
public:
    static constexpr const char *name = "de_DE.UTF-8";

    CommaLocale() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "stepchart-locale-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            why_ = "no temporary folder for the locale";
            return;
        }
        folder_ = pattern;
        const std::filesystem::path target = folder_ / name;
        const std::string command =
            "localedef -i de_DE -f UTF-8 '" + target.string() + "' >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        std::error_code ignored;
        if (!std::filesystem::exists(target / "LC_NUMERIC", ignored))
            why_ =
                "no decimal-comma locale could be made (localedef -i de_DE -f UTF-8 ended with "
                "status " +
                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : status) +
                "; it needs the locales package's de_DE source)";
    }
    ~CommaLocale() {
        std::error_code ignored;
        if (!folder_.empty())
            std::filesystem::remove_all(folder_, ignored);
    }
    CommaLocale(const CommaLocale &) = delete;
    CommaLocale &operator=(const CommaLocale &) = delete;

    bool made() const { return why_.empty(); }
    // Why it could not be made, for the skip.
    const std::string &why() const { return why_; }
    // The folder LOCPATH must name.
    const std::filesystem::path &folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::string why_;
};

} // namespace testsupport
