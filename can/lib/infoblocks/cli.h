// The interactive command shell of both programs: line editing, history and
// completion from libedit, five built-in commands, and each program's own table.
#pragma once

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

// The shell ignores what a handler returns.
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
// process with status 0.
void *cli_thread_entry(void *arg);
}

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
// splitting, lookup and the call of the handler.
void cli_run_line(const char *text);

// Completion: the generator of command names and the attempted-completion hook.
char *cli_command_generator(const char *text, int state);
char **cli_attempted_completion(const char *text, int start, int end);
