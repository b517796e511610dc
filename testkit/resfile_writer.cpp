/*
 * Builds language resource files in memory, and gives tests scratch directories and temporary
 * environment settings. The file image grows by appending: a 20-byte header, then a counted text
 * for each message, then the lookup tables from the deepest level up; the root offset is patched
 * into the header near the end. Offsets rather than pointers tie the parts together, because
 * appending can move the buffer. The returned image also maps message numbers to offsets, so a
 * test can find the bytes it wants to change.
 */
#include "testkit/resfile_writer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace testkit {

// Copies in the machine's own byte order and checks no bounds: at + 4 must not pass the end of
// bytes. With memcpy, at need not be a multiple of 4.
void ResImage::put_u32(size_t at, uint32_t v) {
    memcpy(&bytes[at], &v, 4);
}
void ResImage::put_u16(size_t at, uint16_t v) {
    memcpy(&bytes[at], &v, 2);
}

namespace {

size_t append(std::vector<unsigned char>& b, size_t n, size_t align) {
    while (b.size() % align) b.push_back(0xEE);  // filler that no field relies on
    size_t at = b.size();
    b.resize(at + n, 0);
    return at;
}

}  // namespace

ResImage build_resfile(const ResFileSpec& spec) {
    ResImage img;
    img.bytes.assign(20, 0);  // (resize of the empty vector draws a false -Warray-bounds at -O3)
    img.put_u32(0, spec.magic);
    img.put_u32(4, spec.byte_order);
    img.put_u32(8, spec.third_word);
    for (int i = 0; i < 4; ++i) img.bytes[12 + i] = spec.widths[i];

    // Leaves first, in number order.
    for (const auto& t : spec.texts) {
        // Keys that agree in their low 16 bits share one number: both texts are written, but leaf
        // keeps the one written last.
        unsigned n = t.first & 0xFFFFu;
        size_t at = append(img.bytes, 2 + t.second.size(), 1);
        img.put_u16(at, static_cast<uint16_t>(t.second.size()));
        memcpy(&img.bytes[at + 2], t.second.data(), t.second.size());
        img.leaf[n] = static_cast<uint32_t>(at);
    }

    int levels = 0;
    while (levels < 4 && spec.widths[levels] != 0) ++levels;
    if (levels == 0) {
        // No level: the root offset is the leaf of every number.
        img.root = img.leaf.empty() ? 20 : img.leaf.begin()->second;
    } else {
        // Depth first: a table is written after all the tables below it.
        std::function<uint32_t(int, unsigned, unsigned)> make = [&](int level, unsigned prefix,
                                                                    unsigned used) -> uint32_t {
            unsigned width = spec.widths[level];
            unsigned entries = 1u << width;
            std::vector<uint32_t> slots(entries, 0);
            std::vector<size_t> last_entries(entries, 0);
            // Widths summing past 16 make a file the reader refuses; any shift will do then.
            unsigned shift = used + width <= 16 ? 16 - used - width : 0;
            for (const auto& l : img.leaf) {
                if (used && used < 16 && (l.first >> (16 - used)) != prefix) continue;
                // Takes this level's bits from the top of the 16-bit number down. With widths 8
                // and 8, number 8643 (0x21C3) gives index 0x21 at level 0 (shift 8) and 0xC3 at
                // level 1 (shift 0).
                unsigned index = (l.first >> shift) & (entries - 1);
                // A filled slot already covers this number, since the table below was built from
                // the numbers sharing its prefix. On the last level, with widths summing to less
                // than 16, the lowest number keeps the slot.
                if (slots[index]) continue;
                if (level + 1 == levels) {
                    slots[index] = l.second;
                } else {
                    slots[index] = make(level + 1, (prefix << width) | index, used + width);
                }
            }
            size_t at = append(img.bytes, 4u * entries, 4);
            for (unsigned i = 0; i < entries; ++i) {
                img.put_u32(at + 4 * i, slots[i]);
                if (level + 1 == levels && slots[i]) {
                    for (const auto& l : img.leaf)
                        if (l.second == slots[i]) img.last_entry[l.first] = static_cast<uint32_t>(at + 4 * i);
                }
            }
            return static_cast<uint32_t>(at);
        };
        img.root = make(0, 0, 0);
    }
    img.put_u32(16, img.root);
    size_t m = spec.pad_to_multiple ? spec.pad_to_multiple : 1;
    while (img.bytes.size() % m) img.bytes.push_back(0);
    return img;
}

std::string charset_text(const char* charset, const char* language) {
    return std::string("charset=") + charset + ";language=" + language;
}

TempDir::TempDir() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kxtest.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // On failure path_ stays empty, which the destructor takes as nothing to remove.
    if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::function<void(const std::string&)> remove_tree = [&](const std::string& dir) {
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                std::string p = dir + "/" + e->d_name;
                struct stat st;
                // lstat does not follow links, so a link to a directory is unlinked and the tree
                // it points to is left alone.
                if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    remove_tree(p);
                } else {
                    unlink(p.c_str());
                }
            }
            closedir(d);
        }
        rmdir(dir.c_str());
    };
    remove_tree(path_);
}

std::string TempDir::write(const std::string& name, const std::vector<unsigned char>& bytes) const {
    std::string p = file(name);
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) mkdir(file(name.substr(0, slash)).c_str(), 0700);
    FILE* f = fopen(p.c_str(), "wb");
    if (f) {
        if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return p;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    // Copied because setenv may overwrite the string getenv returned; had_ tells a variable set to
    // empty from an unset one.
    if (old) old_ = old;
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (had_) {
        setenv(name_.c_str(), old_.c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

}  // namespace testkit
