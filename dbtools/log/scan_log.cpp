/*
 * Reports and ends a scan when memory runs out, orders and tests timeline ids, and moves outside
 * data into the scan's own structures. A raw header page becomes an a_log_header, and a consumer's
 * request becomes the settings of an a_readlog_info. The allocators accept a null handle, so they
 * also work before a scan exists; the message then goes to a null callback. Both decoding steps
 * expect valid pointers and report no errors: fields that a header page does not supply stay zero.
 */
#include "dbtools/log/scan_log.h"

#include <cstring>

#include "dbfile/dbfile_layout.h"
#include "dbtools/log/readlog.h"
#include "frame/std_messages.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/ut_exit.h"

void _log_suicide(int code) {
    if (spawned()) suicide(code);
}

// With no exit point on the thread, a failed allocation comes back as null even for a nonzero
// size, so callers there must test the result.
void* _log_alloc(a_readlog_info* info, uint32_t size) {
    void* p = ut_alloc(size);
    if (p == nullptr) {
        NoMemory(size, info ? info->errorrtn : nullptr);
        if (size != 0) _log_suicide(LOG_EXIT_NO_MEMORY);
    }
    return p;
}

void* _log_calloc(a_readlog_info* info, uint32_t count, uint32_t size) {
    // The product is formed in 64 bits: 65536 elements of 65536 bytes would wrap to 0 in 32 bits
    // and yield a block far too small.
    void* p = ut_calloc(uint64_t(count) * size);
    if (p == nullptr) {
        // The message carries the element count, not the byte total, and it is also the count that
        // decides whether to exit.
        NoMemory(count, info ? info->errorrtn : nullptr);
        if (count != 0) _log_suicide(LOG_EXIT_NO_MEMORY);
    }
    return p;
}

void _log_free(void* p) {
    ut_free(p);
}

// Creation time decides and the id bytes only break ties. Equal timelines give false both ways, as
// a sort or ordered container requires.
bool TimelineLess(const a_timeline_id& a, const a_timeline_id& b) {
    int c = timestamp_CMP(&a.created, &b.created);  // 1 greater, 2 less
    if (c != 0) return c == 2;
    return std::memcmp(a.id, b.id, 16) < 0;
}

bool TimelineIsZero(const a_timeline_id& t) {
    static const uint8_t zero[16] = {};
    return std::memcmp(t.id, zero, 16) == 0 && t.created.minutes == 0 && t.created.subminute == 0;
}

namespace {
// The time is two 32-bit words at time_at and time_at + 4. With id_at 716 and time_at 732 the
// timeline covers bytes 716 to 739, and the parent follows at 740.
void read_timeline(const uint8_t* b, unsigned id_at, unsigned time_at, a_timeline_id* t) {
    std::memcpy(t->id, b + id_at, 16);
    t->created.minutes = dbpage::get32(b, time_at);
    t->created.subminute = dbpage::get32(b, time_at + 4);
}
}  // namespace

void ReadLogHeader(const void* page, a_log_header* h) {
    using namespace dbpage;
    const uint8_t* b = bytes(page);
    // Clearing first is what makes absent capabilities, timelines and page sizes read as zero
    // below.
    std::memset(h, 0, sizeof *h);
    h->version = get16(b, 244) ? get16(b, 244) : 41;
    // The capability bit is taken from the flag word alone; whatever LOG_FLAGS holds in that place
    // is dropped. The test below relies on both masks naming the same bit.
    h->flags = (get32(b, LOG_FLAGS) & ~LOGHDR_CAPS_PRESENT) | (get32(b, FLAG_WORD) & FW_CAPS_PRESENT);
    if (h->flags & LOGHDR_CAPS_PRESENT)
        for (unsigned i = 0; i < 4; ++i) h->caps[i] = get32(b, CAPS + 4 * i);
    h->start = get64(b, LOG_START);
    h->generation = get16(b, WORD_B);
    h->ltm_truncation = get64(b, OFFSET_172);
    h->replication_truncation = get64(b, OFFSET_192);
    h->sync_truncation = get64(b, OFFSET_212);
    h->sent_position = get64(b, OFFSET_352);
    h->last_checkpoint = get64(b, OFFSET_204);
    h->back_position = get64(b, OFFSET_336);
    h->back_limit = get64(b, OFFSET_344);
    h->db_stamp = get32(b, DB_STAMP);
    unsigned exp = get16(b, PAGE_SIZE_EXP);
    // An exponent that is refused leaves all the sizes at 0, so callers must check page_size
    // before dividing by it or stepping with it. An accepted 12 would give 1 << 12 = 4096 bytes,
    // less the head and the checksum for data.
    if (valid_page_exp(exp)) {
        h->page_shift = exp;
        h->page_size = 1u << exp;
        h->trailer_size = CHECKSUM_SIZE;
        h->data_size = h->page_size - HEAD_SIZE - CHECKSUM_SIZE;
    }
    std::memcpy(h->national_charset, b + LABEL2, LABEL_MAX);
    // The label may fill all LABEL_MAX bytes without a terminator, so the array needs one byte
    // more.
    h->national_charset[LABEL_MAX] = 0;
    if (h->cap(CAP_40)) {
        read_timeline(b, 716, 732, &h->timeline);
        read_timeline(b, 740, 756, &h->parent);
        h->branch_offset = get64(b, 764);
    }
}

// Apart from the log file name, strings are taken over as pointers, so the request and its strings
// must outlive the scan. Reader flags are only added to, so bits set earlier survive.
void ReadLogInfoFromRequest(a_readlog_info* info, a_scan_log* r) {
    info->request = r;
    info->get_article = r->sync_get_article;
    info->client_kind = r->client_kind;
    info->source_mode = r->source_mode;
    info->flags = r->flags;
    info->errorrtn = r->errorrtn;
    info->msgrtn = r->msgrtn;
    info->logrtn = r->logrtn;
    info->warningrtn = r->warningrtn;
    if (r->log_file_name) ut_strcpy(info->log_file_name, sizeof info->log_file_name, r->log_file_name);
    info->log_directory = r->log_directory;
    info->mirror_log_directory = r->mirror_log_directory;
    info->encryption_key = r->encryption_key;
    info->timeline_json_file = r->timeline_json_file;
    info->timeline_text_file = r->timeline_text_file;
    info->timeline_id_text = r->timeline_id_text;
    info->start_at_live_log = r->start_at_live_log;
    // Directory mode needs an offline source, a nonempty directory and no file name; a name given
    // along with the directory wins.
    info->directory_mode = r->source_mode == 1 && r->log_directory && *r->log_directory &&
                           !(r->log_file_name && *r->log_file_name);
    info->quiet = r->quiet;
    info->no_old_log_listing = r->no_old_log_listing;
    info->kx_store_check = r->kx_store_check;
    info->deletion_limit = r->deletion_limit;
    info->pos_format.hexadecimal = r->pos_hex;
    info->pos_format.relative = r->pos_relative;
    info->pos_format.pages = r->pos_pages;
    info->pos_format.base_offset = ~uint64_t(0);
    info->inline_limit = r->inline_limit;
    info->stage_long_values = r->stage_long_values;
    info->keep_long_inline = r->keep_long_inline;
    info->next_file_start = ~uint64_t(0);
    if (r->source_flags & SCAN_SOURCE_RENAME_AT_LIMIT) info->reader_flags |= READER_RENAME_AT_LIMIT;
}
