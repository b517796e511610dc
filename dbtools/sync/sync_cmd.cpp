/*
 * Builds the startup and sync commands from an a_sync_db request, lays one sync command over
 * another and releases what a sync command owns. BuildStartupCmd uses plain assignment, while
 * BuildSyncCmd duplicates texts and upload definitions so that the command owns them. Texts are
 * held as pairs of a db and an os form, and upload definitions as one block that is both an array
 * and a list linked through next. FreeSyncCmd undoes BuildSyncCmd, also after a partial build, and
 * OverrideOpts expects a target command that owns its texts.
 */
#include "dbtools/sync/sync_cmd.h"

#include <cstring>
#include <initializer_list>

#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"
#include "utils/wipe.h"

// Where a field is a pointer, the command and the request share what it points to, so the request
// must outlive the command's use. The same holds for output and profile, which come from the
// caller and not from the request.
void BuildStartupCmd(const a_sync_db* r, SyncOutput* output, TransString* profile, DbsyncStartupCmd* s) {
    *s = DbsyncStartupCmd{};
    s->sg_flag = r->sg_flag;
    s->sc_flag = r->sc_flag;
    s->argv = r->argv;
    s->cache_hcv = r->cache_hcv;
    s->extra_argv = r->extra_argv;
    s->connect_string = r->connect_string;
    s->scan_debug = r->scan_debug;
    s->scan_value_b = r->scan_value_b;
    s->scan_value_c = r->scan_value_c;
    s->scan_value_a = r->scan_value_a;
    s->scan_flag_a = r->scan_flag_a;
    s->window_title = r->window_title;
    s->stream_extra = r->stream_extra;
    s->encryption_key = r->encryption_key;
    s->scan_value_d = r->scan_value_d;
    s->hide_connect_string = r->hide_connect_string;
    s->hide_passwords = r->hide_passwords;
    s->polling_period = r->polling_period;
    s->p_flag = r->p_flag;
    s->scan_range = r->scan_range;
    s->output_log_name = r->output_log_name;
    s->msgqueuertn = r->msgqueuertn;
    s->log_directory = r->log_directory;
    s->output = output;
    s->persistent_connection = r->persistent_connection;
    s->server_mode = r->server_mode;
    s->server_port = r->server_port;
    s->eventrtn = r->eventrtn;
    s->first_sync_option = r->first_sync_option;
    s->scan_flag_x = r->scan_flag_x;
    s->scan_flag_r = r->scan_flag_r;
    s->scan_option_do = r->scan_option_do;
    s->cache_min = r->cache_min;
    s->cache_min_unit = r->cache_min_unit;
    s->cache_max = r->cache_max;
    s->cache_max_unit = r->cache_max_unit;
    s->cache_init = r->cache_init;
    s->cache_init_unit = r->cache_init_unit;
    s->fixed_cache = r->fixed_cache;
    s->proto_hpccx = r->proto_hpccx;
    s->proto_hpccb = r->proto_hpccb;
    s->proto_hpcsx = r->proto_hpcsx;
    s->proto_hpcsb = r->proto_hpcsb;
    s->proto_hpssx = r->proto_hpssx;
    s->proto_hpssb = r->proto_hpssb;
    s->free_store_memory = r->free_store_memory;
    s->sync_profile_name = profile;
}

namespace {
// A null text is a success and leaves null; false means only that the duplicate could not be made.
// The old value of the target is overwritten without being freed, so it must not own anything.
bool copy_text(const char* from, char** to) {
    *to = nullptr;
    if (!from) return true;
    *to = ut_strdup(from);
    return *to != nullptr;
}
}  // namespace

// On success the command owns its copies and is released with FreeSyncCmd; on failure it has
// already been released and reset. The command passed in must own nothing, because the reset at
// the top drops its old pointers.
bool BuildSyncCmd(const a_sync_db* r, DbsyncSyncCmd* c) {
    *c = DbsyncSyncCmd{};
    // Only the os forms are filled and the db forms stay null. The chain stops at the first failed
    // copy, leaving the later texts null from the reset.
    bool ok = copy_text(r->apply_dnld_file, &c->apply_dnld_file.os) &&
              copy_text(r->create_dnld_file, &c->create_dnld_file.os) &&
              copy_text(r->dnld_file_extra, &c->dnld_file_extra.os) &&
              copy_text(r->extended_options, &c->extended_options.os) &&
              copy_text(r->password, &c->password.os) && copy_text(r->new_password, &c->new_password.os) &&
              copy_text(r->upload_output_file, &c->upload_output_file.os) &&
              copy_text(r->auth_parms, &c->auth_parms.os) && copy_text(r->user_name, &c->user_name.os);
    uint32_t n = 0;
    // Counted first, because all the definitions go into a single block.
    for (const a_sync_upload_def* d = r->upload_defs; d; d = d->next) ++n;
    if (ok && n) {
        // The block has to start zeroed: the last entry's next must be null, and texts not reached
        // after a failure must not look like pointers to free.
        c->upload_defs = static_cast<DbsyncUploadDef*>(ut_calloc(sizeof(DbsyncUploadDef) * n));
        ok = c->upload_defs != nullptr;
        uint32_t i = 0;
        for (const a_sync_upload_def* d = r->upload_defs; ok && d; d = d->next, ++i) {
            DbsyncUploadDef& e = c->upload_defs[i];
            // Links the previous entry to this one, so three definitions give 0 to 1 to 2 and the
            // last keeps a null next.
            if (i) c->upload_defs[i - 1].next = &e;
            // Raised before the texts are copied. If the second entry fails halfway the count is
            // already 2, so FreeSyncCmd also releases what that entry got.
            c->upload_def_count = i + 1;
            ok = copy_text(d->publication, &e.publication.os) &&
                 copy_text(d->subscription, &e.subscription.os) && copy_text(d->extra, &e.extra.os);
        }
    }
    c->keep_partial_download = r->keep_partial_download;
    c->background_retry = r->background_retry;
    c->background = r->background;
    c->new_password_given = r->new_password_given;
    c->continue_download = r->continue_download;
    c->insert_width = r->insert_width;
    c->dnld_fail_len = r->dnld_fail_len;
    c->update_gen_num = r->update_gen_num;
    c->download_read_size = r->download_read_size;
    c->download_only = r->download_only;
    c->upload_row_cnt = r->upload_row_cnt;
    c->ignore_hook_errors = r->ignore_hook_errors;
    c->ignore_scheduling = r->ignore_scheduling;
    c->kill_connections = r->kill_connections;
    c->log_rename_size = r->log_rename_size;
    c->no_stream_compress = r->no_stream_compress;
    c->upload_output = r->upload_output;
    c->ping = r->ping;
    c->log_rename = r->log_rename;
    c->remote_progress_greater = r->remote_progress_greater;
    c->remote_progress_less = r->remote_progress_less;
    c->strictly_ignore_trigger = r->strictly_ignore_trigger;
    c->transactional_upload = r->transactional_upload;
    c->upload_only = r->upload_only;
    c->verbose_all = r->verbose_all;
    c->verbose_download = r->verbose_download;
    c->verbose_bit_d = r->verbose_bit_d;
    c->verbose_hooks = r->verbose_hooks;
    c->verbose = r->verbose;
    c->verbose_msgid = r->verbose_msgid;
    c->verbose_options = r->verbose_options;
    c->verbose_protocol = r->verbose_protocol;
    c->verbose_row_data = r->verbose_row_data;
    c->verbose_row_cnt = r->verbose_row_cnt;
    c->verbose_server = r->verbose_server;
    c->verbose_upload = r->verbose_upload;
    c->verbose_bit_e = r->verbose_bit_e;
    c->no_schema_cache = r->no_schema_cache;
    // One exit for every failure above; it also clears the numbers just copied.
    if (!ok) FreeSyncCmd(c);
    return ok;
}

namespace {
void free_pair(DbsyncTextPair& p) {
    // Both forms may be the same pointer, and that block must be freed only once. The pair is
    // emptied afterwards so that no freed pointer stays behind.
    if (p.db != p.os) cfg_free_text(p.db);
    cfg_free_text(p.os);
    p = {};
}
void free_pair(DbsyncUploadDefPair& p) {
    if (p.db != p.os) cfg_free_text(p.db);
    cfg_free_text(p.os);
    p = {};
}
}  // namespace

void FreeSyncCmd(DbsyncSyncCmd* c) {
    for (DbsyncTextPair* p :
         {&c->apply_dnld_file, &c->create_dnld_file, &c->dnld_file_extra, &c->extended_options, &c->password,
          &c->new_password, &c->upload_output_file, &c->auth_parms, &c->user_name})
        free_pair(*p);
    // Goes by the count and not by next, so after a partial build it visits only the entries that
    // were begun.
    for (uint32_t i = 0; i < c->upload_def_count; ++i) {
        free_pair(c->upload_defs[i].publication);
        free_pair(c->upload_defs[i].subscription);
        free_pair(c->upload_defs[i].extra);
    }
    // The entries lie in one block, so a single call releases them all, after their texts.
    ut_free(c->upload_defs);
    *c = DbsyncSyncCmd{};
}

namespace {
// Both forms are copied before the old pair is freed, so a failure leaves the target as it was. If
// the source's two forms share one pointer, the copy gets two separate blocks, which free_pair
// handles as well.
bool copy_pair(const DbsyncTextPair& from, DbsyncTextPair* to) {
    DbsyncTextPair made;
    if (!copy_text(from.db, &made.db) || !copy_text(from.os, &made.os)) {
        free_pair(made);
        return false;
    }
    free_pair(*to);
    *to = made;
    return true;
}

// Builds the complete new array before touching the command, so a failure leaves its old
// definitions in place. The caller makes sure that there is at least one definition to copy.
bool copy_upload_defs(const DbsyncSyncCmd* other, DbsyncSyncCmd* cmd) {
    const uint32_t n = other->upload_def_count;
    DbsyncUploadDef* defs = static_cast<DbsyncUploadDef*>(ut_calloc(sizeof(DbsyncUploadDef) * n));
    if (!defs) return false;
    bool ok = true;
    uint32_t made = 0;
    // The step ++made also runs after a failed pass. A failure at index 1 ends with made at 2, so
    // the half-copied entry is cleaned up too.
    for (uint32_t i = 0; ok && i < n; ++i, ++made) {
        const DbsyncUploadDef& from = other->upload_defs[i];
        DbsyncUploadDef& to = defs[i];
        // The links are made anew inside this block; copying next from the source would tie the
        // list to the other command's memory.
        if (i) defs[i - 1].next = &to;
        ok = copy_text(from.publication.os, &to.publication.os) &&
             copy_text(from.publication.db, &to.publication.db) &&
             copy_text(from.subscription.os, &to.subscription.os) &&
             copy_text(from.subscription.db, &to.subscription.db) && copy_text(from.extra.os, &to.extra.os) &&
             copy_text(from.extra.db, &to.extra.db);
    }
    if (!ok) {
        for (uint32_t i = 0; i < made; ++i) {
            free_pair(defs[i].publication);
            free_pair(defs[i].subscription);
            free_pair(defs[i].extra);
        }
        ut_free(defs);
        return false;
    }
    // All copies exist by now, so the old definitions can go.
    for (uint32_t i = 0; i < cmd->upload_def_count; ++i) {
        free_pair(cmd->upload_defs[i].publication);
        free_pair(cmd->upload_defs[i].subscription);
        free_pair(cmd->upload_defs[i].extra);
    }
    ut_free(cmd->upload_defs);
    // The list is replaced and not extended: three old definitions and one new leave one.
    cmd->upload_defs = defs;
    cmd->upload_def_count = n;
    return true;
}
}  // namespace

// What is set in o wins over c, and what is empty or zero there leaves c alone. o is only read,
// and c gets its own copies. On false, c may already hold some of the new values, but it stays a
// consistent command that FreeSyncCmd can release.
bool OverrideOpts(DbsyncSyncCmd* c, const DbsyncSyncCmd* o) {
    // The tables of member pointers decide what is merged, so a new field has no effect here until
    // it is listed.
    DbsyncTextPair DbsyncSyncCmd::*const texts[] = {
        &DbsyncSyncCmd::apply_dnld_file,    &DbsyncSyncCmd::create_dnld_file, &DbsyncSyncCmd::dnld_file_extra,
        &DbsyncSyncCmd::extended_options,   &DbsyncSyncCmd::password,         &DbsyncSyncCmd::new_password,
        &DbsyncSyncCmd::upload_output_file, &DbsyncSyncCmd::auth_parms,       &DbsyncSyncCmd::user_name};
    for (auto member : texts) {
        const DbsyncTextPair& from = o->*member;
        // One present form is enough to replace the whole pair. An old db form therefore cannot
        // remain beside a new os form.
        if ((from.db || from.os) && !copy_pair(from, &(c->*member))) return false;
    }
    uint32_t DbsyncSyncCmd::*const numbers[] = {&DbsyncSyncCmd::keep_partial_download,
                                                &DbsyncSyncCmd::background,
                                                &DbsyncSyncCmd::new_password_given,
                                                &DbsyncSyncCmd::continue_download,
                                                &DbsyncSyncCmd::insert_width,
                                                &DbsyncSyncCmd::dnld_fail_len,
                                                &DbsyncSyncCmd::update_gen_num,
                                                &DbsyncSyncCmd::download_read_size,
                                                &DbsyncSyncCmd::download_only,
                                                &DbsyncSyncCmd::upload_row_cnt,
                                                &DbsyncSyncCmd::ignore_hook_errors,
                                                &DbsyncSyncCmd::ignore_scheduling,
                                                &DbsyncSyncCmd::kill_connections,
                                                &DbsyncSyncCmd::log_rename_size,
                                                &DbsyncSyncCmd::no_stream_compress,
                                                &DbsyncSyncCmd::upload_output,
                                                &DbsyncSyncCmd::ping,
                                                &DbsyncSyncCmd::log_rename,
                                                &DbsyncSyncCmd::remote_progress_greater,
                                                &DbsyncSyncCmd::remote_progress_less,
                                                &DbsyncSyncCmd::strictly_ignore_trigger,
                                                &DbsyncSyncCmd::transactional_upload,
                                                &DbsyncSyncCmd::upload_only,
                                                &DbsyncSyncCmd::no_schema_cache};
    // Zero means not given: 5 in c stays 5 when o has 0 and becomes 7 when o has 7. An option
    // listed here can thus be turned on or changed by o, but not turned off.
    for (auto member : numbers)
        if (o->*member) c->*member = o->*member;
    uint32_t DbsyncSyncCmd::*const verbosity[] = {
        &DbsyncSyncCmd::verbose_all,     &DbsyncSyncCmd::verbose_download, &DbsyncSyncCmd::verbose_bit_d,
        &DbsyncSyncCmd::verbose_hooks,   &DbsyncSyncCmd::verbose,          &DbsyncSyncCmd::verbose_msgid,
        &DbsyncSyncCmd::verbose_options, &DbsyncSyncCmd::verbose_protocol, &DbsyncSyncCmd::verbose_row_data,
        &DbsyncSyncCmd::verbose_row_cnt, &DbsyncSyncCmd::verbose_server,   &DbsyncSyncCmd::verbose_upload,
        &DbsyncSyncCmd::verbose_bit_e};
    // The verbosity fields are merged as a group, unlike the numbers above. If c has only
    // verbose_upload and o only verbose_hooks, the result has only verbose_hooks, since the zeros
    // of o are copied too.
    bool any = false;
    for (auto member : verbosity) any = any || o->*member;
    if (any)
        for (auto member : verbosity) c->*member = o->*member;
    // Without definitions in o, those of c are kept.
    if (o->upload_def_count && !copy_upload_defs(o, c)) return false;
    return true;
}
