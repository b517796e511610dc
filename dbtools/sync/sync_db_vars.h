// Host variables of one statement of the synchronization client's database layer: a descriptor
// area filled one variable at a time, inputs pointing at the caller's values, outputs at the
// caller's buffers with their indicators. Thread-compatible.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "esqlrt.h"

class SyncVars {
  public:
    explicit SyncVars(unsigned count) : da_(alloc_sqlda(count)), capacity_(count), owned_(true) {}
    // Refills an area the caller keeps, its variables cleared: a cursor's rows need no area each.
    // Only the variables last filled need it: the area starts clear and only this class fills it.
    explicit SyncVars(sqlda* kept)
        : da_(kept),
          capacity_(kept && kept->sqln > 0 ? static_cast<unsigned>(kept->sqln) : 0),
          owned_(false) {
        if (!da_) return;
        const unsigned used = da_->sqld > 0 ? static_cast<unsigned>(da_->sqld) : 0;
        for (unsigned i = 0; i < used && i < capacity_; ++i) da_->sqlvar[i] = a_sqlvar{};
        da_->sqld = 0;
    }
    ~SyncVars() {
        if (owned_) free_sqlda(da_);
    }
    SyncVars(const SyncVars&) = delete;
    SyncVars& operator=(const SyncVars&) = delete;

    // Null when the area could not be made or a variable did not fit: the runtime then reports
    // the missing variables itself.
    sqlda* get() { return da_; }

    void text_in(const char* text) {
        a_sqlvar* v = next();
        if (!v) return;
        const size_t n = text ? strlen(text) + 1 : 1;
        v->sqltype = ESQL_TYPE_STRING;
        v->sqllen = static_cast<int16_t>(n > 32767 ? 32767 : n);
        v->sqldata = const_cast<char*>(text ? text : "");
    }
    void uint_in(const uint32_t* value) {
        number(ESQL_TYPE_UNSINT, const_cast<uint32_t*>(value), 4, nullptr);
    }
    void int_in(const int32_t* value) { number(ESQL_TYPE_INT, const_cast<int32_t*>(value), 4, nullptr); }
    void u64_in(const uint64_t* value) {
        number(ESQL_TYPE_UNSBIGINT, const_cast<uint64_t*>(value), 8, nullptr);
    }

    void text_out(char* buffer, size_t size, int16_t* ind) {
        a_sqlvar* v = next();
        if (!v) return;
        v->sqltype = ESQL_TYPE_STRING | 1;
        v->sqllen = static_cast<int16_t>(size > 32767 ? 32767 : size);
        v->sqldata = buffer;
        v->sqlind = ind;
    }
    // A long value (long binary or long varchar): header is followed by header->array_len bytes
    // of the caller's.
    void long_out(int type, a_long_value_header* header, int16_t* ind) {
        a_sqlvar* v = next();
        if (!v) return;
        v->sqltype = static_cast<int16_t>(type | 1);
        v->sqllen = 0;
        v->sqldata = header;
        v->sqlind = ind;
    }
    void uint_out(uint32_t* value, int16_t* ind) { number(ESQL_TYPE_UNSINT | 1, value, 4, ind); }
    void int_out(int32_t* value, int16_t* ind) { number(ESQL_TYPE_INT | 1, value, 4, ind); }
    void u16_out(uint16_t* value, int16_t* ind) { number(ESQL_TYPE_UNSSMALLINT | 1, value, 2, ind); }
    void u64_out(uint64_t* value, int16_t* ind) { number(ESQL_TYPE_UNSBIGINT | 1, value, 8, ind); }

  private:
    a_sqlvar* next() {
        if (!da_ || da_->sqld >= static_cast<int16_t>(capacity_)) return nullptr;
        return &da_->sqlvar[da_->sqld++];
    }
    void number(int type, void* data, int16_t len, int16_t* ind) {
        a_sqlvar* v = next();
        if (!v) return;
        v->sqltype = static_cast<int16_t>(type);
        v->sqllen = len;
        v->sqldata = data;
        v->sqlind = ind;
    }
    sqlda* da_;
    unsigned capacity_;
    bool owned_;
};
