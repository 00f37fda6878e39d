// The command shell. One thread owns everything here once start_cli has returned:
// the command table, the parsed line and the completion state.
#include "cli.h"

#include <clocale>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <strings.h>
#include <unistd.h>

#include <editline/readline.h>

#include "result.h"
#include "sys.h"

namespace {

// Reads command lines from a terminal, pipe or file and runs each against a table of named
// handlers. start_cli fills the table and starts a thread, which passes each line to cli_run_line;
// that expands history references, splits the text into words, upper-cases the unquoted ones and
// calls the first record whose name matches. Handlers take their arguments through cli_number,
// cli_number8 and cli_content, which print the complaint and the usage line themselves, so a
// handler only has to return nonzero. That result decides whether the loop stops in bail mode.
// Mode flags and the usage table belong before start_cli, so that the new thread sees them.
int cmd_help(InputLine *line);
int cmd_history(InputLine *line);
int cmd_clear(InputLine *line);
int cmd_exit(InputLine *line);

// A null handler marks a heading, not a command; help, completion and dispatch all test for it.
// The heading must stay ahead of its commands because a section runs up to the next heading.
constexpr cli_command builtin_commands[CLI_BUILTIN_COMMANDS] = {
    {"BUILTIN", "Built-in", nullptr},
    {"HELP", "Display this help", cmd_help},
    {"HISTORY", "show cmd history", cmd_history},
    {"CLEAR", "clear screen", cmd_clear},
    {"EXIT", "exit program", cmd_exit},
    {"QUIT", "quit program", cmd_exit},
};

cli_command s_commands[CLI_MAX_COMMANDS];
int32_t s_count;
uint32_t s_mode;
// Borrowed, not copied: the caller's table has to stay valid as long as commands can run.
const cli_usage_entry *s_usage;
int32_t s_usage_count;
// The one parsed line, reused for each command. A handler that called cli_run_line would overwrite
// the words it is still reading.
InputLine s_input;
pthread_t s_thread;

// Completion: next record to try and the length of the text being completed.
int32_t s_complete_index;
// Measured once when a completion starts and reused by the later calls for the same text.
size_t s_complete_len;

const char PROMPT[] = "Infoblock> ";

void print_command(const cli_command &c) {
    if (c.handler)
        printf("%20s\t%s\n", c.name, c.help);
    else
        printf("\n\n---------- [%10s] %20s ----------\n", c.name, c.help);
}

// Null means that no usage table is set or that it has no entry for the name; callers then print
// the bare name or nothing.
const char *usage_args(const char *name) {
    for (int32_t i = 0; s_usage && i < s_usage_count; i++)
        if (strcasecmp(s_usage[i].name, name) == 0)
            return s_usage[i].args;
    return nullptr;
}

// With one argument, shows that record alone, or a whole section if it names a heading. An unknown
// name, or any other number of words, falls through to the full list, so help never reports
// failure.
int cmd_help(InputLine *line) {
    if (line->NumWords == 2) {
        for (int32_t i = 0; i < s_count; i++) {
            // An exact comparison is enough for upper-case names, since cli_run_line has already
            // upper-cased unquoted words; a quoted lower-case name does not match them.
            if (strcmp(s_commands[i].name, line->Words[1]) != 0)
                continue;
            print_command(s_commands[i]);
            if (const char *args = s_commands[i].handler ? usage_args(s_commands[i].name) : nullptr)
                printf("Usage: %s %s\n", s_commands[i].name, args);
            if (!s_commands[i].handler) {
                // A heading shows its section: the records up to the next heading.
                for (int32_t j = i + 1; j < s_count && s_commands[j].handler; j++)
                    print_command(s_commands[j]);
            }
            return 0;
        }
    }
    for (int32_t i = 0; i < s_count; i++)
        print_command(s_commands[i]);
    return 0;
}

int cmd_history(InputLine * /*line*/) {
    // Newest first. Entries are fetched by position: the editor's cursor moves
    // (next/previous) do not walk a stifled history reliably.
    for (int i = history_length - 1; i >= 0; i--) {
        // history_get takes a number counted from history_base, not an index: with base 1 and
        // three entries, the calls ask for 3, 2 and 1.
        HIST_ENTRY *entry = history_get(history_base + i);
        if (entry && entry->line)
            printf("%s\n", entry->line);
    }
    return 0;
}

int cmd_clear(InputLine *line) {
    if (line->NumWords == 1) {
        printf("\033[2J");
        // The escape sequence has no newline, so without the flush it could sit in the buffer.
        fflush(stdout);
    }
    return 0;
}

int cmd_exit(InputLine * /*line*/) {
    fflush(stdout);
    // Ends the whole process, not just the shell thread.
    exit(0);
}

// Words point into Line, so text and pointers are wiped together; no stale pointer can survive
// into the next command.
void clear_line(InputLine *line) {
    memset(line->Line, 0, sizeof(line->Line));
    memset(line->Words, 0, sizeof(line->Words));
    memset(line->Quoted, 0, sizeof(line->Quoted));
    line->NumWords = 0;
}

int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Larger than any base in use, so a single "digit >= base" test rejects both foreign
    // characters and digits too big for the base.
    return 99;
}

enum class number_form { fits, not_a_number, too_large };

// The whole word as a number of `base` (0: decimal, 0X hexadecimal or leading-0
// octal), in 64 bits.
number_form parse_number(const char *word, int base, uint64_t *value) {
    if (!word || !*word)
        return number_form::not_a_number;
    // Base 0 picks the base from the prefix: "0x1F" gives 31, "017" gives 15, "17" gives 17, and
    // "08" is refused because 8 is no octal digit. With an explicit base 16 the prefix is not
    // skipped, so "0x1F" fails at the x.
    if (base == 0) {
        if (word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
            base = 16;
            word += 2;
            if (!*word)
                return number_form::not_a_number;
        } else {
            base = word[0] == '0' ? 8 : 10;
        }
    }
    bool too_large = false;
    uint64_t v = 0;
    for (const char *p = word; *p; p++) {
        int d = digit_value(*p);
        if (d >= base)
            return number_form::not_a_number;
        // Tested before multiplying, because the unsigned product would wrap silently. The scan
        // goes on after an overflow so that a bad character further along still yields
        // not_a_number; the wrapped value is never handed out.
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
            too_large = true;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (too_large)
        return number_form::too_large;
    *value = v;
    return number_form::fits;
}

const char *base_name(int base) {
    switch (base) {
    case 10: return "a decimal number";
    case 16: return "a hexadecimal number";
    default: return "a number";
    }
}

}  // namespace

void cli_set_mode(uint32_t flags) { s_mode = flags; }

void cli_print_long_options() {
    printf("    --bail                       End with status 1 at the first failed command\n");
    printf("    --echo                       Print each command read from a pipe or file\n");
    printf("    --version                    Print the version\n");
    printf("    --time-scale <1..1000>       Every period and limit that many times faster\n");
}

// Handles the options common to the programs using this shell and tells the caller how to proceed.
// not_shared leaves the option to the caller; refused means the message has already been printed.
cli_option_step cli_shared_option(int opt, const char *arg, const char *program, uint32_t *mode) {
    switch (opt) {
    case CLI_OPT_BAIL:
        *mode |= CLI_BAIL;
        return cli_option_step::taken;
    case CLI_OPT_ECHO:
        *mode |= CLI_ECHO;
        return cli_option_step::taken;
    case CLI_OPT_VERSION:
        printf("%s %s\n", program_invocation_short_name, IB_VERSION);
        return cli_option_step::version_shown;
    case CLI_OPT_TIME_SCALE:
        if (cli_time_scale(arg))
            return cli_option_step::taken;
        fprintf(stderr, "%s: --time-scale takes a whole number from 1 to %u, not '%s'\n", program,
                INFOBLOCK_TIME_SCALE_MAX, arg ? arg : "");
        return cli_option_step::refused;
    default:
        return cli_option_step::not_shared;
    }
}

void cli_set_usage(const cli_usage_entry *table, int32_t count) {
    s_usage = table;
    s_usage_count = count;
}

// Returns 1 so that a handler can end with "return cli_usage(line)" and count as failed.
int cli_usage(const InputLine *line) {
    const char *args = usage_args(line->Words[0]);
    printf("Usage: %s%s%s\n", line->Words[0], args ? " " : "", args ? args : "");
    return 1;
}

int cli_refuse(const InputLine *line, const char *fmt, ...) {
    printf("%s: ", line->Words[0]);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    printf("\n");
    return cli_usage(line);
}

// The silent counterpart of cli_number, for text outside a command line. *value is written only on
// success.
bool cli_parse_number(const char *word, int base, uint64_t max, uint64_t *value) {
    uint64_t v = 0;
    if (parse_number(word, base, &v) != number_form::fits || v > max)
        return false;
    *value = v;
    return true;
}

bool cli_time_scale(const char *text) {
    uint64_t n = 0;
    // The upper limit is enforced by the parse, but 0 passes it, so the verdict on 0 comes from
    // infoblock_set_time_scale.
    return text && cli_parse_number(text, 10, INFOBLOCK_TIME_SCALE_MAX, &n) &&
           infoblock_set_time_scale(static_cast<uint32_t>(n));
}

bool cli_number(const InputLine *line, int32_t index, const char *what, int base, uint64_t max,
                uint64_t *value) {
    // A missing argument becomes an empty word, which parse_number rejects, so handlers need no
    // separate count check before asking for a number.
    const char *word = index < line->NumWords ? line->Words[index] : "";
    uint64_t v = 0;
    switch (parse_number(word, base, &v)) {
    case number_form::fits:
        if (v <= max) {
            *value = v;
            return true;
        }
        cli_refuse(line, "%s %s is above %llu", what, word, static_cast<unsigned long long>(max));
        return false;
    case number_form::too_large:
        cli_refuse(line, "%s %s is too large", what, word);
        return false;
    default:
        cli_refuse(line, "%s \"%s\" is not %s", what, word, base_name(base));
        return false;
    }
}

// Any 64-bit number is accepted and only its low 8 bits are kept: hexadecimal 1FF yields FF and
// decimal 256 yields 0. Use cli_number with a maximum of 255 where larger input must be refused.
bool cli_number8(const InputLine *line, int32_t index, const char *what, int base, uint8_t *value) {
    uint64_t v = 0;
    if (!cli_number(line, index, what, base, UINT64_MAX, &v))
        return false;
    *value = static_cast<uint8_t>(v);
    return true;
}

// Reads a selector word and the content word after it. buf needs room for CLI_CONTENT_MAX bytes;
// longer content is cut there without complaint, and missing content succeeds with length 0.
// Unquoted text arrives upper-cased, so "s abc" stores ABC.
bool cli_content(const InputLine *line, int32_t index, uint8_t *buf, uint8_t *len) {
    const char *mode = index < line->NumWords ? line->Words[index] : "";
    const char *text = index + 1 < line->NumWords ? line->Words[index + 1] : "";
    bool hex = strcasecmp(mode, "x") == 0;
    if (!hex && strcasecmp(mode, "s") != 0) {
        cli_refuse(line, "selector \"%s\" is neither s nor x", mode);
        return false;
    }
    size_t n = 0;
    if (hex) {
        // The whole word is checked before buf is touched, including digits past the cut, so the
        // conversion below can combine digits without testing them.
        for (const char *p = text; *p; p++) {
            if (digit_value(*p) >= 16) {
                cli_refuse(line, "content \"%s\" is not hexadecimal", text);
                return false;
            }
        }
        for (size_t i = 0; text[i] && n < CLI_CONTENT_MAX; i += 2) {
            int high = digit_value(text[i]);
            // Two digits make a byte, and a last digit without a partner stands alone as a low
            // value: "ABC" becomes AB, 0C. The break keeps i from stepping over the terminator.
            buf[n++] = static_cast<uint8_t>(text[i + 1] ? high << 4 | digit_value(text[i + 1]) : high);
            if (!text[i + 1])
                break;
        }
    } else {
        n = strlen(text);
        if (n > CLI_CONTENT_MAX)
            n = CLI_CONTENT_MAX;
        memcpy(buf, text, n);
    }
    *len = static_cast<uint8_t>(n);
    return true;
}

int cli_cmd_ibwait(InputLine *line) {
    if (line->NumWords != 2)
        return cli_usage(line);
    uint64_t ms = 0;
    if (!cli_number(line, 1, "time", 10, CLI_WAIT_MAX_MS, &ms))
        return 1;
    // Pushes out earlier output before the pause, so that someone reading a pipe sees it in time.
    fflush(stdout);
    // Simulated milliseconds: a scenario's pauses keep step with the verdicts
    // it waits for at every time scale.
    return iSys.simsleep(static_cast<uint32_t>(ms)) == INFOBLOCK_OS_SUCCESS ? 0 : 1;
}

// Replaces the whole table. Built-ins go in first, and lookup stops at the first match, so a
// caller's record cannot override a built-in of the same name.
int32_t cli_set_commands(const cli_command *commands, int32_t count) {
    memset(s_commands, 0, sizeof(s_commands));
    int32_t n = 0;
    for (const cli_command &c : builtin_commands)
        s_commands[n++] = c;
    // Records beyond the table's room are dropped.
    for (int32_t i = 0; commands && i < count && n < CLI_MAX_COMMANDS; i++)
        s_commands[n++] = commands[i];
    s_count = n;
    return s_count;
}

const cli_command *cli_commands(int32_t *count) {
    if (count)
        *count = s_count;
    return s_commands;
}

// Splits in place by overwriting separators with terminators; Words then point into Line, so
// nothing is allocated and the words live only as long as the line. For READ 5 "a b" the result is
// three words, the last being a b with Quoted set. A pair of quotes with nothing between them
// yields no word.
void cli_split_words(InputLine *line) {
    bool quoted = false;
    bool word_start = true;
    int32_t n = 0;
    memset(line->Words, 0, sizeof(line->Words));
    memset(line->Quoted, 0, sizeof(line->Quoted));
    for (size_t i = 0; i < sizeof(line->Line) && line->Line[i]; i++) {
        unsigned char c = static_cast<unsigned char>(line->Line[i]);
        // Blanks and control characters separate words only outside quotes; inside them they are
        // ordinary text.
        if (c <= ' ' && !quoted) {
            line->Line[i] = '\0';
            word_start = true;
        } else if (c == '"') {
            // A quote never starts a word itself; one in the middle of a word ends it.
            line->Line[i] = '\0';
            quoted = !quoted;
        } else if (word_start) {
            if (n == CLI_MAX_WORDS)
                break;  // a 17th word: the rest of the line is not looked at
            line->Words[n] = &line->Line[i];
            line->Quoted[n] = quoted ? 1 : 0;
            n++;
            word_start = false;
        }
    }
    line->NumWords = n;
}

// Returns 0 for success or a blank line and 1 for failure, whatever nonzero value the handler
// gave.
int cli_run_line(const char *text) {
    if (!text)
        return 0;
    while (*text && isspace(static_cast<unsigned char>(*text)))
        text++;
    size_t len = strlen(text);
    while (len > 0 && isspace(static_cast<unsigned char>(text[len - 1])))
        len--;
    if (len == 0)
        return 0;

    // history_expand needs a terminated string, and the trimmed text ends inside the caller's
    // buffer, hence the copy.
    char *trimmed = strndup(text, len);
    if (!trimmed)
        return 1;
    char *expansion = nullptr;
    // The editor reports expansion errors on its output stream; they belong on
    // standard error with the expansion.
    FILE *out = rl_outstream;
    rl_outstream = stderr;
    int expanded = history_expand(trimmed, &expansion);
    rl_outstream = out;
    free(trimmed);
    // A negative result is an expansion error and 2 means "show but do not run" (the :p modifier).
    // Either way the text is printed, nothing runs and the line counts as failed.
    if (expanded < 0 || expanded == 2) {
        fprintf(stderr, "%s\n", expansion ? expansion : "");
        free(expansion);
        return 1;
    }
    if (!expansion)
        return 1;
    // Stored before lookup and in expanded form, so mistyped commands can be recalled too and "!!"
    // is never itself an entry.
    add_history(expansion);

    InputLine *line = &s_input;
    clear_line(line);
    // clear_line has zeroed the buffer and the copy stops one byte short, so a longer line is cut
    // but still terminated.
    strncpy(line->Line, expansion, sizeof(line->Line) - 1);
    free(expansion);
    cli_split_words(line);
    for (int32_t w = 0; w < line->NumWords; w++) {
        // Quoting is the way to keep lower case, for example in block content.
        if (line->Quoted[w])
            continue;
        for (char *p = line->Words[w]; *p; p++)
            *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    }

    // Reached when the line is not blank yet gives no word, such as a line holding just a pair of
    // quotes.
    if (line->NumWords == 0 || !line->Words[0]) {
        printf("InputLine.Words[0] is NULL!\n");
        clear_line(line);
        return 1;
    }

    bool found = false;
    int failed = 0;
    for (int32_t i = 0; i < s_count; i++) {
        if (strcasecmp(s_commands[i].name, line->Words[0]) != 0)
            continue;
        found = true;
        printf("\n");
        if (s_commands[i].handler) {
            failed = s_commands[i].handler(line) != 0;
        } else {
            printf("Null function\n");
            failed = 1;  // a heading names no command
        }
        break;
    }
    clear_line(line);
    if (!found) {
        // The bell is for a person; in a pipe or a log it is a stray byte.
        printf(" [invalid]%s\n", isatty(STDOUT_FILENO) ? "\a" : "");
        failed = 1;
    }
    fflush(stdout);
    return failed;
}

// The editor calls this repeatedly, with state 0 first, until it returns null. The index therefore
// has to survive between calls, and each name is a heap copy because the editor frees it.
char *cli_command_generator(const char *text, int state) {
    if (!text)
        return nullptr;
    if (state == 0) {
        s_complete_index = 0;
        s_complete_len = strlen(text);
    }
    while (s_complete_index < s_count) {
        const cli_command &c = s_commands[s_complete_index++];
        // Headings are not commands and are never offered.
        if (c.handler && strncasecmp(c.name, text, s_complete_len) == 0)
            return strdup(c.name);
    }
    return nullptr;
}

// Only a word starting in column 0 is matched here; null hands any other position back to the
// editor.
char **cli_attempted_completion(const char *text, int start, int /*end*/) {
    if (start == 0)
        return rl_completion_matches(text, cli_command_generator);
    return nullptr;
}

// Input that is not a terminal is read without the editor, which keeps a line
// that never ends (a binary file, /dev/zero) in memory as it grows. Nothing past
// the room is kept: a command line is cut to CLI_LINE_SIZE anyway. Null at the
// end of input; the caller frees the line, as one from readline().
constexpr size_t PLAIN_LINE_ROOM = 4096;

static char *read_plain_line() {
    char *line = static_cast<char *>(malloc(PLAIN_LINE_ROOM + 1));
    if (!line)
        return nullptr;
    size_t n = 0;
    // Tells an empty line from the end of input: "\n" returns an empty string, while immediate end
    // of input returns null. A last line without a newline is still returned.
    bool any = false;
    for (int c; (c = getc_unlocked(stdin)) != EOF;) {
        any = true;
        if (c == '\n')
            break;
        // Characters beyond the room are read and thrown away up to the newline, so the tail of a
        // long line is not taken for another command.
        if (n < PLAIN_LINE_ROOM)
            line[n++] = static_cast<char>(c);
    }
    if (!any) {
        free(line);
        return nullptr;
    }
    line[n] = '\0';
    return line;
}

void *cli_thread_entry(void * /*arg*/) {
    rl_readline_name = "Tab-complete";
    rl_bind_key('\t', rl_complete);
    rl_completion_entry_function = cli_command_generator;
    rl_attempted_completion_function = cli_attempted_completion;
    const bool terminal = isatty(STDIN_FILENO);
    for (;;) {
        char *text = terminal ? readline(PROMPT) : read_plain_line();
        // End of input ends the whole process with status 0, just as EXIT does.
        if (!text) {
            fflush(stdout);
            exit(0);
        }
        // A terminal already shows what is typed, so only piped input is echoed; blank lines are
        // skipped.
        if ((s_mode & CLI_ECHO) && !terminal) {
            const char *p = text;
            while (isspace(static_cast<unsigned char>(*p)))
                p++;
            if (*p)
                printf("%s%s\n", PROMPT, text);
        }
        // cli_run_line does not change text, so the message can quote the line as it was read; the
        // buffer is freed only afterwards.
        if (cli_run_line(text) != 0 && (s_mode & CLI_BAIL)) {
            fflush(stdout);
            fprintf(stderr, "Stopped at the failed command: %s\n", text);
            exit(1);
        }
        free(text);
    }
    return nullptr;
}

int32_t start_cli(const cli_command *commands, int32_t count) {
    printCopyright();
    printProject();
    logVersion();
    setlocale(LC_ALL, "");
    stifle_history(CLI_HISTORY_SIZE);
    clear_line(&s_input);
    // The table, history limit and empty line must be ready before the thread exists, since it
    // uses them without a lock.
    cli_set_commands(commands, count);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The thread is detached because its loop ends only by exiting the process; s_thread must not
    // be joined.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    IB_ASSERT(pthread_create(&s_thread, &attr, cli_thread_entry, ((void *)0)));
    pthread_attr_destroy(&attr);
    return INFOBLOCK_OS_SUCCESS;
}
