// The command shell: word splitting, dispatch, the built-ins and completion in
// process; line editing, history and completion as a person types them in a
// pseudo-terminal, and a script driving it through a pipe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "cli.h"
#include "time_scale.h"

namespace {

// ---- The shell as a separate process ---------------------------------------
// The test binary runs itself with IB_CLI_CHILD set: it then starts the shell
// over a small table and never reaches the tests.

int print_words(InputLine *line) {
    // The Script and Terminal tests compare this text exactly. Each word stands in brackets, with
    // q: in front if it was quoted, so IbDbg 1 "Mixed Case" comes out as words 3: [IBDBG] [1]
    // [q:Mixed Case]. The command name counts as a word.
    printf("words %d:", line->NumWords);
    for (int32_t i = 0; i < line->NumWords; i++)
        printf(" [%s%s]", line->Quoted[i] ? "q:" : "", line->Words[i]);
    printf("\n");
    return 0;
}

// The non-zero result is what marks the line as failed, which makes a shell in bail mode stop. The
// printed count includes the command name, so "fail now" prints failing 2.
int fail(InputLine *line) {
    printf("failing %d\n", line->NumWords);
    return 1;
}

// A record with a null handler is a section heading, not a command. Tests spell out the words and
// counts this table prints, so a change here has to be carried into their expected text.
const cli_command child_table[] = {
    {"Infoblocks", "Infoblocks Commands", nullptr},
    {"IBDBG", "Toggle Infoblock Debug", print_words},
    {"IBGET", "Show infoblock blocks", print_words},
    {"IBSET", "Write Infoblock", print_words},
    {"ECHO", "Print the words", print_words},
    {"FAIL", "A command that fails", fail},
};

// IB_CLI_CHILD=bail, =echo or =bail,echo: the shell's modes.
struct ChildShell {
    // Runs during static initialisation, before main. In a normal test run the variable is unset
    // and it returns at once; in a child it never returns, so gtest never starts there.
    ChildShell() {
        const char *mode = getenv("IB_CLI_CHILD");
        if (!mode)
            return;
        // Stdout on a pipe is fully buffered by default. Line buffering lets each finished line
        // reach the parent while the child still runs, which the first Script test waits for.
        setvbuf(stdout, nullptr, _IOLBF, 0);
        // The value is searched for substrings, so "bail,echo" sets both flags, and a value with
        // neither, such as "1", starts the shell with no mode set.
        cli_set_mode((strstr(mode, "bail") ? CLI_BAIL : 0) | (strstr(mode, "echo") ? CLI_ECHO : 0));
        start_cli(child_table, sizeof(child_table) / sizeof(child_table[0]));
        // If start_cli returns, this loop keeps the constructor from finishing, so main and the
        // tests are not reached. The process has to be ended from elsewhere, by exit or a signal.
        for (;;)
            pause();
    }
} child_shell;

// readlink writes no terminating zero, so the string is built from the returned length. A failed
// call gives an empty path.
std::string self_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// ---- In process ------------------------------------------------------------

struct SplitCase {
    // Becomes the last part of the gtest test name, so it may hold only letters, digits and
    // underscores and must differ from the other cases.
    const char *name;
    const char *line;
    std::vector<std::string> words;
    // Runs parallel to words: one 0 or 1 for each expected word, so both lists must have the same
    // length.
    std::vector<int> quoted;
};

class SplitWords : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitWords, GivesTheWordsAndTheirQuoting) {
    const SplitCase &c = GetParam();
    InputLine line = {};
    // The struct is zeroed first and one byte is held back, so the copied text stays terminated
    // even if it fills the buffer.
    strncpy(line.Line, c.line, sizeof(line.Line) - 1);
    cli_split_words(&line);
    // Has to stop the test on a mismatch: with fewer words than expected, the loop below would go
    // on to compare slots that were never filled.
    ASSERT_EQ(line.NumWords, static_cast<int32_t>(c.words.size()));
    for (size_t i = 0; i < c.words.size(); i++) {
        ASSERT_NE(line.Words[i], nullptr) << i;
        EXPECT_EQ(line.Words[i], c.words[i]) << i;
        EXPECT_EQ(line.Quoted[i], c.quoted[i]) << i;
        // Words are not separate allocations: each pointer must lie within the line's own buffer.
        // A copy of the struct would therefore still point into the original.
        EXPECT_GE(line.Words[i], line.Line);
        EXPECT_LT(line.Words[i], line.Line + sizeof(line.Line));
    }
    // Slots past the last word must be null, so a handler can tell a missing argument from the
    // pointer alone. Two words leave slots 2 up to CLI_MAX_WORDS - 1 to check.
    for (size_t i = c.words.size(); i < CLI_MAX_WORDS; i++)
        EXPECT_EQ(line.Words[i], nullptr) << i;
}

// The literal "\x01" "c  d" is in two pieces because a hex escape takes in every hex digit that
// follows, and c is one. In the case ab"cd" ef the quote ends the word ab and the quoted cd is
// dropped, leaving ab and ef.
INSTANTIATE_TEST_SUITE_P(
    Lines, SplitWords,
    ::testing::Values(
        SplitCase{"QuotedTextIsOneWord", "ibset 5 s \"hello world\"",
                  {"ibset", "5", "s", "hello world"}, {0, 0, 0, 1}},
        SplitCase{"ControlCharactersSeparate", "a\tb\x01" "c  d", {"a", "b", "c", "d"},
                  {0, 0, 0, 0}},
        SplitCase{"QuoteInsideAWordEndsIt", "ab\"cd\" ef", {"ab", "ef"}, {0, 0}},
        SplitCase{"EmptyQuotesGiveNoWord", "\"\" abc", {"abc"}, {0}},
        SplitCase{"OnlyQuotesGiveNothing", "\"\"", {}, {}},
        SplitCase{"BlankInsideQuotesIsKept", "x \" lead\"", {"x", " lead"}, {0, 1}},
        SplitCase{"UnclosedQuoteRunsToTheEnd", "x \"a b", {"x", "a b"}, {0, 1}},
        SplitCase{"SeventeenWordsGiveSixteen", "a b c d e f g h i j k l m n o p q",
                  {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
                   "p"},
                  std::vector<int>(16, 0)}),
    [](const ::testing::TestParamInfo<SplitCase> &info) { return info.param.name; });

// What the recording command saw, one entry per call.
struct Call {
    std::vector<std::string> words;
    std::vector<int> quoted;
};
// Shared by all the tests that install record as a handler. SetUp empties it, so within a test its
// size is the number of handler calls so far.
std::vector<Call> calls;

// Copies the words into strings, because the pointers lead into the line's buffer and need not
// outlive the call. Returning 0 makes the line count as a success.
int record(InputLine *line) {
    Call c;
    for (int32_t i = 0; i < line->NumWords; i++) {
        c.words.emplace_back(line->Words[i]);
        c.quoted.push_back(line->Quoted[i]);
    }
    calls.push_back(c);
    return 0;
}

// The heading comes first, so the three commands form a section of their own in the help text. The
// count passed in SetUp must follow any change in the number of records.
const cli_command program_table[] = {
    {"Infoblocks", "Infoblocks Commands", nullptr},
    {"IBDBG", "Toggle Infoblock Debug", record},
    {"IBGET", "Show infoblock blocks", record},
    {"IBSET", "Write Infoblock", record},
};

// A table whose first record is a command, not a heading of its own.
const cli_command headless_table[] = {
    {"IBDBG", "Toggle Infoblock Debug", record},
    {"Other", "Other Commands", nullptr},
    {"OTHERCMD", "another", record},
};

class Shell : public ::testing::Test {
protected:
    // The command table belongs to the whole process and some tests replace it, so it is installed
    // again before each test. The usage table and the line history are not reset here.
    void SetUp() override {
        calls.clear();
        cli_set_commands(program_table, 4);
    }
    // Returns only what the line wrote to stdout. The result of cli_run_line is dropped and stderr
    // is not captured, so tests that need either go to the call or the stream themselves.
    std::string run(const char *text) {
        ::testing::internal::CaptureStdout();
        cli_run_line(text);
        fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
    // The name is right-aligned in 20 columns, so HELP is preceded by 16 blanks. The Terminal test
    // spells out the same line by hand.
    static std::string cmd_line(const char *name, const char *help) {
        char buf[256];
        snprintf(buf, sizeof(buf), "%20s\t%s\n", name, help);
        return buf;
    }
    // The two leading newlines belong to the heading, so expected texts can simply be joined. A
    // name shorter than 10 characters is padded on the left: BUILTIN gets three blanks.
    static std::string heading(const char *name, const char *help) {
        char buf[256];
        snprintf(buf, sizeof(buf), "\n\n---------- [%10s] %20s ----------\n", name, help);
        return buf;
    }
    static std::string builtins() {
        return heading("BUILTIN", "Built-in") + cmd_line("HELP", "Display this help") +
               cmd_line("HISTORY", "show cmd history") + cmd_line("CLEAR", "clear screen") +
               cmd_line("EXIT", "exit program") + cmd_line("QUIT", "quit program");
    }
    // The built-ins come ahead of the program's own table, and the commands keep their table
    // order. It describes program_table only and does not fit a test that installs another table.
    static std::string whole_table() {
        return builtins() + heading("Infoblocks", "Infoblocks Commands") +
               cmd_line("IBDBG", "Toggle Infoblock Debug") +
               cmd_line("IBGET", "Show infoblock blocks") + cmd_line("IBSET", "Write Infoblock");
    }
};

TEST_F(Shell, CommandNameMatchesInAnyCaseAndArrivesUpperCase) {
    for (const char *text : {"ibdbg 1", "IBDBG 1", "IbDbg 1", "  ibdbg   1  \t"}) {
        calls.clear();
        // The handler prints nothing, so this lone newline comes from the shell itself, which
        // writes it ahead of the command's own output.
        EXPECT_EQ(run(text), "\n") << text;
        ASSERT_EQ(calls.size(), 1u) << text;
        EXPECT_EQ(calls[0].words, (std::vector<std::string>{"IBDBG", "1"})) << text;
    }
}

TEST_F(Shell, QuotedWordsKeepTheirCaseOthersAreUpperCased) {
    // The unquoted s arrives as S, while "Hello World" keeps its case and is flagged. A handler
    // that takes free text therefore needs it quoted to get it unchanged.
    run("ibset 5 s \"Hello World\" tail");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].words,
              (std::vector<std::string>{"IBSET", "5", "S", "Hello World", "TAIL"}));
    EXPECT_EQ(calls[0].quoted, (std::vector<int>{0, 0, 0, 1, 0}));
}

TEST_F(Shell, SeventeenWordsReachTheCommandAsSixteen) {
    run("ibdbg 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].words.size(), 16u);
    // The command name fills slot 0, so slot i holds the number i + 1: the last slot, 15, holds
    // 16, and 17 is dropped without failing the line.
    EXPECT_EQ(calls[0].words[15], "16");
}

TEST_F(Shell, LongLineIsCutTo255Characters) {
    // This makes 306 characters. The cut keeps 255, of which "ibdbg " takes 6, so 249 letters
    // remain in the second word.
    std::string text = "ibdbg " + std::string(300, 'a');
    run(text.c_str());
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].words.size(), 2u);
    EXPECT_EQ(calls[0].words[1], std::string(255 - 6, 'A'));
}

TEST_F(Shell, AnswersWhatNoCommandHandles) {
    // A blank line prints nothing, not even the newline that precedes a command. An unknown name
    // gets its answer without that newline, while a heading is found by name in any case and then
    // reported for its null handler.
    struct {
        const char *text;
        const char *output;
    } cases[] = {
        {"", ""},
        {"   \t  ", ""},
        {"nosuch 1", " [invalid]\n"},  // the bell rings only on a terminal
        {"\"\"", "InputLine.Words[0] is NULL!\n"},
        {"infoblocks", "\nNull function\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(c.text), c.output) << '"' << c.text << '"';
    EXPECT_TRUE(calls.empty());
}

TEST_F(Shell, HelpForms) {
    EXPECT_EQ(run("help help"), "\n" + cmd_line("HELP", "Display this help"));
    EXPECT_EQ(run("help ibget"), "\n" + cmd_line("IBGET", "Show infoblock blocks"));
    // A heading shows its own section only.
    EXPECT_EQ(run("help builtin"), "\n" + builtins());
    // Names are matched exactly: the unquoted argument is upper case.
    EXPECT_EQ(run("help \"Infoblocks\""),
              "\n" + heading("Infoblocks", "Infoblocks Commands") +
                  cmd_line("IBDBG", "Toggle Infoblock Debug") +
                  cmd_line("IBGET", "Show infoblock blocks") +
                  cmd_line("IBSET", "Write Infoblock"));
    // Anything that does not name exactly one record falls back to the whole table. "help
    // infoblocks" is among them because its argument becomes INFOBLOCKS, which differs from the
    // heading Infoblocks.
    for (const char *text : {"help", "help nosuch", "help help ibget", "help infoblocks"})
        EXPECT_EQ(run(text), "\n" + whole_table()) << text;
}

TEST_F(Shell, HelpBuiltinRunsOnIntoATableWithoutItsOwnHeading) {
    // A section runs up to the next heading. IBDBG stands before the heading Other, so it is
    // listed with the built-ins, while OTHERCMD after it is not.
    cli_set_commands(headless_table, 3);
    EXPECT_EQ(run("help builtin"), "\n" + builtins() + cmd_line("IBDBG", "Toggle Infoblock Debug"));
}

TEST_F(Shell, ClearOnlyWithoutArguments) {
    // The escape sequence is the ANSI code that erases the whole display. With an argument only
    // the shell's newline is left.
    EXPECT_EQ(run("clear"), "\n\033[2J");
    EXPECT_EQ(run("clear now"), "\n");
}

TEST_F(Shell, ExitAndQuitEndTheProcessWithStatusZero) {
    for (const char *text : {"exit", "QUIT", "exit 5", "quit now please"}) {
        // EXPECT_EXIT runs the line in a child process, so the exit does not end the test run.
        // Arguments have no effect: "exit 5" still ends with status 0.
        EXPECT_EXIT(cli_run_line(text), ::testing::ExitedWithCode(0), "") << text;
    }
}

TEST_F(Shell, HistoryExpansionRepeatsAndRefuses) {
    run("ibget 42");
    ASSERT_EQ(calls.size(), 1u);
    // Repeats the newest history line, so it depends on the run just before it. The expanded text
    // then goes through splitting and dispatch like a typed line, and the handler sees IBGET and
    // 42.
    run("!!");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].words, (std::vector<std::string>{"IBGET", "42"}));

    ::testing::internal::CaptureStderr();
    // A failed expansion must not reach a handler: the call count stays at 2, stdout stays empty,
    // not even a newline, and the message goes to stderr.
    std::string out = run("!nosuchevent");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("Event not found"), std::string::npos) << err;

    // ":p" shows the expansion instead of running it.
    ::testing::internal::CaptureStderr();
    // Finds the newest line starting with ibget. The expansion is shown on stderr as it was typed,
    // in lower case, since upper-casing is part of running a line.
    run("!ibget:p");
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(err, "ibget 42\n");
}

TEST_F(Shell, TableKeepsAtMost250ProgramRecords) {
    static std::vector<std::string> names;
    std::vector<cli_command> big;
    names.clear();
    // All names are made before any c_str() is taken in the next loop. Growing the vector moves
    // its strings, which would leave earlier pointers dangling if both were done in one loop.
    for (int i = 0; i < 300; i++)
        names.push_back("CMD" + std::to_string(i));
    for (int i = 0; i < 300; i++)
        big.push_back({names[i].c_str(), "numbered", record});
    // The return value is the number of records kept, not the number offered. Counting from 0,
    // cmd249 is the 250th and last one kept, and cmd250 is the first to be unknown.
    EXPECT_EQ(cli_set_commands(big.data(), 300), CLI_MAX_COMMANDS);
    run("cmd249");
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(run("cmd250"), " [invalid]\n");
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(Shell, LineFailsForUnknownCommandsExpansionErrorsAndFailedHandlers) {
    const cli_command table[] = {
        {"OKAY", "succeeds", record},
        {"FAIL", "fails", fail},
        {"Heading", "a heading", nullptr},
    };
    cli_set_commands(table, 3);
    struct {
        const char *text;
        // The expected result of cli_run_line: 0 for success, 1 for failure. Blank lines count as
        // successes, so they do not stop a script in bail mode; a heading or a line of empty
        // quotes counts as a failure.
        int failed;
    } cases[] = {
        {"okay 1", 0}, {"", 0}, {"   ", 0},     {"fail", 1},
        {"nosuch", 1}, {"\"\"", 1}, {"!nosuchevent", 1}, {"heading", 1},
    };
    for (const auto &c : cases) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int failed = cli_run_line(c.text);
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(failed, c.failed) << '"' << c.text << '"';
    }
}

TEST_F(Shell, HelpOfOneCommandShowsItsUsageLine) {
    // The second entry names a heading on purpose: its text must not appear when that section is
    // listed.
    const cli_usage_entry usage[] = {{"IBGET", "<node id> <block>"}, {"Infoblocks", "<not shown>"}};
    cli_set_usage(usage, 2);
    EXPECT_EQ(run("help ibget"),
              "\n" + cmd_line("IBGET", "Show infoblock blocks") + "Usage: IBGET <node id> <block>\n");
    EXPECT_EQ(run("help ibset"), "\n" + cmd_line("IBSET", "Write Infoblock")) << "no usage entry";
    EXPECT_EQ(run("help \"Infoblocks\""),
              "\n" + heading("Infoblocks", "Infoblocks Commands") +
                  cmd_line("IBDBG", "Toggle Infoblock Debug") +
                  cmd_line("IBGET", "Show infoblock blocks") + cmd_line("IBSET", "Write Infoblock"))
        << "a section lists its commands as before";
    EXPECT_EQ(run("help"), "\n" + whole_table()) << "the whole table as before";
    // SetUp does not touch the usage table, so without this the entries would carry over into
    // later tests, and the array they came from ends with this one.
    cli_set_usage(nullptr, 0);
}

struct NumberCase {
    const char *word;
    // Base 0 lets the prefix decide: 0x or 0X means hex, a leading 0 octal, anything else decimal.
    // So "017" gives 1 * 8 + 7 = 15, and "09" is refused because 9 is no octal digit.
    int base;
    // The largest value still accepted, the bound itself included: with 255, "255" is taken and
    // "256" refused.
    uint64_t max;
    bool taken;
    // Compared only when taken is true; refused cases carry 0 as a filler.
    uint64_t value;
};

TEST(ShellNumbers, OnlyAWholeWordOfDigitsWithinItsBoundIsANumber) {
    const NumberCase cases[] = {
        {"0", 10, 255, true, 0},
        {"255", 10, 255, true, 255},
        {"256", 10, 255, false, 0},           // bound off by one
        {"264", 10, UINT64_MAX, true, 264},
        {"1O", 10, UINT64_MAX, false, 0},     // letter O
        {"abc", 10, UINT64_MAX, false, 0},
        {"", 10, UINT64_MAX, false, 0},
        {"+5", 10, UINT64_MAX, false, 0},
        {"-5", 10, UINT64_MAX, false, 0},
        {" 5", 10, UINT64_MAX, false, 0},
        {"5 ", 10, UINT64_MAX, false, 0},
        {"0x10", 10, UINT64_MAX, false, 0},
        {"18446744073709551615", 10, UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", 10, UINT64_MAX, false, 0},  // beyond 64 bits
        {"4294967296", 10, UINT64_MAX, true, 4294967296ull},  // beyond 32 bits
        {"41", 16, 0xFF, true, 0x41},
        {"fF", 16, 0xFF, true, 0xFF},
        {"100", 16, 0xFF, false, 0},
        {"zz", 16, UINT64_MAX, false, 0},
        {"0x41", 16, UINT64_MAX, false, 0},   // no prefix in base 16
        {"-1", 16, UINT64_MAX, false, 0},
        {"0X3", 0, 100, true, 3},
        {"017", 0, 100, true, 15},
        {"09", 0, 100, false, 0},             // not octal
        {"0x", 0, 100, false, 0},
        {"12", 0, 100, true, 12},
    };
    for (const NumberCase &c : cases) {
        // A starting value that no case yields. A refused word must leave it in place, so callers
        // can keep a default in the variable before the call.
        uint64_t v = 12345;
        EXPECT_EQ(cli_parse_number(c.word, c.base, c.max, &v), c.taken)
            << '"' << c.word << "\" base " << c.base;
        EXPECT_EQ(v, c.taken ? c.value : 12345u) << '"' << c.word << "\": untouched when refused";
    }
    uint64_t v = 0;
    EXPECT_FALSE(cli_parse_number(nullptr, 10, UINT64_MAX, &v));
}

// A command's word at its bound is taken; one above it is refused, naming the bound.
TEST(ShellNumbers, CommandWordAtItsBoundIsTaken) {
    // A writable array, because Words holds pointers to non-const char and a string literal cannot
    // be stored there. The name also turns up in the refusal message.
    char cmd[] = "IBRWTEST";
    for (std::string word : {"60000", "60001"}) {
        InputLine line{};
        line.NumWords = 2;
        line.Words[0] = cmd;
        line.Words[1] = word.data();
        uint64_t v = 7;
        ::testing::internal::CaptureStdout();
        bool taken = cli_number(&line, 1, "iteration duration", 10, 60000, &v);
        std::string out = ::testing::internal::GetCapturedStdout();
        // Both words run through the same set-up, so the only difference between the branches is
        // one step past the bound of 60000.
        if (word == "60000") {
            EXPECT_TRUE(taken) << out;
            EXPECT_EQ(v, 60000u);
        } else {
            EXPECT_FALSE(taken);
            EXPECT_EQ(v, 7u) << "untouched when refused";
            EXPECT_NE(out.find("IBRWTEST: iteration duration 60001 is above 60000\n"),
                      std::string::npos)
                << out;
        }
    }
}

struct ContentCase {
    // The selector word: a single X or x for hex digits, or S or s for plain text. Longer words
    // such as XS are refused even though they start with a valid letter.
    const char *mode;
    const char *text;
    bool taken;
    std::vector<uint8_t> bytes;
};

TEST(ShellContent, SelectorAndHexDigitsAreStrict) {
    // Holds 70 characters despite its name, so that the result has to be cut to 64. Likewise hex70
    // is 140 digits, or 70 bytes, of which 64 are kept; too long content is shortened, not
    // refused.
    const std::string text64(70, 'q');
    std::string hex70;
    for (int i = 0; i < 70; i++)
        hex70 += "a5";
    // Hex digits are taken in pairs from the left: "123" gives 0x12 and then 3 alone as 0x03, and
    // "0a0B1" gives 0A, 0B, 01. Signs, blanks and a 0x prefix are refused, as they are not hex
    // digits in pairs.
    const ContentCase cases[] = {
        {"X", "0102ff", true, {1, 2, 0xFF}},
        {"x", "123", true, {0x12, 0x03}},     // a lone last digit is a byte
        {"X", "0a0B1", true, {0x0A, 0x0B, 0x01}},
        {"S", "HELLO", true, {'H', 'E', 'L', 'L', 'O'}},
        {"s", "a b", true, {'a', ' ', 'b'}},
        {"S", text64.c_str(), true, std::vector<uint8_t>(64, 'q')},
        {"X", hex70.c_str(), true, std::vector<uint8_t>(64, 0xA5)},
        {"X", "zz", false, {}},
        {"X", "-1", false, {}},
        {"X", "+f", false, {}},
        {"X", " f", false, {}},
        {"X", "0g", false, {}},
        {"X", "0x12", false, {}},
        {"Q", "hello", false, {}},            // taken as s before
        {"XS", "01", false, {}},
        {"SX", "01", false, {}},
    };
    for (const ContentCase &c : cases) {
        InputLine line{};
        char cmd[] = "IBSET";
        char mode[8];
        snprintf(mode, sizeof mode, "%s", c.mode);
        std::string text = c.text;
        line.NumWords = 3;
        line.Words[0] = cmd;
        line.Words[1] = mode;
        line.Words[2] = text.data();
        uint8_t buf[CLI_CONTENT_MAX] = {};
        // No case has 99 bytes, so a success that failed to set the length would not pass the
        // comparison below.
        uint8_t len = 99;
        ::testing::internal::CaptureStdout();
        // The index 1 is that of the selector; the content is read from the word after it.
        bool taken = cli_content(&line, 1, buf, &len);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(taken, c.taken) << c.mode << ' ' << c.text;
        if (taken) {
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), c.bytes) << c.mode << ' ' << c.text;
            EXPECT_EQ(out, "");
        } else {
            // A refusal names the command from word 0 and adds a usage line on a new line. A
            // success prints nothing at all.
            EXPECT_NE(out.find("IBSET: "), std::string::npos) << out;
            EXPECT_NE(out.find("\nUsage: IBSET"), std::string::npos) << out;
        }
    }
}

TEST(ShellWait, SleepsTheGivenTime) {
    char cmd[] = "IBWAIT", ms[] = "300";
    InputLine line{};
    line.NumWords = 2;
    line.Words[0] = cmd;
    line.Words[1] = ms;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cli_cmd_ibwait(&line), 0);
    // Only the lower bound is checked, since a busy machine may wake the sleeper late. The steady
    // clock is unaffected by changes to the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
}

// Drives the generator the way readline does: state 0 starts a new search, higher states ask for
// the next match, and null ends the list. Each name is allocated with malloc and belongs to the
// caller, hence the free.
std::vector<std::string> generate(const char *text) {
    std::vector<std::string> names;
    for (int state = 0;; state++) {
        char *name = cli_command_generator(text, state);
        if (!name)
            break;
        names.emplace_back(name);
        free(name);
    }
    return names;
}

TEST_F(Shell, CompletionOffersOnlyCommandsWithAHandler) {
    EXPECT_EQ(generate("ib"), (std::vector<std::string>{"IBDBG", "IBGET", "IBSET"}));
    EXPECT_EQ(generate("IbG"), (std::vector<std::string>{"IBGET"}));
    EXPECT_EQ(generate("h"), (std::vector<std::string>{"HELP", "HISTORY"}));
    // "Infoblocks" and "BUILTIN" are headings.
    EXPECT_TRUE(generate("in").empty());
    EXPECT_TRUE(generate("bu").empty());
    // An empty prefix matches every command: the five built-ins plus the three of program_table,
    // with both headings left out.
    EXPECT_EQ(generate("").size(), 8u);
}

TEST_F(Shell, CompletionOnlyForTheFirstWord) {
    // The word starts at column 6, so it is an argument and gets no command names. The call after
    // it starts at column 0 and does.
    EXPECT_EQ(cli_attempted_completion("ib", 6, 8), nullptr);
    char **matches = cli_attempted_completion("ibd", 0, 3);
    ASSERT_NE(matches, nullptr);
    std::vector<std::string> got;
    // The list ends with a null pointer, and both the strings and the array are the caller's to
    // free. Readline puts the common prefix first when there are several matches, so the test
    // looks at the last entry, which is right in either layout.
    for (char **m = matches; *m; m++) {
        got.emplace_back(*m);
        free(*m);
    }
    free(matches);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "IBDBG");
}

// ---- A person at a terminal ------------------------------------------------

class Terminal : public ::testing::Test {
protected:
    // Each test gets a shell process of its own, so history starts afresh. Waiting for the first
    // prompt keeps a test from typing before the shell is ready.
    void SetUp() override {
        ASSERT_TRUE(shell.start({self_path()}, ChildProcess::Io::Terminal,
                                {"IB_CLI_CHILD=1", "TERM=vt100"}));
        ASSERT_TRUE(shell.expect("Infoblock> ")) << shell.output();
    }
    // Types a line; what the terminal shows up to the next prompt, with the
    // terminal's line ends made plain.
    std::string type(const std::string &text) {
        // Input that arrives while the editor switches the terminal over may be
        // flushed: a person never types that fast after a prompt.
        shell.drain(20);
        // Passes over what has been shown so far, so that the wait below is for the prompt after
        // this line and not for the earlier one.
        shell.skip();
        // The offset is taken before sending, so the text cut out later starts with the echo of
        // this line. A person's Enter key sends \r, which is why the line ends with that and not
        // with \n.
        size_t from = shell.output().size();
        if (!shell.send(text + "\r") || !shell.expect("Infoblock> ")) {
            ADD_FAILURE() << "no prompt after " << text << ": " << shell.output();
            return {};
        }
        std::string shown = shell.output().substr(from);
        shown.resize(shown.size() - strlen("Infoblock> "));
        std::string plain;
        // Only a \r directly before a \n is dropped. Any other \r stays in the text and would show
        // up as a difference in the comparison.
        for (size_t i = 0; i < shown.size(); i++)
            if (!(shown[i] == '\r' && i + 1 < shown.size() && shown[i + 1] == '\n'))
                plain += shown[i];
        // The echo of the line itself; the terminal may echo it a second time when
        // the line arrives before the editor has taken the terminal over.
        std::string echo = text + "\n";
        if (plain.compare(0, echo.size(), echo) != 0) {
            ADD_FAILURE() << "no echo of " << text << ": " << plain;
            return plain;
        }
        plain.erase(0, echo.size());
        if (plain.compare(0, echo.size(), echo) == 0)
            plain.erase(0, echo.size());
        return plain;
    }
    ChildProcess shell;
};

TEST_F(Terminal, PromptBannersAndCommands) {
    EXPECT_NE(shell.output().find("Version 0.00"), std::string::npos) << shell.output();
    EXPECT_EQ(type("IbDbg 1 \"Mixed Case\""), "\nwords 3: [IBDBG] [1] [q:Mixed Case]\n");
    // The same answer as in process, plus the bell character, which is sent because this shell
    // runs on a terminal.
    EXPECT_EQ(type("frobnicate"), " [invalid]\a\n");
    EXPECT_EQ(type("   "), "");
    EXPECT_EQ(type("help help"), "\n                HELP\tDisplay this help\n");
    // Sent directly, because type() waits for another prompt and would report a failure when the
    // shell ends instead.
    shell.send("exit\r");
    EXPECT_EQ(shell.wait_exit(), 0);
}

TEST_F(Terminal, HistoryShowsTheNewestTwentyAndBangBangRepeats) {
    for (int i = 1; i <= 22; i++)
        type("echo " + std::to_string(i));
    EXPECT_EQ(type("!!"), "\nwords 2: [ECHO] [22]\n");
    std::string listing = type("history");
    // The listing starts with the history command itself, then the line !! stored in its expanded
    // form, echo 22. The loop adds echo 22 down to echo 5, which is 18 more and makes 20 in all;
    // echo 1 to echo 4 have dropped off.
    std::string expected = "\nhistory\necho 22\n";
    for (int i = 22; i >= 5; i--)
        expected += "echo " + std::to_string(i) + "\n";
    EXPECT_EQ(listing, expected);
}

TEST_F(Terminal, TabCompletesCommandNames) {
    // Tabs are only completion once the editor has the terminal: give it a moment
    // after its prompt.
    // One match: the name is filled in.
    shell.drain(50);
    shell.skip();
    // The tab turns ibd into IBDBG before the rest is typed, so the handler sees two words. Extra
    // blanks after the completed name do no harm, as splitting skips them.
    shell.send("ibd\t 7\r");
    ASSERT_TRUE(shell.expect("words 2: [IBDBG] [7]")) << shell.output();
    ASSERT_TRUE(shell.expect("Infoblock> "));
    // Several: a second tab lists them; headings are never offered.
    shell.drain(50);
    shell.skip();
    shell.send("ib\t\t");
    ASSERT_TRUE(shell.expect("IBDBG  IBGET  IBSET")) << shell.output();
    shell.send("\x15");  // kill the line
    shell.drain(100);
    shell.skip();
    shell.send("in\t\t");
    // There is no text to wait for when nothing should be offered, so the test gives a listing a
    // fixed time to appear before checking that it did not.
    shell.drain(300);
    EXPECT_EQ(shell.unread().find("Infoblocks"), std::string::npos) << shell.unread();
    // The kill character first removes the "in" still on the line; otherwise the shell would read
    // "inquit" and not end.
    shell.send("\x15" "quit\r");
    EXPECT_EQ(shell.wait_exit(), 0);
}

TEST_F(Terminal, EndOfInputEndsWithStatusZero) {
    type("echo before");
    shell.drain(50);
    shell.close_input();
    EXPECT_EQ(shell.wait_exit(), 0);
}

// ---- A script through a pipe -----------------------------------------------

TEST(Script, RunsLinesInOrderWithoutPromptAndEndsAtEndOfInput) {
    ChildProcess shell;
    ASSERT_TRUE(shell.start({self_path()}, ChildProcess::Io::Pipe, {"IB_CLI_CHILD=1"}));
    // All four lines go out at once. The unknown command and the failed expansion in the middle
    // must not keep the last line from running, since this shell has no bail mode set.
    shell.send("echo one\nnosuch\n!zzz\necho two\n");
    // Lines arrive while the program still runs: the output is not held back.
    ASSERT_TRUE(shell.expect("words 2: [ECHO] [ONE]\n")) << shell.output();
    ASSERT_TRUE(shell.expect(" [invalid]\n"));
    ASSERT_TRUE(shell.expect("words 2: [ECHO] [TWO]\n"));
    // The input is still open, so the shell must be waiting for more. This shows that the output
    // above was written as the lines ran and not when the process ended.
    EXPECT_TRUE(shell.running());
    shell.close_input();
    EXPECT_EQ(shell.wait_exit(), 0);
    EXPECT_EQ(shell.output().find("Infoblock>"), std::string::npos) << shell.output();
    EXPECT_NE(shell.error_output().find("Event not found"), std::string::npos)
        << shell.error_output();
}

TEST(Script, ExitStopsReadingFurtherLines) {
    ChildProcess shell;
    ASSERT_TRUE(shell.start({self_path()}, ChildProcess::Io::Pipe, {"IB_CLI_CHILD=1"}));
    shell.send("echo one\nEXIT\necho after\n");
    // The input is never closed here, so the end can only come from EXIT, and the line already
    // waiting behind it must not run.
    EXPECT_EQ(shell.wait_exit(), 0);
    EXPECT_NE(shell.output().find("[ONE]"), std::string::npos);
    EXPECT_EQ(shell.output().find("[AFTER]"), std::string::npos);
}

TEST(Script, BailEndsWithStatus1AfterTheFailedLinesOutput) {
    ChildProcess shell;
    ASSERT_TRUE(shell.start({self_path()}, ChildProcess::Io::Pipe, {"IB_CLI_CHILD=bail"}));
    shell.send("echo one\nfail now\necho after\n");
    EXPECT_EQ(shell.wait_exit(), 1);
    // The empty line between the two outputs is the newline the shell prints before each command.
    // The failed command's own output must arrive before the process ends.
    EXPECT_NE(shell.output().find("[ONE]\n\nfailing 2\n"), std::string::npos) << shell.output();
    EXPECT_EQ(shell.output().find("[AFTER]"), std::string::npos) << shell.output();
    // The message quotes the line as it was typed, in lower case, and is all that goes to stderr.
    EXPECT_EQ(shell.error_output(), "Stopped at the failed command: fail now\n");
}

TEST(Script, BailStopsAtAnUnknownCommandAndAFailedExpansion) {
    for (const char *bad : {"nosuch", "!zzz"}) {
        ChildProcess shell;
        ASSERT_TRUE(shell.start({self_path()}, ChildProcess::Io::Pipe, {"IB_CLI_CHILD=bail"}));
        shell.send(std::string("echo one\n") + bad + "\necho after\n");
        EXPECT_EQ(shell.wait_exit(), 1) << bad;
        EXPECT_EQ(shell.output().find("[AFTER]"), std::string::npos) << bad << shell.output();
    }
}

TEST(Script, WithoutBailAFailureGoesOnAndTheEndIsStatus0) {
    ChildProcess shell;
    ASSERT_TRUE(shell.start({self_path()}, ChildProcess::Io::Pipe, {"IB_CLI_CHILD=echo"}));
    // The empty line and the line of blanks leave no trace in the expected output, neither prompt
    // nor echo. The quoted word shows that the echo repeats the line as sent, quotes included.
    shell.send("echo one\nfail\n\n  \necho \"two\"\n");
    shell.close_input();
    EXPECT_EQ(shell.wait_exit(), 0);
    EXPECT_NE(shell.output().find("Infoblock> echo one\n\nwords 2: [ECHO] [ONE]\n"
                                  "Infoblock> fail\n\nfailing 1\n"
                                  "Infoblock> echo \"two\"\n\nwords 2: [ECHO] [q:two]\n"),
              std::string::npos)
        << shell.output();
}

TEST(TerminalEcho, EchoIsForPipesOnly) {
    // The terminal shows the line as typed once; --echo adds nothing there.
    ChildProcess echoing;
    ASSERT_TRUE(echoing.start({self_path()}, ChildProcess::Io::Terminal,
                              {"IB_CLI_CHILD=echo", "TERM=vt100"}));
    ASSERT_TRUE(echoing.expect("Infoblock> "));
    echoing.drain(50);
    echoing.skip();
    // Marks the end of the first prompt. The typed echo follows that prompt but starts after the
    // mark, so the search below can find "Infoblock> echo x" only if the shell itself printed the
    // line again.
    size_t from = echoing.output().size();
    echoing.send("echo x\r");
    ASSERT_TRUE(echoing.expect("words 2: [ECHO] [X]"));
    EXPECT_EQ(echoing.output().find("Infoblock> echo x", from), std::string::npos) << echoing.output();
    echoing.send("quit\r");
    EXPECT_EQ(echoing.wait_exit(), 0);
}

}  // namespace

// The option's text: decimal digits only, whatever strtoul would take.
TEST(TimeScaleOption, IsAWholeNumberFrom1To1000) {
    ScopedTimeScale restore(1);
    struct Case {
        // Leading zeros are allowed and do not mean octal: "0020" gives 20, not 16.
        const char *text;
        bool ok;
        uint32_t scale;
    } cases[] = {
        {"1", true, 1},       {"20", true, 20},     {"1000", true, 1000}, {"0020", true, 20},
        {"0", false, 0},      {"1001", false, 0},   {"", false, 0},       {"-1", false, 0},
        {"+5", false, 0},     {" 5", false, 0},     {"5 ", false, 0},     {"20x", false, 0},
        {"1e3", false, 0},    {"0x10", false, 0},   {"2.5", false, 0},
        {"4294967316", false, 0}, // 2^32 + 20: must not wrap to 20
        {"99999999999999999999", false, 0},
    };
    for (const auto &c : cases) {
        // Puts a known value in place before every case. No accepted case sets 7, so reading 7
        // afterwards shows that a refused text left the scale alone.
        ASSERT_TRUE(infoblock_set_time_scale(7));
        EXPECT_EQ(cli_time_scale(c.text), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(infoblock_time_scale(), c.ok ? c.scale : 7u) << '"' << c.text << '"';
    }
    EXPECT_FALSE(cli_time_scale(nullptr));
    EXPECT_EQ(infoblock_time_scale(), 7u);
}
