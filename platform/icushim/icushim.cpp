// The ICU shim over the system's ICU: ICU's calls under the names the library looks up (each
// forwards), and the shim's own calls, composed from ICU's. Converter names that this ICU no
// longer knows are mapped to their current names. Every call works on objects of its caller;
// nothing here is shared between threads except a per-thread cache of iterator states.
#include <unicode/uchar.h>
#include <unicode/uclean.h>
#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/uiter.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

// Serves converter, collation, iterator and case-mapping calls by casting the caller's handles,
// statuses and units to ICU's types and then forwarding or composing ICU calls. Sort-key entry
// points turn their text into UTF-16 and meet in key_prefix, and stream case mapping meets in
// case_stream. Text that arrives in pieces goes through set_fragmented, which hangs a Fragmented
// state on the iterator's context; the frag_ callbacks then pull and decode bytes as ICU asks for
// units. The iterator comparison recognises two iterators of the same kind and hands their text
// over whole instead of walking it. Whoever sets up a fragmented iterator must afterwards call the
// release function stored at the start of its state.
#define SHIM extern "C" __attribute__((visibility("default")))

// The library calls the shim through pointers of its own types (utils/locale/conv/icu_shim.h): the
// entry points take exactly those (a call through a pointer of another function type is
// undefined), and hand ICU its own types. Handles are opaque to the library; statuses are
// 32-bit integers, flags signed bytes, UTF-16 units 16-bit unsigned integers.
namespace kxicu {
// Declared without a body, so they serve as pointer targets alone. Outside this namespace the same
// unqualified names mean ICU's types, which is why the casts below spell out kxicu:: on one side.
struct UConverter;
struct UCollator;
struct UCharIterator;
}  // namespace kxicu
typedef int32_t Status;
typedef uint16_t Unit;
typedef void (*LibToUCallback)(const void* context, void* args, const char* units, int32_t length,
                               int32_t reason, Status* status);
typedef void (*LibFromUCallback)(const void* context, void* args, const Unit* units, int32_t length,
                                 UChar32 code_point, int32_t reason, Status* status);

namespace {

// The cast keeps null as null, so a status checked after the cast is still checked for the
// caller's own null.
UErrorCode* st(Status* s) {
    return reinterpret_cast<UErrorCode*>(s);
}
UConverter* cv(kxicu::UConverter* c) {
    return reinterpret_cast<UConverter*>(c);
}
UCollator* co(kxicu::UCollator* c) {
    return reinterpret_cast<UCollator*>(c);
}
const UCollator* co(const kxicu::UCollator* c) {
    return reinterpret_cast<const UCollator*>(c);
}
UCharIterator* it(kxicu::UCharIterator* i) {
    return reinterpret_cast<UCharIterator*>(i);
}
const UChar* u16(const Unit* u) {
    return reinterpret_cast<const UChar*>(u);
}
UChar* u16(Unit* u) {
    return reinterpret_cast<UChar*>(u);
}

// The caller's iterator storage; ICU's record must fit in it.
constexpr size_t kIteratorStorage = 192;
// ICU's record is written straight into memory the caller owns, so a larger record would run past
// its end; the build stops instead.
static_assert(sizeof(UCharIterator) <= kIteratorStorage, "UCharIterator outgrew the caller's storage");
// Together with release being the first member of Fragmented, this lets the caller reach the
// release function by two reads: the context from the iterator, then the function pointer from the
// context.
static_assert(offsetof(UCharIterator, context) == 0, "the caller reads the context first");

// Receives in needed the count of bytes already held, and returns the text from its very
// beginning, with length counting from there too. Null, or a length that is no greater than
// before, ends the text.
typedef const char* (*FillFn)(void* context, int32_t needed, int32_t* length);
// Returns how many bytes it put into buffer; zero or less ends the input.
typedef int32_t (*InputFn)(void* buffer, int32_t size, void* context);
// Returns how many bytes it took, which may be fewer than offered; the rest is offered again. Zero
// or less stops the output.
typedef int32_t (*OutputFn)(const void* bytes, int32_t count, void* context);

struct NameMap {
    const char* old_name;
    const char* current;
};
// Table names of older ICU releases that this one renamed.
const NameMap kRenamed[] = {
    {"ibm-33722_P12A-1999", "ibm-33722_P12A_P12A-2009_U2"},
    {"macos-6-10.2", "macos-6_2-10.4"},
    {"ibm-1375_P100-2003", "ibm-1375_P100-2008"},
    {"ibm-970_P110-1995", "ibm-970_P110_P110-2006_U2"},
    {"windows-1256-2000", "ibm-9448_X100-2005"},
};

// Compares exactly, case included. A name without an entry comes back as the same pointer, and
// null passes through so that ucnv_open can pick its default converter.
const char* current_name(const char* name) {
    if (name == nullptr) return name;
    for (const NameMap& m : kRenamed)
        if (strcmp(m.old_name, name) == 0) return m.current;
    return name;
}

// Text in UTF-16 on the stack when short.
class Units {
  public:
    // Not copyable, because two owners of heap_ would delete the same block twice.
    Units() = default;
    Units(const Units&) = delete;
    Units& operator=(const Units&) = delete;
    ~Units() { delete[] heap_; }
    UChar* data() { return heap_ != nullptr ? heap_ : stack_; }
    // Meant for one call per object, before the text is written: a heap block once made is not
    // grown. 1100 units still fit the stack array, 1101 go to the heap. The pointer is valid as
    // long as the object lives.
    UChar* reserve(size_t n) {
        if (n > kStack && heap_ == nullptr) heap_ = new UChar[n];
        return data();
    }

  private:
    static constexpr size_t kStack = 1100;
    UChar stack_[kStack];
    UChar* heap_ = nullptr;
};

// Gives one unit per byte, so the unit count equals the byte count. The map needs an entry for
// each of the 256 byte values; a negative length counts as empty text.
int32_t from_sbcs(Units& u, const char* text, int32_t length, const UChar* map) {
    if (length < 0) length = 0;
    UChar* out = u.reserve(static_cast<size_t>(length));
    // Read as unsigned because the byte is the map's index: 0xE9 must select entry 233, while a
    // signed char would make it -23.
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (int32_t i = 0; i < length; ++i) out[i] = map[p[i]];
    return length;
}

// Ill-formed sequences become U+FFFD instead of failing the call. If ICU still reports an error,
// the result is 0 units, which callers treat as empty text.
int32_t from_utf8(Units& u, const char* text, int32_t length) {
    if (length < 0) length = 0;
    // A UTF-8 byte yields at most one unit (four bytes give a pair, three give one), so length
    // units are enough; the extra one is for the terminator.
    UChar* out = u.reserve(static_cast<size_t>(length) + 1);
    int32_t n = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out, length + 1, &n, text, length, 0xFFFD, nullptr, &err);
    return U_SUCCESS(err) ? n : 0;
}

// The collator's key without its terminator, cut to the output.
int32_t key_prefix(const UCollator* coll, const UChar* text, int32_t length, uint8_t* out, int32_t size,
                   UBool complete, UErrorCode* status) {
    // Follows ICU's convention that a call entered with a failing status does nothing, so an
    // earlier error survives a chain of calls.
    if (status == nullptr || U_FAILURE(*status)) return 0;
    // A null output is accepted only together with size 0.
    if (coll == nullptr || (out == nullptr && size > 0) || size < 0) {
        *status = U_ILLEGAL_ARGUMENT_ERROR;
        return 0;
    }
    // What follows the bytes given may change the key (a combining mark, a contraction).
    if (!complete) {
        *status = U_INDEX_OUTOFBOUNDS_ERROR;
        return 0;
    }
    uint8_t local[512];
    std::vector<uint8_t> big;
    uint8_t* key = local;
    // ICU returns the size of the full key, terminator included, even when the buffer is too
    // small. Most keys should therefore need one call; a result of 600 against the 512 local bytes
    // leads to a second call into a vector of exactly 600.
    int32_t n = ucol_getSortKey(coll, text, length, key, sizeof local);
    if (n > static_cast<int32_t>(sizeof local)) {
        big.resize(static_cast<size_t>(n));
        key = big.data();
        n = ucol_getSortKey(coll, text, length, key, n);
    }
    // Zero means that ICU produced no key; leaving here also keeps the decrement below from going
    // negative.
    if (n <= 0) return 0;
    --n;  // the terminator is the caller's
    // A 10-byte key loses its terminator and has 9 bytes; with size 4, the first 4 are copied and
    // 4 is returned. Cut keys still sort bytewise, but keys that differ only beyond the cut
    // compare equal.
    if (n > size) n = size;
    memcpy(out, key, static_cast<size_t>(n));
    return n;
}

// ---- Fragmented iterators ------------------------------------------------------------------------

void release_fragmented(kxicu::UCharIterator* iter);

// The text as far as it was delivered, decoded to UTF-16 on demand.
struct Fragmented {
    // Must stay the first member, and the struct must stay free of virtual functions, or the
    // context would no longer point at this function pointer.
    void (*release)(kxicu::UCharIterator*) = release_fragmented;  // first: the caller finds it there
    FillFn fill = nullptr;
    void* context = nullptr;
    const UChar* map = nullptr;  // null: UTF-8
    // Borrowed, not copied: the start of the whole text so far. It must stay readable while
    // undecoded bytes remain or until fill hands over a replacement.
    const unsigned char* data = nullptr;
    int32_t available = 0;  // bytes delivered
    // An offset from the start of data, so it stays right when fill moves the text to another
    // address. It keeps to 0 <= decoded <= available <= total.
    int32_t decoded = 0;    // bytes turned into units
    int32_t total = 0;      // bytes the iterator may see
    // Set once no further bytes will come. It also tells decode to stop waiting for the rest of an
    // incomplete character.
    bool ended = false;
    int32_t count = 0;  // units
    // Index of the next unit to read, between 0 and count; the iterator's index field is kept
    // equal to it.
    int32_t pos = 0;
    // Units stay here once decoded, so moving backwards needs no second decoding.
    UChar units[1100];

    // Continues where the last call stopped and keeps room for two units, since one character may
    // need a surrogate pair.
    void decode() {
        while (decoded < available && count + 2 <= static_cast<int32_t>(sizeof units / sizeof units[0])) {
            unsigned char lead = data[decoded];
            // With a map each byte is a character of its own; without one, this short path takes
            // the ASCII bytes.
            if (lead < 0x80 || map != nullptr) {
                units[count++] = map != nullptr ? map[lead] : lead;
                ++decoded;
                continue;
            }
            // Sequence length by lead byte. Trail bytes, the overlong leads C0 and C1, and F5 and
            // above can't start a character, so they count as 1 and are replaced at once instead
            // of waiting for more bytes.
            int32_t need = lead < 0xC2 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 1;
            // With E2 82 delivered, 3 bytes are needed and 2 are there, so decoding pauses; once
            // AC follows, all three become U+20AC. If the text has ended at E2 82, decoding goes
            // on and yields U+FFFD.
            if (available - decoded < need && !ended) return;  // the rest of the character is to come
            UChar32 c;
            int32_t i = decoded;
            // Moves i past the character, or past the ill-formed part with a negative c, so each
            // round consumes at least one byte.
            U8_NEXT(data, i, available, c);
            if (c < 0) c = 0xFFFD;
            decoded = i;
            U16_APPEND_UNSAFE(units, count, c);
        }
    }
    // One more piece of the text; false when none came.
    bool more() {
        if (ended) return false;
        // Nothing is left to ask for. The text is closed first and then decoded, so that a
        // character cut off at the end is still turned into U+FFFD.
        if (available >= total || fill == nullptr) {
            ended = true;
            decode();
            return false;
        }
        int32_t length = 0;
        const char* d = fill(context, available, &length);
        // Bytes beyond total are ignored even if fill delivers them.
        if (length > total) length = total;
        // A piece that brings nothing new ends the text; without this, a fill that keeps returning
        // the same length would be called forever.
        if (d == nullptr || length <= available) {
            ended = true;
        } else {
            data = reinterpret_cast<const unsigned char*>(d);
            available = length;
            if (available >= total) ended = true;
        }
        decode();
        return true;
    }
    // Makes units[index] readable, calling fill as often as needed, and returns false if the text
    // is shorter. The count is checked again after more() fails, since its closing decode may have
    // added the unit asked for.
    bool ensure(int32_t index) {
        while (count <= index)
            if (!more()) return count > index;
        return true;
    }
    // Reads to the end of the text, which may call fill several times.
    void all() {
        while (more()) {
        }
    }
};

// ICU's UTF-8 iterator as uiter_setUTF8 makes it, over no text: made once while the shim loads.
const UCharIterator kUtf8Iterator = [] {
    UCharIterator probe;
    uiter_setUTF8(&probe, "", 0);
    return probe;
}();

// An iterator of uiter_setUTF8 (told by its next function) not yet moved: its context is the
// text, its limit the text's length in bytes.
bool utf8_whole(const UCharIterator* iter) {
    // The next function identifies the kind of iterator; start and index at zero show that it has
    // not moved. ICU keeps a half-read supplementary character in reservedField, so that must be
    // zero as well.
    return iter->next == kUtf8Iterator.next && iter->context != nullptr && iter->start == 0 &&
           iter->index == 0 && iter->reservedField == 0 && iter->limit >= 0;
}

Fragmented* state(UCharIterator* iter) {
    return static_cast<Fragmented*>(const_cast<void*>(iter->context));
}

// A few states per thread are kept for the next comparison; freed when the thread ends.
struct Spares {
    Fragmented* slot[4] = {};
    ~Spares() {
        for (Fragmented* f : slot) delete f;
    }
};
// Being per thread, the slots need no lock. A state goes to the slots of the thread that releases
// it, whichever thread made it.
thread_local Spares t_spares;

Fragmented* new_state() {
    for (Fragmented*& s : t_spares.slot)
        if (s != nullptr) {
            Fragmented* f = s;
            // Emptied before the state is handed out, so that two iterators can't share it.
            s = nullptr;
            // Running the member initialisers again resets positions, flags and pointers left by
            // the previous text. Fragmented owns nothing, so no destructor has to run first.
            return new (f) Fragmented;  // default-initialised: the unit buffer is not cleared
        }
    // Running out of memory gives null, which set_fragmented handles, rather than an exception.
    return new (std::nothrow) Fragmented;
}

void release_fragmented(kxicu::UCharIterator* library_iter) {
    UCharIterator* iter = reinterpret_cast<UCharIterator*>(library_iter);
    Fragmented* f = state(iter);
    // Cleared before the state is parked, so the iterator can't reach a state that another one may
    // soon reuse, and a second release finds null and returns.
    iter->context = nullptr;
    if (f == nullptr) return;
    for (Fragmented*& s : t_spares.slot)
        if (s == nullptr) {
            s = f;
            return;
        }
    // All four slots are taken, so the state is freed instead of kept.
    delete f;
}

// The start and current positions are known at once. The limit and length need the total number of
// units, so the whole text is fetched first.
int32_t frag_get_index(UCharIterator* iter, UCharIteratorOrigin origin) {
    Fragmented* f = state(iter);
    switch (origin) {
        case UITER_ZERO:
        case UITER_START:
            return 0;
        case UITER_CURRENT:
            return f->pos;
        default:
            f->all();
            return f->count;
    }
}

// Moves are clamped to the text, not refused: from position 3, a delta of -5 lands on 0, and a
// target of 50 in a text of 20 units lands on 20.
int32_t frag_move(UCharIterator* iter, int32_t delta, UCharIteratorOrigin origin) {
    Fragmented* f = state(iter);
    int32_t target;
    switch (origin) {
        case UITER_ZERO:
        case UITER_START:
            target = delta;
            break;
        case UITER_CURRENT:
            target = f->pos + delta;
            break;
        default:
            f->all();
            target = f->count + delta;
    }
    if (target < 0) target = 0;
    // Position target is reachable once unit target - 1 exists, so moving to the very end doesn't
    // require a unit after it.
    if (target > 0) f->ensure(target - 1);
    if (target > f->count) target = f->count;
    f->pos = target;
    iter->index = target;
    return target;
}

// May call fill, since bytes not yet delivered decide the answer.
UBool frag_has_next(UCharIterator* iter) {
    Fragmented* f = state(iter);
    return f->ensure(f->pos);
}

UBool frag_has_previous(UCharIterator* iter) {
    return state(iter)->pos > 0;
}

UChar32 frag_current(UCharIterator* iter) {
    Fragmented* f = state(iter);
    // Returns single UTF-16 units, so a supplementary character is seen as two surrogates;
    // U_SENTINEL marks the end.
    return f->ensure(f->pos) ? f->units[f->pos] : U_SENTINEL;
}

UChar32 frag_next(UCharIterator* iter) {
    Fragmented* f = state(iter);
    if (!f->ensure(f->pos)) return U_SENTINEL;
    iter->index = f->pos + 1;
    return f->units[f->pos++];
}

UChar32 frag_previous(UCharIterator* iter) {
    Fragmented* f = state(iter);
    // Everything before pos is already decoded, so going back needs no fill.
    if (f->pos == 0) return U_SENTINEL;
    iter->index = f->pos - 1;
    return f->units[--f->pos];
}

// The saved state is the plain unit position, which frag_set_state takes back.
uint32_t frag_get_state(const UCharIterator* iter) {
    return static_cast<uint32_t>(static_cast<const Fragmented*>(iter->context)->pos);
}

void frag_set_state(UCharIterator* iter, uint32_t s, UErrorCode* status) {
    if (status == nullptr || U_FAILURE(*status)) return;
    Fragmented* f = state(iter);
    int32_t target = static_cast<int32_t>(s);
    // Unlike frag_move, a position beyond the end is an error here, and the iterator stays where
    // it was.
    if (target > 0 && !f->ensure(target - 1)) {
        *status = U_INDEX_OUTOFBOUNDS_ERROR;
        return;
    }
    f->pos = target;
    iter->index = target;
}

// Overwrites the iterator without looking at what it held, so a state from earlier use has to be
// released first.
void set_fragmented(UCharIterator* iter, const char* initial, int32_t initial_length, int32_t total,
                    FillFn fill, void* context, const UChar* map) {
    if (iter == nullptr) return;
    Fragmented* f = new_state();
    if (f == nullptr) {
        uiter_setString(iter, nullptr, 0);  // an empty text rather than none
        // With no state behind the iterator, a null context leaves the caller nothing to release.
        iter->context = nullptr;
        return;
    }
    f->fill = fill;
    f->context = context;
    f->map = map;
    f->data = reinterpret_cast<const unsigned char*>(initial);
    f->total = total < 0 ? 0 : total;
    // Clamped to total: 10 initial bytes with a total of 4 count as 4. A null or empty start gives
    // 0, and the first read then goes to fill.
    f->available = initial != nullptr && initial_length > 0
                       ? (initial_length < f->total ? initial_length : f->total)
                       : 0;
    // Decided before the first decode, so a character cut by total is replaced right away.
    if (f->available >= f->total) f->ended = true;
    f->decode();
    iter->context = f;
    iter->reservedField = 0;
    iter->reservedFn = nullptr;
    // Minus one marks the length and limit as unknown, since the unit count isn't settled until
    // all bytes are decoded.
    iter->length = -1;
    iter->start = 0;
    iter->index = 0;
    iter->limit = -1;
    // Also serves as the mark by which ucol_strcollIter_3_4 recognises the shim's own iterators.
    iter->getIndex = frag_get_index;
    iter->move = frag_move;
    iter->hasNext = frag_has_next;
    iter->hasPrevious = frag_has_previous;
    iter->current = frag_current;
    iter->next = frag_next;
    iter->previous = frag_previous;
    iter->getState = frag_get_state;
    iter->setState = frag_set_state;
}

// ---- Case mapping of streams -------------------------------------------------------------------------

int32_t case_stream(bool upper, OutputFn out, void* out_context, InputFn in, void* in_context,
                    const char* locale, UErrorCode* status) {
    if (status == nullptr || U_FAILURE(*status)) return 0;
    if (out == nullptr || in == nullptr) {
        *status = U_ILLEGAL_ARGUMENT_ERROR;
        return 0;
    }
    std::vector<unsigned char> bytes;
    unsigned char piece[1024];
    for (;;) {
        int32_t n = in(piece, sizeof piece, in_context);
        if (n <= 0) break;
        bytes.insert(bytes.end(), piece, piece + n);
    }
    // Pairs bytes only after everything is read, so a unit split between two pieces is joined
    // correctly. An odd last byte is dropped: 5 bytes give 2 units.
    std::vector<UChar> src(bytes.size() / 2);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<UChar>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    int32_t length = static_cast<int32_t>(src.size());
    std::vector<UChar> dest(src.size() + 16);
    UErrorCode err = U_ZERO_ERROR;
    // Captures by reference, so the second call sees the resized buffer and the cleared error.
    auto map = [&]() {
        return upper ? u_strToUpper(dest.data(), static_cast<int32_t>(dest.size()), src.data(), length,
                                    locale, &err)
                     : u_strToLower(dest.data(), static_cast<int32_t>(dest.size()), src.data(), length,
                                    locale, &err);
    };
    int32_t n = map();
    // On overflow n is the length needed, so one retry is enough. The exact size leaves no room
    // for a terminator, which ICU reports as a warning, not a failure.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        dest.resize(static_cast<size_t>(n));
        err = U_ZERO_ERROR;
        n = map();
    }
    if (U_FAILURE(err)) {
        *status = err;
        return 0;
    }
    std::vector<unsigned char> result(2 * static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        // Low byte first, whatever the machine's own order: U+0130 is written as 30 01.
        result[2 * i] = static_cast<unsigned char>(dest[i] & 0xFF);
        result[2 * i + 1] = static_cast<unsigned char>(dest[i] >> 8);
    }
    int32_t written = 0;
    while (written < static_cast<int32_t>(result.size())) {
        int32_t took =
            out(result.data() + written, static_cast<int32_t>(result.size()) - written, out_context);
        if (took <= 0) break;
        written += took;
    }
    return written;
}

}  // namespace

// When the library unloads the shim, ICU's caches go with it (they would stay behind unreachable).
__attribute__((destructor)) static void release_icu_caches() {
    // ICU expects its converters and collators to be closed and no other thread to be inside it
    // when this runs.
    u_cleanup();
}

// ---- ICU's calls -------------------------------------------------------------------------------------

SHIM kxicu::UConverter* ucnv_open_3_4(const char* name, Status* status) {
    return reinterpret_cast<kxicu::UConverter*>(ucnv_open(current_name(name), st(status)));
}
SHIM void ucnv_resetToUnicode_3_4(kxicu::UConverter* cnv) {
    ucnv_resetToUnicode(cv(cnv));
}
SHIM void ucnv_resetFromUnicode_3_4(kxicu::UConverter* cnv) {
    ucnv_resetFromUnicode(cv(cnv));
}
SHIM void ucnv_close_3_4(kxicu::UConverter* cnv) {
    ucnv_close(cv(cnv));
}
SHIM void ucnv_toUnicode_3_4(kxicu::UConverter* cnv, Unit** target, const Unit* target_limit,
                             const char** source, const char* source_limit, int32_t* offsets, int8_t flush,
                             Status* status) {
    // ICU advances the caller's own target and source pointers through these arguments, so a
    // conversion stopped by a full buffer can continue from them.
    ucnv_toUnicode(cv(cnv), reinterpret_cast<UChar**>(target), u16(target_limit), source, source_limit,
                   offsets, flush != 0, st(status));
}
SHIM void ucnv_fromUnicode_3_4(kxicu::UConverter* cnv, char** target, const char* target_limit,
                               const Unit** source, const Unit* source_limit, int32_t* offsets, int8_t flush,
                               Status* status) {
    ucnv_fromUnicode(cv(cnv), target, target_limit, reinterpret_cast<const UChar**>(source),
                     u16(source_limit), offsets, flush != 0, st(status));
}
SHIM void ucnv_setFallback_3_4(kxicu::UConverter* cnv, int8_t on) {
    ucnv_setFallback(cv(cnv), on != 0);
}
// The library's callbacks have ICU's callback signatures with its own types; ICU (plain C) calls
// them as its own, and the library calls ICU's previous callback through its own type.
SHIM void ucnv_setFromUCallBack_3_4(kxicu::UConverter* cnv, LibFromUCallback action, const void* context,
                                    LibFromUCallback* old_action, const void** old_context, Status* status) {
    ucnv_setFromUCallBack(cv(cnv), reinterpret_cast<UConverterFromUCallback>(action), context,
                          reinterpret_cast<UConverterFromUCallback*>(old_action), old_context, st(status));
}
SHIM void ucnv_setToUCallBack_3_4(kxicu::UConverter* cnv, LibToUCallback action, const void* context,
                                  LibToUCallback* old_action, const void** old_context, Status* status) {
    ucnv_setToUCallBack(cv(cnv), reinterpret_cast<UConverterToUCallback>(action), context,
                        reinterpret_cast<UConverterToUCallback*>(old_action), old_context, st(status));
}

SHIM kxicu::UCollator* ucol_open_3_4(const char* locale, Status* status) {
    return reinterpret_cast<kxicu::UCollator*>(ucol_open(locale, st(status)));
}
SHIM void ucol_close_3_4(kxicu::UCollator* coll) {
    ucol_close(co(coll));
}
SHIM void ucol_setAttribute_3_4(kxicu::UCollator* coll, int32_t attribute, int32_t value, Status* status) {
    if (coll == nullptr) {
        // Sets the error only over a success or a warning, so an earlier failure stays visible.
        if (status != nullptr && U_SUCCESS(*st(status))) *status = U_ILLEGAL_ARGUMENT_ERROR;
        return;
    }
    ucol_setAttribute(co(coll), static_cast<UColAttribute>(attribute), static_cast<UColAttributeValue>(value),
                      st(status));
}
SHIM void ucol_setStrength_3_4(kxicu::UCollator* coll, int32_t strength) {
    if (coll != nullptr) ucol_setStrength(co(coll), static_cast<UCollationStrength>(strength));
}
SHIM int32_t ucol_strcoll_3_4(const kxicu::UCollator* coll, const Unit* a, int32_t la, const Unit* b,
                              int32_t lb) {
    // Without a collator the texts count as equal.
    return coll != nullptr ? ucol_strcoll(co(coll), u16(a), la, u16(b), lb) : 0;
}
SHIM int32_t ucol_strcollIter_3_4(const kxicu::UCollator* coll, kxicu::UCharIterator* la,
                                  kxicu::UCharIterator* lb, Status* status) {
    UCharIterator* a = it(la);
    UCharIterator* b = it(lb);
    if (coll == nullptr || a == nullptr || b == nullptr || a->next == nullptr || b->next == nullptr) {
        if (status != nullptr && U_SUCCESS(*st(status))) *status = U_ILLEGAL_ARGUMENT_ERROR;
        return 0;
    }
    // Two UTF-8 texts on ICU's own iterators, unread: ICU compares the bytes as they stand (its
    // identical-prefix and Latin fast paths), nothing decoded first.
    if (utf8_whole(a) && utf8_whole(b))
        return ucol_strcollUTF8(co(coll), static_cast<const char*>(a->context), a->limit,
                                static_cast<const char*>(b->context), b->limit, st(status));
    // Two texts of the shim's own iterators are at most 1024 bytes each: taken whole, they go to
    // the collator's string comparison, much faster than its iterator walk.
    if (a->getIndex == frag_get_index && b->getIndex == frag_get_index) {
        Fragmented* fa = state(a);
        Fragmented* fb = state(b);
        // Both texts are fetched completely before the comparison, even if their first units
        // already differ.
        fa->all();
        fb->all();
        return ucol_strcoll(co(coll), fa->units, fa->count, fb->units, fb->count);
    }
    return ucol_strcollIter(co(coll), a, b, st(status));
}
SHIM int8_t u_isUAlphabetic_3_4(UChar32 c) {
    return u_isUAlphabetic(c);
}
SHIM int32_t u_getIntPropertyValue_3_4(UChar32 c, int32_t which) {
    return u_getIntPropertyValue(c, static_cast<UProperty>(which));
}
SHIM int8_t u_isWhitespace_3_4(UChar32 c) {
    return u_isWhitespace(c);
}
SHIM int8_t u_isUWhiteSpace_3_4(UChar32 c) {
    return u_isUWhiteSpace(c);
}
// As ICU's uiter_setUTF8 sets it up (a comparison makes two per call): its iterator over the text.
SHIM void uiter_setUTF8_3_4(kxicu::UCharIterator* iter, const char* text, int32_t length) {
    // Unusual arguments are left to ICU, which measures a text of length -1 itself.
    if (iter == nullptr || text == nullptr || length < 0) return uiter_setUTF8(it(iter), text, length);
    UCharIterator* i = it(iter);
    *i = kUtf8Iterator;
    i->context = text;
    i->limit = length;
    // The length is in UTF-16 units: 0 or 1 bytes give as many units, while for longer text the
    // count is unknown until it is walked.
    i->length = length <= 1 ? length : -1;
}
SHIM int32_t u_strToLower_3_4(Unit* dest, int32_t capacity, const Unit* src, int32_t length,
                              const char* locale, Status* status) {
    return u_strToLower(u16(dest), capacity, u16(src), length, locale, st(status));
}
SHIM int32_t u_strToUpper_3_4(Unit* dest, int32_t capacity, const Unit* src, int32_t length,
                              const char* locale, Status* status) {
    return u_strToUpper(u16(dest), capacity, u16(src), length, locale, st(status));
}
#ifndef KX_ICUSHIM_WITHOUT_CANONICALIZE
SHIM int32_t uloc_canonicalize_3_4(const char* locale, char* name, int32_t capacity, Status* status) {
    return uloc_canonicalize(locale, name, capacity, st(status));
}
#endif

// ---- The shim's own calls --------------------------------------------------------------------------

SHIM int32_t ucol_getSortKeyPrefix(const kxicu::UCollator* coll, const Unit* text, int32_t length,
                                   uint8_t* out, int32_t size, int8_t complete, Status* status) {
    // A negative length means empty text here, whereas ICU would read up to a terminator.
    return key_prefix(co(coll), u16(text), length < 0 ? 0 : length, out, size, complete, st(status));
}

SHIM int32_t ucol_getSortKeyPrefixSBCS(const kxicu::UCollator* coll, const char* text, int32_t length,
                                       uint8_t* out, int32_t size, const Unit* map, int8_t complete,
                                       Status* status) {
    if (map == nullptr) {
        if (status != nullptr && U_SUCCESS(*st(status))) *status = U_ILLEGAL_ARGUMENT_ERROR;
        return 0;
    }
    // Holds the converted text and must outlive the key_prefix call that reads from it.
    Units u;
    int32_t n = from_sbcs(u, text, length, u16(map));
    return key_prefix(co(coll), u.data(), n, out, size, complete, st(status));
}

SHIM int32_t ucol_getSortKeyPrefixUTF8(const kxicu::UCollator* coll, const char* text, int32_t length,
                                       uint8_t* out, int32_t size, int8_t complete, Status* status) {
    Units u;
    int32_t n = from_utf8(u, text, length);
    return key_prefix(co(coll), u.data(), n, out, size, complete, st(status));
}

SHIM int32_t ucol_strcoll_sbcs(const kxicu::UCollator* coll, const Unit* map, const char* a, int32_t la,
                               const char* b, int32_t lb) {
    if (coll == nullptr || map == nullptr) return 0;
    Units ua, ub;
    int32_t na = from_sbcs(ua, a, la, u16(map));
    int32_t nb = from_sbcs(ub, b, lb, u16(map));
    return ucol_strcoll(co(coll), ua.data(), na, ub.data(), nb);
}

SHIM int32_t OTY_strToUpper(OutputFn out, void* out_context, InputFn in, void* in_context, const char* locale,
                            Status* status) {
    return case_stream(true, out, out_context, in, in_context, locale, st(status));
}

SHIM int32_t OTY_strToLower(OutputFn out, void* out_context, InputFn in, void* in_context, const char* locale,
                            Status* status) {
    return case_stream(false, out, out_context, in, in_context, locale, st(status));
}

// 3 when collation and the multibyte converters' data are present, 1 for the core alone.
SHIM int32_t OTYGetICUDataset() {
    UErrorCode err = U_ZERO_ERROR;
    UCollator* coll = ucol_open("", &err);
    bool collation = coll != nullptr && U_SUCCESS(err);
    ucol_close(coll);
    // Cleared because ICU calls return at once on a failing status; otherwise a missing collator
    // would make the converter look missing too.
    err = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open("ibm-943_P15A-2003", &err);
    bool tables = cnv != nullptr && U_SUCCESS(err);
    ucnv_close(cnv);
    return collation && tables ? 3 : 1;
}

SHIM kxicu::UCollator* OTY_ucol_open(const char* locale, Status* status, Status* second) {
    // Only initialised here; the result of opening is reported through status.
    if (second != nullptr) *second = U_ZERO_ERROR;
    UCollator* coll = ucol_open(locale != nullptr ? locale : "", st(status));
    // A locale ICU knows whose rules are the root's is no fallback: only an unknown one is.
    if (coll != nullptr && status != nullptr && *status == U_USING_DEFAULT_WARNING) {
        UErrorCode err = U_ZERO_ERROR;
        const char* valid = ucol_getLocaleByType(coll, ULOC_VALID_LOCALE, &err);
        // If the valid locale comes back as "de", the warning is cleared; if it is "root" or
        // empty, the warning stays and tells the caller that the locale was unknown.
        if (U_SUCCESS(err) && valid != nullptr && strcmp(valid, "root") != 0 && *valid != '\0')
            *status = U_ZERO_ERROR;
    }
    return reinterpret_cast<kxicu::UCollator*>(coll);
}

SHIM void uiter_setFragmentedSBCS(kxicu::UCharIterator* iter, const char* initial, int32_t initial_length,
                                  int32_t total, FillFn fill, void* context, const Unit* map) {
    // The map is kept by pointer, so it has to outlive the iterator's use.
    set_fragmented(it(iter), initial, initial_length, total, fill, context, u16(map));
}

SHIM void uiter_setFragmentedUTF8Simple(kxicu::UCharIterator* iter, const char* initial,
                                        int32_t initial_length, int32_t total, FillFn fill, void* context) {
    // The null map is what selects UTF-8 decoding.
    set_fragmented(it(iter), initial, initial_length, total, fill, context, nullptr);
}
