// UNLOAD TABLE and LOAD TABLE: a table's rows written to and read from a data file (or a named
// pipe) in the text format of the unload: one line per row, columns separated by commas, texts in
// single quotes with escapes, binary as 0x and hexadecimal digits, NULL as nothing. A compressed
// file starts with the 37-byte data-file header and holds a zlib stream. Each statement commits
// what came before and itself, as a definition does.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/esqlrt/runtime/runtime.h"
#include "platform/esqlrt/sql/tree.h"

namespace esqlrt {

// The lines of a data file as LOAD TABLE reads them. A plain file is read block by block as its
// lines are used, so that a pipe's rows are loaded while the other end still writes them; a file
// with a header (compressed, encrypted or both) is decoded the same way, a block at a time, so a
// file of any size is loaded without holding it.
class DataLines {
  public:
    DataLines() = default;
    ~DataLines();
    DataLines(const DataLines&) = delete;
    DataLines& operator=(const DataLines&) = delete;

    // Opens the file and reads its header, if it has one; false with the reason.
    bool open_file(const std::string& path, const std::string& key, std::string* why);
    // The next line (valid until the next call); false at the end or on an error (*why set).
    bool next(std::string_view* line, std::string* why);
    // The next line when it has been read already (nothing is read, no line given moves); false
    // when the next line needs a read first.
    bool next_held(std::string_view* line);
    // Bytes of decoded text held at the moment (a line and what was read after it).
    size_t held() const { return data_.size(); }

  private:
    bool open_key(const unsigned char* header, const std::string& key, std::string* why);
    bool read_raw(std::string* to, std::string* why);
    bool next_plain(std::string* why);
    bool decrypt_chunk(size_t at, size_t keep, std::string* why);
    bool fill(std::string* why);
    bool take_line(size_t from, std::string_view* line);

    std::string path_;
    int fd_ = -1;
    std::string raw_;  // bytes read from the file, not yet decrypted
    bool raw_eof_ = false;
    std::string plain_;  // the body as stored before compression
    size_t plain_at_ = 0;
    bool plain_eof_ = false;
    std::string data_;  // decoded text; lines are taken from pos_ on
    size_t pos_ = 0;
    bool eof_ = false;
    bool decoding_ = false;
    bool inflating_ = false;
    z_stream zs_{};
    std::vector<uint8_t> key_;  // the file's key, folded; empty for a file without encryption
    uint8_t iv_[16] = {};
    size_t chunk_ = 0;
};

// A double's text in an unloaded file: the engine's own layout of its shortest digits (real_text).
// out holds at least kTextScratch bytes. Visible to the tests.
__attribute__((visibility("default"))) size_t unload_real_text(double d, char* out);

// The action of an UNLOAD TABLE or LOAD TABLE node, with its arguments; null for other nodes.
an_action transfer_action(const sql::Node& n, std::vector<std::string>* args);

}  // namespace esqlrt
