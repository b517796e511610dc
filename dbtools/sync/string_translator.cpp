#include "dbtools/sync/string_translator.h"

#include <atomic>
#include <cstring>

#include "utils/ut_alloc.h"

namespace {
SyncStringTranslator g_identity;
std::atomic<SyncStringTranslator*> g_current{nullptr};
}  // namespace

SyncStringTranslator* SyncStringTranslator::GetTranslator() {
    SyncStringTranslator* t = g_current.load();
    return t ? t : &g_identity;
}

void SyncStringTranslator::SetTranslator(SyncStringTranslator* translator) {
    g_current.store(translator);
}

char* SyncStringTranslator::DBToOSCharsetAlloc(const char* text, unsigned int) {
    const char* t = text ? text : "";
    size_t n = strlen(t) + 1;
    char* copy = static_cast<char*>(ut_alloc(n));
    if (copy) memcpy(copy, t, n);
    return copy;
}

TransString::TransString(const char* text, bool translate) : text_(text ? text : "") {
    SyncStringTranslator* t = SyncStringTranslator::GetTranslator();
    if (translate && t->NeedsTranslation()) converted_ = t->DBToOSCharsetAlloc(text_, 0);
}

TransString::~TransString() {
    if (converted_ && converted_ != text_) ut_free(converted_);
}
