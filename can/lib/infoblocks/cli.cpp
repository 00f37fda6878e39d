// The command shell. One thread owns everything here once start_cli has returned:
// the command table, the parsed line and the completion state.
#include "cli.h"

#include <clocale>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <strings.h>

#include <editline/readline.h>

#include "result.h"
#include "sys.h"

namespace {

int cmd_help(InputLine *line);
int cmd_history(InputLine *line);
int cmd_clear(InputLine *line);
int cmd_exit(InputLine *line);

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
InputLine s_input;
pthread_t s_thread;

// Completion: next record to try and the length of the text being completed.
int32_t s_complete_index;
size_t s_complete_len;

const char PROMPT[] = "Infoblock> ";

void print_command(const cli_command &c) {
    if (c.handler)
        printf("%20s\t%s\n", c.name, c.help);
    else
        printf("\n\n---------- [%10s] %20s ----------\n", c.name, c.help);
}

int cmd_help(InputLine *line) {
    if (line->NumWords == 2) {
        for (int32_t i = 0; i < s_count; i++) {
            if (strcmp(s_commands[i].name, line->Words[1]) != 0)
                continue;
            print_command(s_commands[i]);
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
        HIST_ENTRY *entry = history_get(history_base + i);
        if (entry && entry->line)
            printf("%s\n", entry->line);
    }
    return 0;
}

int cmd_clear(InputLine *line) {
    if (line->NumWords == 1) {
        printf("\033[2J");
        fflush(stdout);
    }
    return 0;
}

int cmd_exit(InputLine * /*line*/) {
    fflush(stdout);
    exit(0);
}

void clear_line(InputLine *line) {
    memset(line->Line, 0, sizeof(line->Line));
    memset(line->Words, 0, sizeof(line->Words));
    memset(line->Quoted, 0, sizeof(line->Quoted));
    line->NumWords = 0;
}

}  // namespace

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

void cli_split_words(InputLine *line) {
    bool quoted = false;
    bool word_start = true;
    int32_t n = 0;
    memset(line->Words, 0, sizeof(line->Words));
    memset(line->Quoted, 0, sizeof(line->Quoted));
    for (size_t i = 0; i < sizeof(line->Line) && line->Line[i]; i++) {
        unsigned char c = static_cast<unsigned char>(line->Line[i]);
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

void cli_run_line(const char *text) {
    if (!text)
        return;
    while (*text && isspace(static_cast<unsigned char>(*text)))
        text++;
    size_t len = strlen(text);
    while (len > 0 && isspace(static_cast<unsigned char>(text[len - 1])))
        len--;
    if (len == 0)
        return;

    char *trimmed = strndup(text, len);
    if (!trimmed)
        return;
    char *expansion = nullptr;
    // The editor reports expansion errors on its output stream; they belong on
    // standard error with the expansion.
    FILE *out = rl_outstream;
    rl_outstream = stderr;
    int expanded = history_expand(trimmed, &expansion);
    rl_outstream = out;
    free(trimmed);
    if (expanded < 0 || expanded == 2) {
        fprintf(stderr, "%s\n", expansion ? expansion : "");
        free(expansion);
        return;
    }
    if (!expansion)
        return;
    add_history(expansion);

    InputLine *line = &s_input;
    clear_line(line);
    strncpy(line->Line, expansion, sizeof(line->Line) - 1);
    free(expansion);
    cli_split_words(line);
    for (int32_t w = 0; w < line->NumWords; w++) {
        if (line->Quoted[w])
            continue;
        for (char *p = line->Words[w]; *p; p++)
            *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    }

    if (line->NumWords == 0 || !line->Words[0]) {
        printf("InputLine.Words[0] is NULL!\n");
        clear_line(line);
        return;
    }

    bool found = false;
    for (int32_t i = 0; i < s_count; i++) {
        if (strcasecmp(s_commands[i].name, line->Words[0]) != 0)
            continue;
        found = true;
        printf("\n");
        if (s_commands[i].handler)
            s_commands[i].handler(line);
        else
            printf("Null function\n");
        break;
    }
    clear_line(line);
    if (!found)
        printf(" [invalid]%c\n", 7);
    fflush(stdout);
}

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

char **cli_attempted_completion(const char *text, int start, int /*end*/) {
    if (start == 0)
        return rl_completion_matches(text, cli_command_generator);
    return nullptr;
}

void *cli_thread_entry(void * /*arg*/) {
    rl_readline_name = "Tab-complete";
    rl_bind_key('\t', rl_complete);
    rl_completion_entry_function = cli_command_generator;
    rl_attempted_completion_function = cli_attempted_completion;
    for (;;) {
        char *text = readline(PROMPT);
        if (!text) {
            fflush(stdout);
            exit(0);
        }
        cli_run_line(text);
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
    cli_set_commands(commands, count);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    IB_ASSERT(pthread_create(&s_thread, &attr, cli_thread_entry, ((void *)0)));
    pthread_attr_destroy(&attr);
    return INFOBLOCK_OS_SUCCESS;
}
