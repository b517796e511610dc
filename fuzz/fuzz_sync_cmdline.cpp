// The synchronization client's command line and profile texts: the first byte chooses which, the
// rest is split at 0x01 bytes into arguments (or taken whole as a profile text). Parsing must end
// with a code, leave the input unchanged, and free everything with the record. Beyond the code:
// the same input parsed again fills a record with the same values; every text of the record is a
// text that ends inside the argument it points into; the first arguments the parser reports are
// arguments of the line; and a line refused at an argument is not refused earlier when cut there.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbtools/sync/sync_cmdline.h"
#include "utils/config/option_list.h"

namespace {

// The record's values as text: its texts by content, its numbers and switches.
std::string render(const a_sync_db& r) {
    std::string out;
    // A null text and an empty one must render differently: a null password gives "password=null",
    // an empty one "password=[]". The name in front keeps a value that moved from one field to
    // another from going unnoticed.
    auto text = [&](const char* name, const char* p) {
        out += name;
        out += p ? "=[" + std::string(p) + "]" : std::string("=null");
        out += '\n';
    };
    text("log_directory", r.log_directory);
    text("scan_range", r.scan_range);
    text("upload_output_file", r.upload_output_file);
    text("output_log_name", r.output_log_name);
    text("apply_dnld_file", r.apply_dnld_file);
    text("create_dnld_file", r.create_dnld_file);
    text("dnld_file_extra", r.dnld_file_extra);
    text("stream_extra", r.stream_extra);
    text("connect_string", r.connect_string);
    text("extended_options", r.extended_options);
    text("window_title", r.window_title);
    text("password", r.password);
    text("new_password", r.new_password);
    text("encryption_key", r.encryption_key);
    text("user_name", r.user_name);
    text("auth_parms", r.auth_parms);
    text("pd_text", r.pd_text);
    text("sync_profile_name", r.sync_profile_name);
    text("first_sync_option", r.first_sync_option);
    // The definitions are rendered in list order, so two parses that give the same definitions in
    // a different order count as different.
    for (const a_sync_upload_def* d = r.upload_defs; d; d = d->next) {
        text("publication", d->publication);
        text("subscription", d->subscription);
        text("extra", d->extra);
    }
    // Either array may be null as a whole; otherwise a null pointer ends it.
    for (char** a = r.argv; a && *a; ++a) text("argv", *a);
    for (char** a = r.extra_argv; a && *a; ++a) text("extra_argv", *a);
    const unsigned numbers[] = {r.scan_option_do,  r.scan_value_a,    r.insert_width,       r.log_rename_size,
                                r.polling_period,  r.upload_row_cnt,  r.download_read_size, r.dnld_fail_len,
                                r.upload_fail_len, r.server_port,     r.result_detail,      r.cache_min,
                                r.cache_min_unit,  r.cache_max,       r.cache_max_unit,     r.cache_init,
                                r.cache_init_unit, r.background_retry};
    // The comma keeps neighbours apart: without it 1 followed by 23 would render the same as 12
    // followed by 3.
    for (unsigned n : numbers) out += std::to_string(n) + ",";
    const unsigned flags[] = {r.ping,
                              r.update_gen_num,
                              r.background,
                              r.kill_connections,
                              r.continue_download,
                              r.download_only,
                              r.ignore_hook_errors,
                              r.ignore_scheduling,
                              r.new_password_given,
                              r.p_flag,
                              r.persistent_connection,
                              r.sc_flag,
                              r.remote_progress_less,
                              r.server_mode,
                              r.transactional_upload,
                              r.remote_progress_greater,
                              r.upload_only,
                              r.verbose,
                              r.hide_connect_string,
                              r.hide_passwords,
                              r.verbose_row_cnt,
                              r.verbose_options,
                              r.verbose_row_data,
                              r.verbose_hooks,
                              r.verbose_upload,
                              r.verbose_msgid,
                              r.log_rename,
                              r.keep_partial_download,
                              r.sg_flag,
                              r.cache_hcv,
                              r.scan_debug,
                              r.scan_value_b,
                              r.scan_value_c,
                              r.scan_flag_a,
                              r.scan_value_d,
                              r.no_schema_cache,
                              r.no_stream_compress,
                              r.upload_output,
                              r.no_a,
                              r.ep_flag,
                              r.strictly_ignore_trigger,
                              r.fixed_cache,
                              r.scan_flag_x,
                              r.scan_flag_r,
                              r.verbose_all,
                              r.verbose_download,
                              r.verbose_bit_d,
                              r.verbose_protocol,
                              r.verbose_server,
                              r.verbose_bit_e,
                              r.proto_hpccx,
                              r.proto_hpccb,
                              r.proto_hpcsx,
                              r.proto_hpcsb,
                              r.proto_hpssx,
                              r.proto_hpssb,
                              r.free_store_memory};
    // One character per switch, told apart by position alone, so no separator is needed. A value
    // above 1 shows too: 2 renders as '2', not as '1'.
    for (unsigned f : flags) out += char('0' + f);
    return out;
}

// Every text of the record that points into one of the buffers ends inside it.
void check_inside(const a_sync_db& r, const std::vector<std::vector<char>>& buffers) {
    std::vector<const char*> texts = {
        r.log_directory,    r.scan_range,      r.upload_output_file, r.output_log_name,  r.apply_dnld_file,
        r.create_dnld_file, r.dnld_file_extra, r.stream_extra,       r.connect_string,   r.extended_options,
        r.window_title,     r.password,        r.new_password,       r.encryption_key,   r.user_name,
        r.auth_parms,       r.pd_text,         r.sync_profile_name,  r.first_sync_option};
    for (const a_sync_upload_def* d = r.upload_defs; d; d = d->next)
        texts.insert(texts.end(), {d->publication, d->subscription, d->extra});
    for (const char* t : texts) {
        // A text the record leaves null has nothing to check, and one that points into none of the
        // buffers passes the loop below without being measured.
        if (!t) continue;
        // The range is half open and strlen runs only once the text is known to start in this
        // buffer. For the argument "-x" the buffer is 3 bytes; a text at offset 1 has length 1, so
        // its terminator is at 2, inside. A terminator at 3 or beyond aborts.
        for (const std::vector<char>& b : buffers)
            if (t >= b.data() && t < b.data() + b.size() && t + strlen(t) >= b.data() + b.size())
                std::abort();
    }
}

// One parse of the first `count` arguments, with the record, the argument copies and the results
// kept together, because the record's texts may point into the copies and must not outlive them.
struct Parsed {
    a_sync_db record;
    int rc = 0;
    // Index into argv of the refused argument; the checks read it only when rc is 2.
    unsigned bad = 0;
    DbsyncParseCmdlineInfo info{};
    std::vector<std::vector<char>> store;
    std::vector<char*> argv;
    Parsed(const std::vector<std::string>& args, size_t count) {
        // Zeroed before the initializer runs, so that a field neither it nor the parser sets still
        // has the same value in two parses and cannot make their renderings differ by chance.
        memset(&record, 0, sizeof record);
        DbvzsyncInitCmdObjImpl(&record);
        // Each argument gets a buffer of exactly its own length plus the terminator. A zero byte
        // in the input ends the argument there, as it would on a real command line: 'a', 0, 'b' is
        // stored as 'a' and its terminator, 2 bytes.
        for (size_t i = 0; i < count; ++i)
            store.emplace_back(args[i].c_str(), args[i].c_str() + strlen(args[i].c_str()) + 1);
        for (auto& s : store) argv.push_back(s.data());
        // The parser is given no count, so this null is what marks the end. It also makes argv one
        // entry longer than the number of arguments, which the check on the refused index has to
        // subtract.
        argv.push_back(nullptr);
        rc = DbvzsyncParseCmdlineImpl(&record, argv.data(), &bad, &info);
    }
    // A destructor's body runs before the members are destroyed, so the argument buffers still
    // exist while the record is freed.
    ~Parsed() { DbvzsyncFreeCmdMemImpl(&record); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a first byte there is no choice to read, and size - 1 below would wrap around.
    if (size == 0) return 0;
    // Only the lowest bit counts: 0x01 and 0x03 both choose the profile text, 0x00 and 0x02 the
    // command line.
    const bool profile = data[0] & 1;
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    if (profile) {
        // The parser takes the text without a length, so what follows the first zero byte is
        // dropped here; the later comparison with `before` then covers exactly the text that was
        // passed.
        std::string text = input.substr(0, input.find('\0'));
        const std::string before = text;
        std::string renders[2];
        // Two passes, each with a fresh record, a fresh option list and its own copy of the text,
        // so nothing of the first parse carries over into the second.
        for (std::string& rendered : renders) {
            a_sync_db record;
            memset(&record, 0, sizeof record);
            DbvzsyncInitCmdObjImpl(&record);
            OptionList* list = CreateOptionList();
            if (!list) return 0;
            std::string copy = text;
            char* bad = nullptr;
            DbsyncParseCmdlineInfo info{};
            int rc = ParseSyncProfile(&record, list, copy.data(), &bad, &info);
            // Code 1 is success and 2 a refusal, which must also say where through `bad`. The copy
            // is writable, so a parser that changes it is caught here.
            if ((rc != 1 && rc != 2) || copy != before || (rc == 2 && !bad)) std::abort();
            // Rendered before the record is freed, since its texts are read here. A refused
            // profile contributes just its code, "2" and a newline: what a refusal leaves in the
            // record is not compared.
            rendered = std::to_string(rc) + "\n" + (rc == 1 ? render(record) : std::string());
            DbvzsyncFreeCmdMemImpl(&record);
            list->Destroy();
        }
        if (renders[0] != renders[1]) std::abort();
        return 0;
    }
    // Index 0 is the program's name, so the input's own arguments start at 1.
    std::vector<std::string> args{"dbsync"};
    size_t start = 0;
    // Empty pieces are kept as empty arguments: "a", 0x01, 0x01, "b" gives "a", "" and "b", and an
    // input with nothing after the first byte gives one empty argument.
    for (;;) {
        size_t end = input.find('\x01', start);
        args.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    Parsed first(args, args.size());
    const int rc = first.rc;
    if (rc != 1 && rc != 2 && rc != 6) std::abort();
    // A refusal must name an argument of the input: neither the program's name at 0 nor the
    // closing null. With "dbsync" and one argument, argv has 3 entries and 1 is the sole index
    // accepted.
    if (rc == 2 && (first.bad == 0 || first.bad >= first.argv.size() - 1)) std::abort();
    // Compared as C strings because the stored copies end at the first zero byte while `args` may
    // hold more after it.
    for (size_t i = 0; i < args.size(); ++i)
        if (strcmp(first.store[i].data(), args[i].c_str()) != 0) std::abort();
    // Checked for every return code. Null means nothing was reported; a pointer into the middle of
    // an argument is accepted as well as one to its start.
    for (const char* reported : {first.info.first_sync_arg, first.info.first_startup_arg}) {
        if (!reported) continue;
        bool found = false;
        for (const auto& s : first.store)
            found = found || (reported >= s.data() && reported < s.data() + s.size());
        if (!found) std::abort();
    }
    if (rc == 1) {
        check_inside(first.record, first.store);
        // The second parse works on buffers of its own while `first` is still alive, so the texts'
        // addresses differ and the records can be compared only by their rendered content.
        Parsed again(args, args.size());
        if (again.rc != 1 || render(again.record) != render(first.record)) std::abort();
    }
    if (rc == 2) {
        // Refused at an argument (or at the value it lacks): what came before it stands.
        Parsed prefix(args, first.bad);
        // The prefix holds indices 0 to first.bad - 1. With first.bad 4, a refusal at 3 is
        // allowed, since that may be an option whose value at 4 was cut off; a refusal at 2
        // aborts, because the full line got past that argument. A prefix that ends with another
        // code passes.
        if (prefix.rc == 2 && prefix.bad + 1 < first.bad) std::abort();
    }
    return 0;
}
