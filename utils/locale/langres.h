// Language resource files: message texts by number, one file per language (and optionally per
// product flavour and character set), mapped read-only and searched by a fixed-depth table walk.
//
// The file is read in the machine's byte order (layout in docs/formats.md). Every offset and
// count taken from the file is checked against the mapped size before it is used, so a damaged
// or hostile file yields "no such message" (or is refused when opened), never a read outside
// the mapping. Texts are copied out, never referenced.
#pragma once
#include <cstddef>
#include <cstdint>

struct CharsetInfo;
struct LanguageInfo;

constexpr uint32_t RESFILE_MAGIC = 0x4F534552u;  // the bytes "RESO" read little-endian
constexpr uint32_t RESFILE_BYTE_ORDER = 0x12345678u;
constexpr unsigned RESFILE_MSG_CHARSET = 8643;  // "charset=<label>;language=<label>"
constexpr unsigned RESFILE_MSG_VERSION = 5000;  // decimal version text

// Flags of the file name: the product flavour ("_kx" in the name).
constexpr unsigned RESFILE_PRODUCT = 1;

// The header at the start of the image.
struct TYResFileImage {
    uint32_t magic;
    uint32_t byte_order;
    uint32_t zero;
    uint8_t widths[4];  // bits per table level, summing to 16
    uint32_t root;      // offset of the root table

    // Magic, byte-order word, zero word, root offset below the size, widths summing to 16;
    // false for an image shorter than the header.
    bool IsValid(size_t size) const;
};
static_assert(sizeof(TYResFileImage) == 20, "resource file header is 20 bytes");

class UTResFile {
  public:
    UTResFile() = default;
    virtual ~UTResFile() = default;
    UTResFile(const UTResFile&) = delete;
    UTResFile& operator=(const UTResFile&) = delete;

    virtual int Open(const char* path) = 0;
    // The language of the label (0 when it names none), then the language form.
    virtual int Open(const char* label, unsigned flags);
    // Finds the language's file and opens it; 1 with the language recorded, else 0.
    virtual int Open(const LanguageInfo* lang, unsigned flags);
    virtual void Close() = 0;
    virtual void* GetDLLHandle() const = 0;
    virtual int UTF16Supported() = 0;
    // Copies at most size - 1 bytes of the text and a terminator; the bytes copied. 0 for size
    // 0 and for a missing number (the buffer then untouched).
    virtual size_t GetString(unsigned id, char* buffer, size_t size) = 0;
    // The same in 16-bit units: size and result count units.
    virtual size_t GetStringUTF16(unsigned id, unsigned short* buffer, size_t size) = 0;
    virtual void get_resource_file_base_name(char* buffer, size_t size, const char* label,
                                             unsigned flags) = 0;

    // The decimal value of the version text (leading digits); 0 when absent or not a number.
    unsigned GetVersion();
    // Searches the file of the label and flags; 1 with the full path in out[size], else 0.
    int find_resource_file(char* out, size_t size, const char* label, unsigned flags);

    bool is_open() const { return _open != 0; }
    const CharsetInfo* charset() const { return _charset; }
    const LanguageInfo* language() const { return _language; }

  protected:
    uint32_t _open = 0;
    const CharsetInfo* _charset = nullptr;  // none: texts are copied unconverted
    const LanguageInfo* _language = nullptr;
};

class UTTYResFile : public UTResFile {
  public:
    UTTYResFile();
    ~UTTYResFile() override;

    using UTResFile::Open;
    // Maps the whole file read-only; 0 when it cannot be opened, sized or mapped, or its header
    // is refused.
    int Open(const char* path) override;
    // Takes over a mapping of `size` bytes (unmapped by Close). A null image leaves the reader
    // closed; a refused header is unmapped. Result 1 or 0.
    int Open(const TYResFileImage* image, size_t size);
    void Close() override;
    void* GetDLLHandle() const override { return nullptr; }
    int UTF16Supported() override { return 0; }
    size_t GetString(unsigned id, char* buffer, size_t size) override;
    // The file holds no UTF-16 texts: a zero unit (when size is not 0) and 0.
    size_t GetStringUTF16(unsigned id, unsigned short* buffer, size_t size) override;
    void get_resource_file_base_name(char* buffer, size_t size, const char* label, unsigned flags) override;

    // "dbrq" + label + "_kx" (product flag) + "17" + charset suffix + ".res", cut to the buffer.
    // The suffix follows the operating-system character set for ja, zh, de and fr only.
    static void GetResourceFileBaseName(char* buffer, size_t size, const char* label, unsigned flags);

  private:
    // The text of a number: its bytes and count inside the image, or false.
    bool find(unsigned id, const unsigned char** text, size_t* count) const;

    int32_t _fd = -1;
    const TYResFileImage* _image = nullptr;
    size_t _size = 0;
    uint32_t _levels = 0;
    uint8_t _width[4] = {};
    uint8_t _shift[4] = {};
    uint16_t _mask[4] = {};
    uint32_t _root = 0;  // offset of the root table (the image's address plus this)
};
