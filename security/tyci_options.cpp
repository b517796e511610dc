/*
 * Parses option text into linked lists and searches them, wraps the caller's mutex callbacks in an
 * object, and gives providers allocation and logging through their environment's callbacks. A list
 * node and its two strings are separate heap blocks, which FreeTYCIOptions releases together. The
 * provider helpers read the callback table and context from the environment on each call;
 * tyci_callbacks is the table that leads to the ut_ memory functions.
 */
#include "security/tyci_options.h"

#include <cstring>

#include "utils/config/connect_string.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {

_a_tyci_user_option* new_node(const char* name, const char* value) {
    auto* node = static_cast<_a_tyci_user_option*>(ut_calloc(sizeof(_a_tyci_user_option)));
    if (!node) return nullptr;
    node->name = ut_strdup(name);
    node->value = ut_strdup(value);
    if (!node->name || !node->value) {
        // The zeroed node has a null next, so this frees just the half-built node.
        FreeTYCIOptions(node);
        return nullptr;
    }
    return node;
}

void* lib_alloc(void*, size_t size) {
    return ut_alloc(size);
}
void* lib_realloc(void*, void* block, size_t size) {
    return ut_realloc(block, size);
}
void lib_free(void*, void* block) {
    ut_free(block);
}
void lib_log(void*, int, const char*, const void*, size_t) {}

void log_text(TYCIEnvironment* env, unsigned level, const char* format, va_list args) {
    const a_tyci_callbacks* cb = env->callbacks;
    if (!cb || !cb->log) return;
    // Room for 4096 characters and the terminator; longer text is cut.
    char text[4097];
    ut_vsnprintf(text, sizeof text, format, args);
    cb->log(env->context, static_cast<int>(level), text, nullptr, 0);
}

void log_data(TYCIEnvironment* env, unsigned level, const void* data, size_t length) {
    const a_tyci_callbacks* cb = env->callbacks;
    // Data goes out with a null text, while log_text sends a text with null data; a callback can
    // tell the two apart by that.
    if (cb && cb->log) cb->log(env->context, static_cast<int>(level), nullptr, data, length);
}

// Level 4 with this bit is 0x80000004 and reaches the callback as the negative int -2147483644, so
// a callback has to clear the bit before it compares levels.
constexpr unsigned kInternal = 0x80000000u;

}  // namespace

int ParseTYCIOptionString(const char* text, _a_tyci_user_option** list, char** error_key) {
    if (list) *list = nullptr;
    if (error_key) *error_key = nullptr;
    if (!text || !*text || !list) return 0;
    char* work = ut_strdup(text);
    if (!work) return 1;
    // tail is the link to fill next, which keeps text order. Duplicates stay in the list: after
    // "a=1;a=2" a lookup of a finds "1".
    _a_tyci_user_option** tail = list;
    const char* last_key = nullptr;
    char* cursor = work;
    int result = 0;
    for (;;) {
        char* key = nullptr;
        result = ParseKeyValueNextKey(&cursor, &key);
        if (result != 0) break;
        // No key and no error means the end of the text.
        if (!key) break;
        last_key = key;
        char* value = nullptr;
        result = ParseKeyValueNextValue(&cursor, &value, false, false);
        if (result != 0) break;
        _a_tyci_user_option* node = new_node(key, value);
        if (!node) {
            result = 1;
            break;
        }
        *tail = node;
        tail = &node->next;
    }
    // If a parsed well and the value of b fails, *error_key becomes a copy of "b", the node of a
    // is freed and *list ends null. The key is copied before work is released, since it may point
    // into it.
    if (result != 0) {
        // A syntax error names the last key accepted before it (the key whose value failed).
        if (error_key && last_key) *error_key = ut_strdup(last_key);
        FreeTYCIOptions(*list);
        *list = nullptr;
    }
    // The length comes from text because the parser may have cut work into shorter strings.
    explicit_bzero(work, std::strlen(text));  // option texts may carry keys or passwords
    ut_free(work);
    return result;
}

void FreeTYCIOptions(_a_tyci_user_option* list) {
    // Nodes and strings must be heap blocks of the ut_ functions; the stack node that
    // DBTYCIStream::Init puts before a list must not come here.
    while (list) {
        _a_tyci_user_option* next = list->next;
        if (list->value) explicit_bzero(list->value, std::strlen(list->value));
        ut_free(list->name);
        ut_free(list->value);
        ut_free(list);
        list = next;
    }
}

const char* _TYCI_getOption(_a_tyci_user_option* list, const char* name) {
    if (!name) return nullptr;
    for (; list; list = list->next) {
        if (list->name && stricmp(list->name, name) == 0) {
            // A lookup writes to the list. The value returned still belongs to the node and dies
            // with it.
            list->used = 1;
            return list->value;
        }
    }
    return nullptr;
}

const char* _TYCI_getOption(_a_tyci_user_option* list, const char** names) {
    if (!names) return nullptr;
    // The order of names decides, not the order of the list: with names x, y and the list
    // "y=1;x=2" the result is "2".
    for (; *names; ++names) {
        const char* value = _TYCI_getOption(list, *names);
        if (value) return value;
    }
    return nullptr;
}

int _TYCI_IsNameInList(const char* name, const char* const* names) {
    if (!name || !names) return 0;
    for (; *names; ++names)
        if (stricmp(name, *names) == 0) return 1;
    return 0;
}

DBTYCIMutex::DBTYCIMutex(const a_tyci_callbacks* callbacks, void* context)
    : callbacks_(callbacks), context_(context) {
    // handle_ stays null without callbacks, without mutex_create or when that gives null, and then
    // get and give do nothing. A non-null handle_ implies a non-null callbacks_, so the other
    // methods test only the handle.
    if (callbacks_ && callbacks_->mutex_create) handle_ = callbacks_->mutex_create(context_);
}

DBTYCIMutex::~DBTYCIMutex() {
    if (handle_ && callbacks_->mutex_destroy) callbacks_->mutex_destroy(context_, handle_);
}

void DBTYCIMutex::get() {
    if (handle_ && callbacks_->mutex_get) callbacks_->mutex_get(context_, handle_);
}

void DBTYCIMutex::give() {
    if (handle_ && callbacks_->mutex_give) callbacks_->mutex_give(context_, handle_);
}

// Constant-initialised, so the environment built at load may take its address in any order.
const a_tyci_callbacks tyci_callbacks = {lib_alloc, lib_realloc, lib_free, lib_log, nullptr,
                                         nullptr,   nullptr,     nullptr,  nullptr, nullptr};

const a_tyci_callbacks* _TYCIEnv_getCallbacks(TYCIEnvironment* env) {
    return env->callbacks;
}

void* _TYCIEnv_getContext(TYCIEnvironment* env) {
    return env->context;
}

void* _TYCI_Alloc(TYCIEnvironment* env, size_t size) {
    // Needs a callback table with alloc set; unlike the log helpers, this checks neither. Release
    // the block with _TYCI_Free on the same environment, so that the matching callback gets it.
    return env->callbacks->alloc(env->context, size);
}

void* _TYCI_Realloc(TYCIEnvironment* env, void* block, size_t size) {
    return env->callbacks->realloc(env->context, block, size);
}

void _TYCI_Free(TYCIEnvironment* env, void* block) {
    if (block) env->callbacks->free(env->context, block);
}

char* _TYCI_Strdup(TYCIEnvironment* env, const char* text) {
    // Null comes back both for a null text and for a failed allocation.
    if (!text) return nullptr;
    size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(_TYCI_Alloc(env, n));
    if (copy) ut_strcpy(copy, n, text);
    return copy;
}

void _TYCI_Log_Text(TYCIEnvironment* env, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_text(env, static_cast<unsigned>(level), format, args);
    va_end(args);
}

void _TYCI_Log_Data(TYCIEnvironment* env, const void* data, size_t length) {
    log_data(env, 4, data, length);
}

void _TYCI_Int_Log_Text(TYCIEnvironment* env, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_text(env, static_cast<unsigned>(level) | kInternal, format, args);
    va_end(args);
}

void _TYCI_Int_Log_Data(TYCIEnvironment* env, const void* data, size_t length) {
    log_data(env, 4 | kInternal, data, length);
}
