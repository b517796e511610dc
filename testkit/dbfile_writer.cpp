/*
 * Builds a database or log file in memory and writes it in one go. The spec fills page 0 and
 * decides how pages are sealed. Added pages are kept in clear and sealed only when the file is put
 * together; the header is built at that point too, because it records how many pages there are.
 * Sealing moves header fields, encrypts and sums, in an order that depends on the layout. The free
 * functions at the end write key texts and the secure store's records.
 */
#include "testkit/dbfile_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "testkit/aes_ref.h"

namespace testkit {

// "KXDB:PAGE-KEY-OK"
const uint8_t kDbKeyMarker[16] = {'K', 'X', 'D', 'B', ':', 'P', 'A', 'G',
                                  'E', '-', 'K', 'E', 'Y', '-', 'O', 'K'};

namespace {

void le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Stored byte by byte because several header fields, such as those at 38, 42 and 126, are not
// aligned to four, and the result must not depend on the host's byte order.
void le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void le64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t rd32(const uint8_t* p) {
    // The top byte is cast first; shifted as a plain int, a value of 128 or more would reach the
    // sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t rd16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The smallest e with 2^e >= size, so 4096 gives 12.
unsigned exponent_of(uint32_t size) {
    unsigned e = 0;
    while ((1u << e) < size) ++e;
    return e;
}

// The legacy scrambler as docs/formats.md describes it: a table of destinations first, then
// the bytes are moved and incremented.
uint32_t avalanche(uint32_t x) {
    x = (x ^ (x >> 16)) * 0x7FEB352Du;
    x = (x ^ (x >> 15)) * 0x846CA68Bu;
    return x ^ (x >> 16);
}

// Moves every byte to a place of its own. The stride is odd and span is a power of two, so one
// step permutes 0 to span - 1. Stepping on until the result is below n keeps that a permutation of
// 0 to n - 1, and it must end because the cycle leads back to i. For n = 4080 the span is 4096.
void scramble(uint8_t* data, size_t n, uint32_t number) {
    if (n < 2) return;
    size_t span = 1;
    while (span < n) span *= 2;
    uint32_t h = avalanche(number ^ 0x5EC7C0DEu);
    size_t stride = (static_cast<size_t>(avalanche(h)) * 2 + 1) % span;
    size_t offset = h % span;
    std::vector<size_t> dest(n);
    for (size_t i = 0; i < n; ++i) {
        size_t j = i;
        do j = (j * stride + offset) % span;
        while (j >= n);
        dest[i] = j;
    }
    std::vector<uint8_t> out(n);
    // The amount added depends on the destination, not the source, and wraps modulo 256; a reader
    // can therefore subtract it before it knows where the byte came from.
    for (size_t i = 0; i < n; ++i)
        out[dest[i]] = static_cast<uint8_t>(data[i] + ((h >> 8) & 0xFF) + ((h >> 24) | 1) * dest[i]);
    std::copy(out.begin(), out.end(), data);
}

void swap_ranges_at(uint8_t* p, size_t a, size_t b, size_t n) {
    std::swap_ranges(p + a, p + a + n, p + b);
}

uint32_t crc_of(const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), p, static_cast<uInt>(n)));
}

}  // namespace

DbFileWriter::DbFileWriter(const DbFileSpec& spec) : spec_(spec) {}

bool DbFileWriter::has_cap(unsigned n) const {
    return std::find(spec_.caps.begin(), spec_.caps.end(), n) != spec_.caps.end();
}

bool DbFileWriter::trailer_layout() const {
    return has_cap(64) || has_cap(37);
}

// An empty key means that no cipher key applies: the scrambler and unencrypted databases work from
// the page number and the stamp instead.
std::vector<uint8_t> DbFileWriter::page_key() const {
    size_t n = spec_.algorithm == 2 ? 16 : 32;
    switch (spec_.encryption) {
        case DbEncryption::key_text:
            return fold_key(spec_.key.data(), spec_.key.size(), n);
        case DbEncryption::stretched: {
            // The salt is the 16 bytes of the IV base followed by the stamp in little-endian
            // order. Both are also in the clear header, so a reader needs only the key text.
            uint8_t salt[20];
            std::memcpy(salt, spec_.iv_base, 16);
            le32(salt + 16, spec_.db_stamp);
            return stretch_key(spec_.key.data(), spec_.key.size(), salt, 20, spec_.kdf_iterations_k * 1000,
                               n);
        }
        case DbEncryption::root_key:
            return raw_key(spec_.database_key.data(), spec_.database_key.size(), n);
        default:
            return {};
    }
}

Page DbFileWriter::empty_page(uint32_t page_no, uint16_t file_no, uint8_t type) const {
    Page p(spec_.page_size, 0);
    le32(&p[0], page_no);
    le16(&p[4], file_no);
    p[16] = type;
    le16(&p[18], 20);
    return p;
}

Page DbFileWriter::header_page() const {
    const DbFileSpec& s = spec_;
    Page p = empty_page(s.header_page_no, s.file_no, 3);
    le32(&p[20], s.magic);
    le16(&p[24], s.internal_version);
    le16(&p[26], static_cast<uint16_t>(exponent_of(s.page_size)));
    // Counts page 0 as well, so the header must be built after the last add_page().
    le32(&p[28], static_cast<uint32_t>(pages_.size() + 1));
    // Only the low 32 bits fit here; the full offset goes to 184.
    le32(&p[38], static_cast<uint32_t>(s.log_start));
    le32(&p[42], s.db_stamp);
    uint32_t flags = 0;
    if (s.caps_present) flags |= 1u << 10;
    if (s.page_count) flags |= 1u << 7;
    if (s.names_page) {
        flags |= 1u << 14;
        le32(&p[46], s.names_page);
    } else {
        std::memcpy(&p[46], s.log_name.data(), std::min<size_t>(s.log_name.size(), 40));
    }
    if (s.log_active) p[86 + 13] = 1;
    std::memcpy(&p[108], s.iv_base, 16);
    le32(&p[126], s.root_key_version);
    le32(&p[154], flags);
    le64(&p[172], s.offset_172);
    le16(&p[180], s.word_b);
    le64(&p[184], s.log_start);
    le64(&p[192], s.offset_192);
    le32(&p[200], s.page_count);
    le64(&p[204], s.last_checkpoint);
    le64(&p[212], s.offset_212);
    le32(&p[240], s.log_flags);
    le16(&p[244], s.log_version);
    le64(&p[336], s.back_position);
    le64(&p[344], s.back_limit);
    if (has_cap(86)) {
        le32(&p[708], s.created[0]);
        le32(&p[712], s.created[1]);
    }
    if (has_cap(40)) {
        std::memcpy(&p[716], s.timeline_id, 16);
        le32(&p[732], s.timeline_created[0]);
        le32(&p[736], s.timeline_created[1]);
        std::memcpy(&p[740], s.parent_id, 16);
        le32(&p[756], s.parent_created[0]);
        le32(&p[760], s.parent_created[1]);
        le64(&p[764], s.branch_offset);
        std::memcpy(&p[772], s.further_id1, 16);
        std::memcpy(&p[788], s.further_id2, 16);
    }
    // Capability 98 sets bit 2 of byte 232 (98 = 12 * 8 + 2). Numbers up to 127 stay below the
    // algorithm byte at 236.
    for (unsigned c : s.caps) p[220 + c / 8] |= static_cast<uint8_t>(1u << (c % 8));
    le64(&p[352], s.offset_352);
    std::memcpy(&p[412], s.label1.data(), std::min<size_t>(s.label1.size(), 48));
    std::memcpy(&p[508], s.label2.data(), std::min<size_t>(s.label2.size(), 48));
    p[239] = s.scheme_byte;
    // An unencrypted database leaves the algorithm, kind and key-check bytes zero.
    if (s.encryption == DbEncryption::none) return p;
    p[236] = s.encryption == DbEncryption::scrambler ? 1 : s.algorithm;
    p[238] = s.kind;
    if (s.encryption == DbEncryption::stretched) {
        le32(&p[804], s.kdf_iterations_k);
        p[808] = 2;
    }
    uint8_t iv[16];
    if (s.encryption == DbEncryption::root_key) {
        // Marker and database key, encrypted with the root key and the header's IV base (zero
        // without capability 91).
        uint8_t block[48];
        // Both parts are encrypted as one 48-byte run and then stored apart, so a reader has to
        // join them again in this order before decrypting. The spec's cipher is not used here: the
        // wrapping is AES under the root key even when the pages use another cipher.
        std::memcpy(block, kDbKeyMarker, 16);
        std::memcpy(block + 16, s.database_key.data(), 32);
        std::memset(iv, 0, 16);
        if (has_cap(91)) std::memcpy(iv, s.iv_base, 16);
        aes_cbc(true, s.root_key, iv, block, 48);
        std::memcpy(&p[312], block, 16);
        std::memcpy(&p[809], block + 16, 32);
    } else if (s.encryption != DbEncryption::scrambler) {
        // The marker is encrypted under the same key as the pages, which lets a reader test a key
        // without touching any other page.
        std::memcpy(&p[312], kDbKeyMarker, 16);
        if (has_cap(91))
            std::memcpy(iv, s.iv_base, 16);
        else
            sector_iv(s.db_stamp, iv);
        if (s.cipher)
            s.cipher(&p[312], 16, iv);
        else
            aes_cbc(true, page_key(), iv, &p[312], 16);
    }
    return p;
}

Page DbFileWriter::table_page(uint32_t page_no, const std::vector<std::vector<uint8_t>>& rows,
                              unsigned extra_directory) const {
    Page p = empty_page(page_no, 0, 4);
    // Example: rows of 3 and 2 bytes without extra give a directory of 4 bytes, row offsets 4 and
    // 7, and row data at page bytes 32 and 35. Directory and rows together must fit in the page
    // after byte 28.
    uint16_t dir = static_cast<uint16_t>(2 * rows.size() + extra_directory);
    le16(&p[20], dir);
    le16(&p[22], static_cast<uint16_t>(rows.size()));
    size_t at = dir;  // row offsets count from byte 28
    for (size_t i = 0; i < rows.size(); ++i) {
        le16(&p[28 + 2 * i], static_cast<uint16_t>(at));
        std::copy(rows[i].begin(), rows[i].end(), p.begin() + 28 + at);
        at += rows[i].size();
    }
    return p;
}

Page DbFileWriter::log_page(uint32_t page_no, const std::vector<uint8_t>& data) const {
    Page p = empty_page(page_no, 13, 0);
    std::copy(data.begin(), data.end(), p.begin() + 20);
    le16(&p[18], static_cast<uint16_t>(20 + data.size()));
    return p;
}

Page DbFileWriter::names_page() const {
    Page p = empty_page(spec_.names_page, 13, 0);
    // Zero bytes separate the names, so an empty mirror name still leaves its separator and the
    // extra text stays third.
    std::string text = spec_.log_name + '\0' + spec_.mirror_name + '\0' + spec_.names_extra;
    std::copy(text.begin(), text.end(), p.begin() + 20);
    return p;
}

void DbFileWriter::mark_encrypted(Page& page) {
    page[6] |= 4;
}

// Encrypts one page in place. It expects the fields where seal() has them at that moment: already
// exchanged in the trailer layout, not yet exchanged in the other.
void DbFileWriter::encrypt_page(Page& p, uint32_t page_no, uint8_t* flag) const {
    const uint32_t ps = spec_.page_size;
    bool sector_form = trailer_layout() || spec_.encryption == DbEncryption::root_key ||
                       spec_.encryption == DbEncryption::stretched;
    // Without the trailer layout the number comes from the page's own header, with the file number
    // in the top four bits: page 5 of file 13 gives 0xD0000005.
    uint32_t base =
        trailer_layout() ? page_no : (static_cast<uint32_t>(rd16(&p[4])) << 28) | (rd32(&p[0]) & 0x0FFFFFFF);
    bool iv_form = has_cap(91);
    uint8_t iv[16];
    if (iv_form) {
        // Either way these are the clear page's bytes 8 to 15, since the exchange has moved them
        // to the trailer. They lie outside the encrypted runs of that layout, so a reader can
        // rebuild the IV.
        const uint8_t* field = trailer_layout() ? &p[ps - 12] : &p[8];
        std::memcpy(iv, spec_.iv_base, 16);
        for (int i = 0; i < 4; ++i) iv[i] ^= static_cast<uint8_t>(base >> (8 * i));
        for (int i = 0; i < 8; ++i) iv[4 + i] ^= field[i];
        *flag |= 0x40;
    }
    bool scrambler = spec_.encryption == DbEncryption::scrambler || spec_.encryption == DbEncryption::none;
    std::vector<uint8_t> key = page_key();
    // One run: sector number (scrambler: plus the stamp) or IV.
    auto run = [&](uint8_t* data, size_t n, uint32_t sector, const uint8_t* run_iv) {
        // The sum wraps at 32 bits. Unencrypted databases come here too, for pages that ask to be
        // scrambled.
        if (scrambler) {
            scramble(data, n, (run_iv ? rd32(run_iv) : sector) + spec_.db_stamp);
            return;
        }
        uint8_t v[16];
        if (run_iv)
            std::memcpy(v, run_iv, 16);
        else
            sector_iv(sector, v);
        if (spec_.cipher)
            spec_.cipher(data, n, v);
        else
            aes_cbc(true, key, v, data, n);
    };
    if (sector_form) {
        uint32_t n = ps / 512;
        for (uint32_t i = 0; i < n; ++i) {
            // The last run stops 16 bytes early: a 4096-byte page gives seven runs of 512 and one
            // of 496. In the trailer layout this leaves the exchanged fields, the flag byte among
            // them, and the checksum readable.
            size_t len = i + 1 == n ? 496 : 512;
            uint8_t v[16];
            std::memcpy(v, iv, 16);
            // Gives each sector of the page its own IV.
            v[15] ^= static_cast<uint8_t>(i);
            run(&p[i * 512], len, base + i, iv_form ? v : nullptr);
        }
    } else {
        // One run from byte 12 up to the last four bytes. Page number, file number and flag byte
        // stay readable in front, the checksum behind.
        run(&p[12], ps - 16, base, iv_form ? iv : nullptr);
    }
}

// The checksum comes last in every branch because it covers the stored bytes, encryption and flag
// changes included.
Page DbFileWriter::seal(Page p, uint32_t page_no) const {
    const uint32_t ps = spec_.page_size;
    bool sums = has_cap(1);
    bool encrypted_db = spec_.encryption != DbEncryption::none;
    // Page 0 is never encrypted, as it holds what a reader needs to set up the key, and it is
    // summed even without capability 1.
    if (page_no == 0) {
        p[6] |= 0x08;
        if (trailer_layout()) {
            le32(&p[160], 0);
            le32(&p[700], 0);
        }
        le32(&p[ps - 4], crc_of(p.data(), ps - 4));
        return p;
    }
    if (trailer_layout()) {
        // Exchanged before encryption, so that the flag byte from 6 is at ps - 14, in the part
        // that stays clear.
        swap_ranges_at(p.data(), 6, ps - 14, 8);
        swap_ranges_at(p.data(), 14, ps - 6, 2);
        swap_ranges_at(p.data(), 18, ps - 16, 2);
        uint8_t* flag = &p[ps - 14];
        // Unencrypted databases of this layout scramble the pages that ask for it.
        if ((encrypted_db && (spec_.kind == 1 || (*flag & 4))) || (!encrypted_db && (*flag & 4)))
            encrypt_page(p, page_no, flag);
        if (sums || (*flag & 0x08)) le32(&p[ps - 4], crc_of(p.data(), ps - 4));
        return p;
    }
    // Here encryption comes first and the exchange after it, the reverse of the trailer layout; a
    // reader must undo the exchange before decrypting.
    if (encrypted_db && (spec_.kind == 1 || (p[6] & 4))) encrypt_page(p, page_no, &p[6]);
    swap_ranges_at(p.data(), 8, ps - 20, 16);
    if (sums || (p[6] & 0x08)) le32(&p[ps - 4], crc_of(p.data(), ps - 4));
    return p;
}

void DbFileWriter::add_page(Page clear) {
    // Short pages are padded with zeros, longer ones cut to the page size.
    clear.resize(spec_.page_size, 0);
    pages_.push_back(std::move(clear));
}

std::vector<uint8_t> DbFileWriter::file_bytes() const {
    std::vector<uint8_t> out = seal(header_page(), 0);
    for (size_t i = 0; i < pages_.size(); ++i) {
        // The number is the page's position, whatever number its header holds. Pages should be
        // added in the order of their own numbers, because one layout encrypts by position and the
        // other by the header.
        Page s = seal(pages_[i], static_cast<uint32_t>(i + 1));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

bool DbFileWriter::write(const std::string& path) const {
    std::vector<uint8_t> b = file_bytes();
    FILE* f = std::fopen(path.c_str(), "wbe");
    if (f == nullptr) return false;
    bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
    return std::fclose(f) == 0 && ok;
}

// The bytes 0x0A and 0xFF give "@@HEX@@0AFF".
std::string hex_key_text(const std::vector<uint8_t>& key) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s = "@@HEX@@";
    for (uint8_t b : key) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

VksRecord vks_text(const std::string& name, const std::string& text) {
    return VksRecord{name, false, std::vector<uint8_t>(text.begin(), text.end())};
}

VksRecord vks_binary(const std::string& name, const std::vector<uint8_t>& bytes) {
    return VksRecord{name, true, bytes};
}

bool write_vks_records(const std::string& dir, const std::vector<VksRecord>& records, unsigned mode) {
    std::string path = dir + "/records";
    ::unlink(path.c_str());
    // The old file is removed first and O_EXCL insists on a new one, so earlier contents or
    // permissions never carry over.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string text;
    static const char digits[] = "0123456789abcdef";
    for (const VksRecord& r : records) {
        // Text values go in unescaped, so a name or text with a tab or newline would break the
        // record's form. Binary bytes 0x0A 0xFF become "0aff".
        text += r.name + '\t' + (r.binary ? 'B' : 'T') + '\t';
        for (uint8_t b : r.value) {
            if (r.binary) {
                text += digits[b >> 4];
                text += digits[b & 15];
            } else {
                text += static_cast<char>(b);
            }
        }
        text += '\n';
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Sets the exact mode whatever the umask, and does so even after a failed write, as the
    // descriptor is closed below in either case.
    ok = ::fchmod(fd, mode) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

}  // namespace testkit
