// The interactive command shell of both programs: line editing, history and
// completion from libedit, five built-in commands, and each program's own table.
#pragma once

#include <getopt.h>

#include <cstdint>

constexpr int32_t CLI_MAX_WORDS = 16;
constexpr int32_t CLI_LINE_SIZE = 256;      // a line keeps at most 255 characters
constexpr int32_t CLI_MAX_COMMANDS = 256;   // built-ins included
constexpr int32_t CLI_BUILTIN_COMMANDS = 6; // "BUILTIN" heading and five commands
constexpr int32_t CLI_HISTORY_SIZE = 20;

// One parsed line, handed to every handler. Words[0] is the command word in upper
// case (unless it was quoted); the arguments are Words[1] .. Words[NumWords - 1].
struct InputLine {
    int32_t NumWords;
    char *Words[CLI_MAX_WORDS];     // point into Line; null beyond NumWords
    uint8_t Quoted[CLI_MAX_WORDS];  // 1 if the word was written in double quotes
    char Line[CLI_LINE_SIZE];       // the line, word separators overwritten by NUL
};

// A handler returns 0 when the command did what it was asked, anything else
// when it failed (a usage line, a refusal, an error line); --bail ends the
// program at the first failure.
using cli_handler = int (*)(InputLine *line);

// One command; a null handler makes the record a section heading in HELP.
struct cli_command {
    const char *name;   // matched without regard to case
    const char *help;
    cli_handler handler;
};

extern "C" {
// Prints the banners, sets the locale, limits the history, builds the command
// table (built-ins first, then at most 250 of the program's records) and starts
// the detached shell thread. Returns 0 once the thread runs.
int32_t start_cli(const cli_command *commands, int32_t count);

// The shell thread: reads lines until EXIT, QUIT or end of input, which end the
// process with status 0 (or a failed line under CLI_BAIL: status 1).
void *cli_thread_entry(void *arg);
}

// Modes beyond the interactive shell, off by default (long options of both
// programs): CLI_BAIL ends the process with status 1 after the first line that
// fails; CLI_ECHO prints every line read from input that is not a terminal,
// after the prompt text, before its output.
constexpr uint32_t CLI_BAIL = 1;
constexpr uint32_t CLI_ECHO = 2;
void cli_set_mode(uint32_t flags);
// Both programs' lines for --bail, --echo, --version and --time-scale in their usage text.
void cli_print_long_options();

// The long options both programs take, as getopt_long returns them; a program's
// own long-only options are numbered from CLI_OPT_OWN.
enum cli_long_option : int {
    CLI_OPT_BAIL = 256,
    CLI_OPT_ECHO,
    CLI_OPT_VERSION,
    CLI_OPT_TIME_SCALE,
    CLI_OPT_OWN,
};
#define CLI_SHARED_OPTIONS                                                                         \
    {"bail", no_argument, nullptr, CLI_OPT_BAIL}, {"echo", no_argument, nullptr, CLI_OPT_ECHO},    \
        {"version", no_argument, nullptr, CLI_OPT_VERSION},                                        \
        {"time-scale", required_argument, nullptr, CLI_OPT_TIME_SCALE}
// What one of getopt_long's results asks of main: not one of the shared
// options; taken (--bail and --echo added to *mode, the time scale set); the
// version printed (the program's name and the project's version), so end with
// status 0; refused, the reason said on standard error, so print the usage and
// end as for an unknown option.
enum class cli_option_step { not_shared, taken, version_shown, refused };
cli_option_step cli_shared_option(int opt, const char *arg, const char *program, uint32_t *mode);

// The usage of a program's commands: the words after the command name. HELP
// of one command shows its line after the help text, and cli_usage prints it.
struct cli_usage_entry {
    const char *name;
    const char *args;
};
void cli_set_usage(const cli_usage_entry *table, int32_t count);

// Prints "Usage: <command word> <args>\n" for the line's command; returns 1,
// a failed command, for the handler to return.
int cli_usage(const InputLine *line);
// Prints "<command word>: <reason>\n" and the usage line; returns 1.
int cli_refuse(const InputLine *line, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Number words. True only when the whole word is a number: digits of `base`
// (10 or 16; 0 for decimal, 0X hexadecimal or leading-0 octal), no sign, no
// blank, no other character, and no larger than `max`.
bool cli_parse_number(const char *word, int base, uint64_t max, uint64_t *value);
// The text of --time-scale, a decimal whole number from 1 to
// INFOBLOCK_TIME_SCALE_MAX, sets the time scale; false, and nothing changed,
// for anything else.
bool cli_time_scale(const char *text);
// Words[index] as such a number; otherwise refuses the line, naming `what`
// ("block", "node id"), and returns false.
bool cli_number(const InputLine *line, int32_t index, const char *what, int base, uint64_t max,
                uint64_t *value);
// The same cut to 8 bits (node ids, blocks, sizes): any whole number is taken.
bool cli_number8(const InputLine *line, int32_t index, const char *what, int base, uint8_t *value);

// Block content from Words[index] (the selector) and Words[index + 1]: S takes
// the word's characters as they stand, X reads it as hexadecimal text, two
// digits a byte from the left, a lone last digit a byte of its own. At most
// CLI_CONTENT_MAX bytes; the rest is cut. A selector other than S or X (either
// case), or X text with anything but hexadecimal digits, refuses the line and
// returns false. *len gets the bytes produced.
constexpr uint8_t CLI_CONTENT_MAX = 64;
bool cli_content(const InputLine *line, int32_t index, uint8_t *buf, uint8_t *len);

// IBWAIT <ms>: sleeps (simulated milliseconds, so a time scale shortens it
// too), so that a scenario keeps its pace through a pipe. One
// command of both programs' tables.
constexpr uint64_t CLI_WAIT_MAX_MS = 3600000;
extern "C" int cli_cmd_ibwait(InputLine *line);

// The pieces of the shell thread, usable on their own (the thread is their only
// caller in the programs).

// Builds the table from the built-ins and the program's records; returns the
// number of records in use.
int32_t cli_set_commands(const cli_command *commands, int32_t count);

// The table in use and its length.
const cli_command *cli_commands(int32_t *count);

// Splits line->Line in place into line->Words and line->Quoted and sets NumWords.
void cli_split_words(InputLine *line);

// Handles one line as it came from the line editor: trimming, history expansion,
// splitting, lookup and the call of the handler. 0, or 1 when the line failed
// (an expansion error, an unknown command, a handler's failure); a blank line
// is not a failure.
int cli_run_line(const char *text);

// Completion: the generator of command names and the attempted-completion hook.
char *cli_command_generator(const char *text, int state);
char **cli_attempted_completion(const char *text, int start, int end);
