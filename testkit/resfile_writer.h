// Writes language resource files for tests, from the file layout alone (docs/formats.md): good
// ones with any level widths, and damaged ones. Written independently of the library's reader
// and of the resource compiler; it lays leaves out first and tables after them, depth first,
// unlike the compiler.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testkit {

struct ResFileSpec {
    std::map<unsigned, std::string> texts;  // message number (low 16 bits used) -> text bytes
    uint8_t widths[4] = {8, 8, 0, 0};
    uint32_t magic = 0x4F534552u;
    uint32_t byte_order = 0x12345678u;
    uint32_t third_word = 0;
    // Padding after the last structure, e.g. to end the file on a page boundary.
    size_t pad_to_multiple = 1;
};

struct ResImage {
    std::vector<unsigned char> bytes;
    uint32_t root = 0;
    std::map<unsigned, uint32_t> leaf;        // number -> offset of its leaf (the u16 count)
    std::map<unsigned, uint32_t> last_entry;  // number -> offset of the last-level entry naming its leaf

    void put_u32(size_t at, uint32_t v);
    void put_u16(size_t at, uint16_t v);
};

ResImage build_resfile(const ResFileSpec& spec);

// A "charset=<cs>;language=<lang>" text for message 8643.
std::string charset_text(const char* charset, const char* language);

// A fresh directory under the system's temporary directory, removed with its files at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes bytes to name inside the directory; its full path.
    std::string write(const std::string& name, const std::vector<unsigned char>& bytes) const;

  private:
    std::string path_;
};

// Sets (or, with null, unsets) an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::string old_;
    bool had_;
};

}  // namespace testkit
