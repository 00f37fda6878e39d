// ctest: udp-ports
// `cmake --install` below a temporary DESTDIR (the dissector goes to the
// system's Wireshark folder, outside the prefix), and the manual pages: they
// render without warnings and document every command the programs' shells offer.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "child_process.h"
#include "subprocess.h"

namespace fs = std::filesystem;

namespace {

const std::string kBuild = IB_BUILD_DIR;
const std::string kSource = IB_SOURCE_DIR;

bool built(const std::string &program) { return access((kBuild + "/" + program).c_str(), X_OK) == 0; }

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        destdir_ = ibtest::make_temp_dir("install");
        ASSERT_FALSE(destdir_.empty());
        prefix_ = destdir_ + kPrefix;
        int st = 0;
        out_ = ibtest::run("DESTDIR='" + destdir_ + "' cmake --install '" + kBuild +
                               "' --prefix " + kPrefix + " 2>&1",
                           &st);
        ASSERT_EQ(exit_code(st), 0) << out_;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(destdir_, ec);
    }
    // The one file of that name below DESTDIR, or "".
    std::string find(const std::string &name) const {
        for (const auto &e : fs::recursive_directory_iterator(destdir_))
            if (e.path().filename() == name)
                return e.path().string();
        return {};
    }
    static constexpr const char *kPrefix = "/usr/local";
    std::string destdir_, prefix_, out_;
};

// The folder tshark loads Lua plugins from for every user, or "".
std::string wireshark_global_lua_folder() {
    std::string folders = ibtest::run("tshark -G folders 2>/dev/null");
    const std::string label = "Global Lua Plugins:";
    size_t at = folders.find(label);
    if (at == std::string::npos)
        return {};
    size_t from = folders.find_first_not_of(" \t", at + label.size());
    size_t eol = folders.find('\n', from);
    return folders.substr(from, eol == std::string::npos ? std::string::npos : eol - from);
}

TEST_F(Install, PutsPagesAndDissectorInTheUsualPlaces) {
    for (const char *page : {"ibcontroller.1", "ibagent.1"}) {
        std::string path = prefix_ + "/share/man/man1/" + page;
        EXPECT_TRUE(fs::is_regular_file(path)) << path << "\n" << out_;
        EXPECT_EQ(ibtest::read_file(path), ibtest::read_file(kSource + "/man/" + page));
    }
    std::string lua = find("infoblock.lua");
    ASSERT_FALSE(lua.empty()) << out_;
    EXPECT_NE(lua.find("/wireshark/plugins/infoblock.lua"), std::string::npos) << lua;
    if (!ibtest::have_program("tshark")) {
        EXPECT_TRUE(lua.rfind(prefix_ + "/lib", 0) == 0) << lua;
        GTEST_SKIP() << "tshark not installed: the installed dissector was not loaded";
    }
    // Where a plain install puts it, Wireshark looks (the build tree was
    // configured on this machine, with this tshark).
    std::string folder = wireshark_global_lua_folder();
    ASSERT_FALSE(folder.empty()) << ibtest::run("tshark -G folders 2>&1");
    EXPECT_EQ(lua, destdir_ + folder + "/infoblock.lua") << out_;
    // Wireshark accepts the installed file (-G must come first) and registers the protocol's fields.
    std::string fields = ibtest::run("tshark -G fields -X lua_script:'" + lua + "' 2>&1");
    EXPECT_NE(fields.find("infoblock.crc.status"), std::string::npos);
    EXPECT_NE(fields.find("infoblock.state.em"), std::string::npos);
}

TEST_F(Install, InstalledProgramsRunFromThePrefix) {
    if (!built("ibcontroller") || !built("ibagent"))
        GTEST_SKIP() << "programs not built";
    struct Case {
        const char *program, *option;
    } cases[] = {{"ibcontroller", "--nodeid"}, {"ibagent", "--client"}};
    for (const auto &c : cases) {
        std::string bin = prefix_ + "/bin/" + c.program;
        ASSERT_EQ(access(bin.c_str(), X_OK), 0) << bin << "\n" << out_;
        int st = 0;
        std::string usage = ibtest::run("'" + bin + "' -h </dev/null 2>&1", &st);
        EXPECT_EQ(exit_code(st), 0) << usage;
        EXPECT_NE(usage.find(c.option), std::string::npos) << usage;
    }
}

// Rendered text of a page, and what groff/man said about it on standard error.
struct Rendered {
    std::string text, warnings;
};

Rendered render(const std::string &page) {
    std::string dir = ibtest::make_temp_dir("man");
    Rendered r;
    ibtest::run("MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l '" + page + "' >'" + dir +
                "/out' 2>'" + dir + "/err'");
    r.text = ibtest::read_file(dir + "/out");
    r.warnings = ibtest::read_file(dir + "/err");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return r;
}

class ManualPage : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        if (!ibtest::have_program("man") || !ibtest::have_program("groff"))
            GTEST_SKIP() << "man/groff not installed (scripts/deps installs them when run as root)";
        page_ = kSource + "/man/" + GetParam() + ".1";
    }
    std::string page_;
};

TEST_P(ManualPage, RendersCleanlyWithAllSections) {
    Rendered r = render(page_);
    EXPECT_EQ(r.warnings, "");
    for (const char *section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "PORTS",
                                "SHELL COMMANDS", "EXIT STATUS", "EXAMPLES", "SEE ALSO"})
        EXPECT_NE(r.text.find(std::string("\n") + section + "\n"), std::string::npos) << section;
    // Escapes that went wrong show up as stray backslashes or font requests.
    EXPECT_EQ(r.text.find("\\f"), std::string::npos);
    EXPECT_EQ(r.text.find("\\-"), std::string::npos);
}

// Every command listed by the running program's HELP is in its page.
TEST_P(ManualPage, DocumentsEveryShellCommand) {
    std::string program = GetParam();
    if (!built(program))
        GTEST_SKIP() << program << " not built";
    std::string dir = ibtest::make_temp_dir("help");
    std::vector<std::string> argv = {kBuild + "/" + program};
    if (program == "ibcontroller")
        argv.insert(argv.end(), {"-n", "7e"}); // no agent talks to this node
    ChildProcess c;
    ASSERT_TRUE(c.start_logged(argv, dir + "/log"));
    ASSERT_TRUE(c.send("HELP\nEXIT\n"));
    int st = c.wait_exit(10000); // killed when it runs out
    std::string log = ibtest::read_file(dir + "/log");
    std::error_code ec;
    fs::remove_all(dir, ec);
    ASSERT_NE(st, -1) << "did not end on EXIT:\n" << log;

    // HELP prints a command as its name right-aligned in 20 columns and a tab.
    std::set<std::string> names;
    std::regex entry("^ *([A-Z][A-Z0-9]*)\t.*");
    std::istringstream lines(log);
    std::smatch m;
    for (std::string l; std::getline(lines, l);)
        if (std::regex_match(l, m, entry))
            names.insert(m[1]);
    ASSERT_GE(names.size(), 10u) << log;
    std::string text = render(page_).text;
    for (const auto &name : names)
        EXPECT_NE(text.find(name), std::string::npos) << name << " missing from " << page_;
}

INSTANTIATE_TEST_SUITE_P(Pages, ManualPage, ::testing::Values("ibcontroller", "ibagent"));

} // namespace
