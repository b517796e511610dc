/*
 * Passes text from the unloaded database on to messages and scripts, and adapts streams for
 * hexadecimal output. Message texts are converted first, with the original as fallback; long
 * definitions are copied from the cursor in pieces. The buffer stream lends its target's free room
 * to the base class as a window between cursor and end, so the target's length lags until it is
 * synchronised. The hexadecimal stream can sit on top of it.
 */
#include "dbtools/unload/text_utils.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "dbtools/unload/names.h"
#include "esqlrt.h"
#include "frame/messages.h"

void UIMessageByID(an_unload_info* run, a_message_callback cb, unsigned int number, int count, ...) {
    if (count < 0) return;
    if (count > 3) count = 3;
    const char* texts[3] = {"", "", ""};
    char* converted[3] = {nullptr, nullptr, nullptr};
    va_list args;
    va_start(args, count);
    for (int i = 0; i < count; ++i) {
        const char* t = va_arg(args, const char*);
        texts[i] = t ? t : "";
        converted[i] = UnloadToOSCharset(run, texts[i]);
        // A text the server could not convert is shown as it was read rather than not at all.
        if (converted[i]) texts[i] = converted[i];
    }
    va_end(args);
    switch (count) {
        case 0:
            MessageByID(cb, number);
            break;
        case 1:
            MessageByID(cb, number, texts[0]);
            break;
        case 2:
            MessageByID(cb, number, texts[0], texts[1]);
            break;
        default:
            MessageByID(cb, number, texts[0], texts[1], texts[2]);
            break;
    }
    // The converted texts are released only now because texts[] points into them during the call
    // above.
    for (char* c : converted) DBFree(c);
}

bool UnloadLongDefn(an_unload_info* run, UTOStream* out, const char* query) {
    a_cursor_state* s = run->old_conn;
    bool ok = true;
    OpenCursor(s, CURSOR_LONGDEFN, query, 0);
    if (NextRow(s, CURSOR_LONGDEFN) && !IsNullField(s, CURSOR_LONGDEFN, 0)) {
        const char* text = Field(s, CURSOR_LONGDEFN, 0);
        uint16_t fetched;
        // The field starts with a two-byte length; memcpy reads it without assuming alignment.
        memcpy(&fetched, VCField(s, CURSOR_LONGDEFN, 0), 2);
        ok = out->put_all("\n", 1) == 1 && out->put_all(text, fetched) == fetched;
        if (ok && IsTruncField(s, CURSOR_LONGDEFN, 0)) {
            size_t size = 32760;
            char* piece = nullptr;
            while (size >= 64 && !(piece = static_cast<char*>(malloc(size)))) size /= 2;
            // The first fetch already delivered this many bytes, so the pieces continue right
            // behind them.
            unsigned int offset = fetched;
            // Room for the piece's length in front and its terminator behind.
            while (ok && piece && GetData(s, CURSOR_LONGDEFN, 1, offset, piece, static_cast<int>(size - 3))) {
                uint16_t n;
                memcpy(&n, piece, 2);
                if (n == 0) break;
                // At the full size of 32760 the limit passed is 32757, so the terminator lands at
                // most on index 32759, the last byte.
                piece[2 + n] = '\0';
                ok = out->put_all(piece + 2, n) == n;
                offset += n;
            }
            free(piece);
        }
    }
    CloseCursor(s, CURSOR_LONGDEFN);
    return ok;
}

DynbOStream::DynbOStream(a_dynb* buffer) : buffer_(buffer) {
    set_window();
}

DynbOStream::~DynbOStream() {
    sync_length();
}

void DynbOStream::sync_length() {
    if (cursor && buffer_->data)
        buffer_->length = static_cast<uint32_t>(cursor - reinterpret_cast<unsigned char*>(buffer_->data));
}

void DynbOStream::set_window() {
    if (!buffer_->data) {
        cursor = end = nullptr;
        return;
    }
    cursor = reinterpret_cast<unsigned char*>(buffer_->data) + buffer_->length;
    end = reinterpret_cast<unsigned char*>(buffer_->data) + buffer_->capacity;
}

void DynbOStream::make_room() {
    // The length must be current before dynb_add runs, and the window is set again afterwards
    // because growth may move the data.
    sync_length();
    if (!dynb_add(buffer_, 64)) {
        set_eof();
        return;
    }
    set_window();
}

// Counts input bytes, not digits: 0xab becomes "ab", high half first, and a byte whose second
// digit is refused is not counted although its first was written.
uint64_t ToHexOStream::do_put(const unsigned char* bytes, uint64_t n) {
    static const char kDigits[] = "0123456789abcdef";
    if (n == 0 || eof) return 0;
    uint64_t done = 0;
    for (; done < n; ++done) {
        if (!target_->put(static_cast<unsigned char>(kDigits[bytes[done] >> 4]))) break;
        if (!target_->put(static_cast<unsigned char>(kDigits[bytes[done] & 15]))) break;
    }
    if (done < n) set_eof();
    return done;
}
