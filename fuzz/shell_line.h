// What the shell thread does with one line, without the line editor, history
// or the built-ins (EXIT would end the fuzzer): split, upper-case the unquoted
// words, find the program's command and call it.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "cli.h"

namespace fuzz {

inline void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "violated: %s\n", what);
        abort();
    }
}

// Fills `line` from the input (cut at its first NUL and at 255 characters).
inline void split(InputLine *line, const uint8_t *data, size_t size) {
    memset(line, 0, sizeof *line);
    size_t n = strnlen(reinterpret_cast<const char *>(data), size);
    if (n > CLI_LINE_SIZE - 1)
        n = CLI_LINE_SIZE - 1;
    memcpy(line->Line, data, n);
    cli_split_words(line);
    for (int w = 0; w < line->NumWords; w++)
        if (!line->Quoted[w])
            for (char *p = line->Words[w]; *p; p++)
                *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
}

// Runs the line's command from `table` unless it is one of `skip`; false when
// no command ran.
inline bool run(InputLine *line, const cli_command *table, int32_t count,
                std::initializer_list<const char *> skip) {
    if (line->NumWords == 0)
        return false;
    for (const char *s : skip)
        if (strcasecmp(line->Words[0], s) == 0)
            return false;
    for (int32_t i = 0; i < count; i++)
        if (table[i].handler && strcasecmp(table[i].name, line->Words[0]) == 0) {
            table[i].handler(line);
            return true;
        }
    return false;
}

// True when `line` is a whole line of `out` (a refusal may quote "OK" inside
// a line of its own).
inline bool has_line(const std::string &out, const std::string &line) {
    return out.compare(0, line.size() + 1, line + "\n") == 0 ||
           out.find("\n" + line + "\n") != std::string::npos;
}

// Content as both shells take it: selector S or X (either case, the whole
// word); X text of hexadecimal digits only, two a byte from the left, a lone
// last digit a byte of its own; S text as it stands; at most 64 bytes. -1 when
// the shell must refuse the words.
inline long reference_content(const char *mode, const char *text, uint8_t *out) {
    bool hex = strcasecmp(mode, "x") == 0;
    if (!hex && strcasecmp(mode, "s") != 0)
        return -1;
    size_t len = strlen(text);
    if (!hex) {
        size_t n = len < 64 ? len : 64;
        memcpy(out, text, n);
        return long(n);
    }
    if (strspn(text, "0123456789abcdefABCDEF") != len)
        return -1;
    size_t n = 0;
    for (size_t i = 0; i < len && n < 64; i += 2) {
        char pair[3] = {text[i], i + 1 < len ? text[i + 1] : '\0', '\0'};
        out[n++] = uint8_t(strtoul(pair, nullptr, 16));
    }
    return long(n);
}

// The program's standard output goes to an unlinked file opened for appending,
// so that every thread's lines land at its end and a command's output can be
// read back.
inline void capture_output(const char *tag) {
    std::string path = std::string("/tmp/fuzz-") + tag + "-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0 || unlink(path.c_str()) != 0 || fcntl(fd, F_SETFL, O_APPEND) != 0 || dup2(fd, 1) < 0)
        abort();
}

inline long output_end() {
    fflush(stdout);
    return long(lseek(1, 0, SEEK_END));
}

// Keeps the output file small between inputs.
inline void trim_output() {
    if (output_end() > (1 << 20) && ftruncate(1, 0) != 0)
        abort();
}

// What was printed since `from`.
inline std::string output_since(long from) {
    long to = output_end();
    std::string said(size_t(to > from ? to - from : 0), '\0');
    if (pread(1, said.data(), said.size(), from) != ssize_t(said.size()))
        said.clear(); // cut meanwhile
    return said;
}

} // namespace fuzz
