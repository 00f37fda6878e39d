// The shell's word splitting on arbitrary lines: at most 16 words, each inside
// the line buffer and ended there, none holding a quote, and none holding a
// blank or control character unless it was quoted.
//
// Input: one line (cut at its first NUL byte and at 255 characters).

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"

namespace {

void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "violated: %s\n", what);
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static InputLine line;
    memset(&line, 0, sizeof line);
    size_t n = strnlen(reinterpret_cast<const char *>(data), size);
    if (n > CLI_LINE_SIZE - 1)
        n = CLI_LINE_SIZE - 1;
    memcpy(line.Line, data, n);
    cli_split_words(&line);
    check(line.NumWords >= 0 && line.NumWords <= CLI_MAX_WORDS, "0..16 words");
    const char *begin = line.Line, *end = line.Line + sizeof line.Line;
    for (int w = 0; w < CLI_MAX_WORDS; w++) {
        const char *word = line.Words[w];
        if (w >= line.NumWords) {
            check(word == nullptr, "no word beyond NumWords");
            continue;
        }
        check(word >= begin && word < end, "word inside the line");
        size_t len = strnlen(word, size_t(end - word));
        check(word + len < end, "word ends inside the line");
        check(len > 0, "words are not empty");
        for (size_t i = 0; i < len; i++) {
            unsigned char c = static_cast<unsigned char>(word[i]);
            check(c != '"', "quotes are never part of a word");
            check(line.Quoted[w] || c > 32, "blanks split unquoted words");
        }
        if (w > 0)
            check(word > line.Words[w - 1], "words in order");
    }
    return 0;
}
