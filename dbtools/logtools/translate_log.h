// DBTranslateLog: a transaction log (a file or a directory of logs) turned into an SQL script
// through the SQL handler table, with the script's entries selected by source and publication
// in the output callback OutputToFile; or, from version 17004 on, a commit scan that reports
// commits and prepared transactions to the caller's callback.
//
// One translation per call; it runs in the caller's thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbtools/log/scan_log.h"
#include "kxtool.h"
#include "utils/os/paths.h"

// The scan entry points the translation drives: the log scanner's (scan_entry.h), or a scan of a
// test's own. Not for use while a translation runs.
struct a_scan_entry_points {
    void* (*init)(a_scan_log* request, int* code);  // the handle (null: the scan did not start)
    int (*set_start)(void* handle, uint64_t* start);
    int (*poll)(void* handle, uint32_t flags, uint64_t* start, uint64_t* stop);
    int (*fini)(void* handle, int result, uint32_t report);
};
void TranslateSetScanEntryPoints(const a_scan_entry_points* points);  // null: the scanner's

// Source bits.
enum : uint32_t {
    SRC_ALL = 0xFFFF,
    SRC_LOCAL = 0x1,
    SRC_QUILLAN = 0x2,
    SRC_CORVANE = 0x4,
    SRC_FERRANT = 0x8
};

// The output context of OutputToFile.
struct a_translate_output {
    int fd = -1;
    std::string name;
    UserOutput output;  // the file written until the script is complete
    std::string aside;
    bool single = false, replication = false, selection = false;
    uint32_t sources = SRC_ALL;
    a_message_callback errorrtn = nullptr;
    std::vector<uint32_t> user_ids;
    bool pub_filter = false;
    bool plain = false, old_part = false, new_part = false;
    std::string held;
    std::vector<std::string> sync_ids;
    std::string charset;  // of the script's texts, named on its first line; "" unknown
    void (*commit_cb)(void*, unsigned long long, unsigned char, void*, unsigned short) = nullptr;
    void* commit_context = nullptr;
    // Script bytes not yet written (kTranslateBlock, made at the first byte): the file sees large
    // writes.
    std::unique_ptr<char[]> buffer;
    size_t buffered = 0;
};
constexpr size_t kTranslateBlock = size_t(1) << 18;

int TranslateLog(a_translate_log_parms* parms);

// The output callback of the translation (a_output_data records).
int OutputToFile(a_output_param* context, a_output_share* share, void* entry);
// Writes what OutputToFile holds back; false (errno set) when the file refused it.
bool TranslateFlush(a_translate_output* o);
// Writes a warning block (41 dashes, "-- " and the message text, 41 dashes, an empty line).
void WriteWarning(int file, uint32_t message);
