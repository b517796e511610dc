// Client sync streams: the one interface every network layer implements, the base that holds a
// layer's lower stream, shared error and callbacks, and the helpers all layers share.
// - A stack shares one CSSError (the first failure wins, so the innermost cause survives) and one
//   CSSCallbacks (memory, and whether a blocking wait should go on).
// - Failures never throw: false, 0 or -1, with the reason left in the CSSError.
// - The virtual table of ClientSyncStream is a binary contract with stream plug-ins: its slot order
//   never changes.
// Thread-compatible: one thread uses a stack at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>

#include "utils/os/ut_log.h"

class OptionList;
class ol_outstream;

enum css_internal_stream_id : uint32_t {
    CSS_STREAM_NONE = 0,
    CSS_STREAM_TCPIP = 1,
    CSS_STREAM_HTTP = 2,
    CSS_STREAM_SIM_FAIL = 3,
    CSS_STREAM_STATS = 4,
    CSS_STREAM_BUFFER = 5,
    CSS_STREAM_ZLIB = 6,
    CSS_STREAM_TYCI = 7,
    CSS_STREAM_RSA_E2EE = 8,
    CSS_STREAM_ECC_E2EE = 9,
    CSS_STREAM_RSA_FIPS_E2EE = 10,
    CSS_STREAM_MOBILE = 11,
    CSS_STREAM_APPSTORE = 12,
    CSS_STREAM_FILE = 13,
};

enum CSSOption : uint32_t {
    CSS_OPT_ENCRYPTION = 3,
    CSS_OPT_TYCI_ENV = 5,
    CSS_OPT_TYCI_STREAM_IFACE = 6,
    CSS_OPT_TYCI_STREAM_CONN_IFACE = 7,
    CSS_OPT_TYCI_ERROR_IFACE = 8,
    CSS_OPT_TIMEOUT = 9,
    CSS_OPT_SET_COOKIE = 11,
};

enum CSSProperty : uint32_t {
    CSS_PROP_HAS_LIVENESS = 0,
    CSS_PROP_LAST_ACTIVITY = 1,
    CSS_PROP_COOKIES = 2,
    CSS_PROP_RESUME_DATA = 3,
};

// Stream error codes this family records (the message of each comes from CreateErrorString).
enum : uint16_t {
    CSS_ERR_NOT_A_NUMBER = 2,
    CSS_ERR_NOT_A_RANGE = 3,
    CSS_ERR_NOT_A_BOOL = 4,
    CSS_ERR_NO_MEMORY = 6,
    CSS_ERR_READ = 8,
    CSS_ERR_WRITE = 9,
    CSS_ERR_RESOLVE = 57,
    CSS_ERR_SOCKET = 58,
    CSS_ERR_NO_CLIENT_PORT = 60,
    CSS_ERR_CONNECT = 63,
    CSS_ERR_WAIT = 69,
    CSS_ERR_STARTUP = 70,
    CSS_ERR_PORT_RANGE = 74,
    CSS_ERR_READ_TIMEOUT = 201,
    CSS_ERR_WRITE_TIMEOUT = 202,
    CSS_ERR_CANCELLED = 218,
    CSS_ERR_INTERNAL = 220,
    CSS_ERR_LOAD_LIBRARY = 224,
    CSS_ERR_ENTRY_POINT = 225,
    CSS_ERR_PROTOCOL = 226,
    CSS_ERR_NOT_LINKED = 227,
    CSS_ERR_LOG_FILE = 230,
    CSS_ERR_COMPRESSION = 232,
    CSS_ERR_CONNECT_TIMEOUT = 241,
    CSS_ERR_TYCI_VERSION = 248,
};
constexpr int CSS_INTERNAL_REENTERED = 1003;  // parameter of CSS_ERR_INTERNAL

// Log levels are bits.
enum : unsigned {
    CSS_LOG_ERROR = 1,
    CSS_LOG_PROGRESS = 2,
    CSS_LOG_CANCEL = 4,
    CSS_LOG_DETAIL = 8,
    CSS_LOG_DUMP = 16,
    CSS_LOG_NOT_FOUND = 32,
};

// Memory and the question whether a blocking wait goes on (false cancels it with 218), each with
// its context. A default one uses the system's allocator and never cancels.
struct CSSCallbacks {
    void* (*malloc_fn)(void* context, size_t size);
    void* (*realloc_fn)(void* context, void* memory, size_t size);
    void (*free_fn)(void* context, void* memory);
    bool (*continue_fn)(void* context);
    void* malloc_context;
    void* realloc_context;
    void* free_context;
    void* continue_context;

    CSSCallbacks();
    void* Alloc(size_t size) const { return malloc_fn(malloc_context, size); }
    void Free(void* memory) const {
        if (memory) free_fn(free_context, memory);
    }
    char* Strdup(const char* text) const;
};

class CSSError {
  public:
    static constexpr int kMaxParms = 5;

    explicit CSSError(const CSSCallbacks* callbacks);
    ~CSSError();
    CSSError(const CSSError&) = delete;
    CSSError& operator=(const CSSError&) = delete;

    // Each records only while no code is recorded: the first failure stays.
    void Set(uint16_t code, int32_t system);
    void Set(uint16_t code, int32_t system, const char* text);
    void Set(uint16_t code, int32_t system, const char* first, const char* second);
    void Set(uint16_t code, int32_t system, int64_t number);
    void Set(uint16_t code, int32_t system, int a, int b, int c, int d);
    void Clear();

    uint16_t code() const { return code_; }
    int32_t system() const { return system_; }
    const char* parm(int i) const { return i >= 0 && i < kMaxParms ? parms_[i] : nullptr; }
    bool pending() const { return code_ != 0; }

    // The message text of the recorded error; nothing for a null buffer or size 0.
    void CreateErrorString(char* buffer, size_t size) const;
    // The same for an error carried as values; the parameters are one text cut at its first four
    // commas.
    static void CreateErrorString(char* buffer, size_t size, uint16_t code, int32_t system,
                                  const char* parameters);
    // The parameters joined with commas, cut at the size.
    void GetParms(char* buffer, size_t size, bool flag) const;

    // Message number of a code; 9952 (the generic one) for codes without their own.
    static unsigned MessageOf(uint16_t code);

  private:
    static void format(char* buffer, size_t size, uint16_t code, int32_t system, const char* const* parms);

    const CSSCallbacks* callbacks_;
    uint16_t code_ = 0;
    int32_t system_ = 0;
    char* parms_[kMaxParms] = {};
};

class ClientSyncStream {
  public:
    virtual bool Destroy() = 0;
    virtual bool Init(OptionList* options) = 0;
    virtual bool Fini() = 0;
    virtual bool OpenConnection() = 0;
    virtual bool CloseConnection() = 0;
    virtual int64_t Write(const void* data, size_t length) = 0;
    virtual int64_t WriteImmediate(const void* data, size_t length) = 0;
    virtual int64_t Read(void* buffer, size_t length) = 0;
    virtual int64_t ReadImmediate(void* buffer, size_t length) = 0;
    virtual bool Flush(bool final) = 0;
    virtual bool SetOption(css_internal_stream_id id, CSSOption option, void* value, size_t size) = 0;
    virtual intptr_t GetProperty(css_internal_stream_id id, CSSProperty property, void* argument) = 0;
    virtual bool DoLiveness() = 0;
    virtual ~ClientSyncStream() {}
};

// Signature of a layer's creator, linked in or exported by a plug-in.
typedef ClientSyncStream* (*css_create_func)(ClientSyncStream* lower, CSSError* error,
                                             const CSSCallbacks* callbacks, UTLog* log);

class ClientSyncStreamBase : public ClientSyncStream {
  public:
    ClientSyncStreamBase(ClientSyncStream* lower, CSSError* error, const CSSCallbacks* callbacks, UTLog* log);
    ~ClientSyncStreamBase() override;

    // Loops over the own WriteImmediate / ReadImmediate until the length is moved, 0 comes back
    // (the bytes so far) or -1.
    int64_t Write(const void* data, size_t length) override;
    int64_t Read(void* buffer, size_t length) override;
    // Destroys the lower stack, then this object, whose memory goes back through the callbacks.
    bool Destroy() override;

    bool WriteLine(unsigned level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  protected:
    int getValue(OptionList* options, const char** out, const char* name);
    int getValue(OptionList* options, uint32_t* out, const char* name, bool suffixes);
    int getValue(OptionList* options, bool* out, const char* name);
    int getValue(OptionList* options, uint32_t* low, uint32_t* high, const char* name);
    bool getLoggingOption(OptionList* options, const char* option_name, const char* stream_name);
    void cleanupLog();

    void WriteWritingBytes(const char* tag, const void* data, int64_t n);
    void WriteWroteBytes(const char* tag, const void* data, int64_t n);
    void WriteRequestingBytes(const char* tag, const void* buffer, int64_t n);
    void WriteReadBytes(const char* tag, const void* buffer, int64_t n, int64_t requested);
    // A hex dump at level 16.
    void WriteDump(const void* data, int64_t n);
    // Records the re-entry of a layer (220 with 1003).
    int64_t Reentered(const char* what);

    ClientSyncStream* lower_;
    CSSError* error_;
    const CSSCallbacks* callbacks_;
    bool option_error_ = false;
    UTLog* log_;
    UTLogContext log_context_;
};

// Creates a T in memory from the callbacks; null when there is none. Layers that fail to
// allocate leave nothing behind.
template <typename T, typename... Args>
T* css_new(const CSSCallbacks* callbacks, Args... args) {
    void* memory = callbacks->Alloc(sizeof(T));
    return memory ? new (memory) T(args...) : nullptr;
}

// "byte" for 1, "bytes" otherwise.
inline const char* css_bytes(int64_t n) {
    return n == 1 ? "byte" : "bytes";
}

// Resume-data records: name, each value after 0x1F, then 0x1E.
void CSSOutRecord(ol_outstream* out, const char* name, const char* value1, const char* value2);
void CSSOutRecord(ol_outstream* out, const char* name, const char* value, uint32_t number);
void CSSOutBeginRecord(ol_outstream* out, const char* name, const char* value);

// Decimal digits up to the first other character, wrapping at 32 bits; 0 for an empty text.
uint32_t SSConvertAzToUL(const char* text);
// The low 4 x width bits of value as width lower-case hex digits (width 1 to 8), then NUL.
void SSConvertUint32ToZeroPaddedHexString(char* buffer, unsigned width, uint32_t value);
// Two lower-case hex digits per byte, then NUL.
void SSConvertBytesToHexString(char* buffer, const void* bytes, size_t n);
