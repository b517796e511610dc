// The tools' readings of outside text as SQL: the echo that masks secrets and the object names of
// a validation list. Any text gives a result, never a crash; a secret after PWD= never survives
// the echo; an accepted name is made of quoted parts only, whose quotes are all doubled.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbtools/admin/validate.h"
#include "dbtools/support/sql_text.h"

namespace {

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();

    // The input may hold the marker itself: only a copy beyond those of its own echo is a leak.
    const std::string shown = SqlEchoText(text.c_str());
    const std::string marker = "Zq7secretZq7";
    if (occurrences(SqlEchoText((text + " PWD=" + marker + ";").c_str()), marker) >
        occurrences(shown, marker)) {
        std::fprintf(stderr, "the secret survives the echo of: %s\n", text.c_str());
        std::abort();
    }

    std::string object;
    if (ValidateObjectName(nullptr, text.c_str(), &object)) {
        // Parts: "..." with inner quotes doubled, joined by points.
        size_t i = 0;
        int parts = 0;
        while (i < object.size()) {
            if (object[i] != '"') std::abort();
            ++i;
            for (;;) {
                if (i >= object.size()) std::abort();
                if (object[i] == '"') {
                    if (i + 1 < object.size() && object[i + 1] == '"') {
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                ++i;
            }
            ++parts;
            if (i < object.size() && object[i++] != '.') std::abort();
        }
        if (parts < 1 || parts > 3) std::abort();
    }
    return 0;
}
