#include "frame/connect.h"

#include <algorithm>
#include <cstring>

#include "utils/config/connect_string.h"
#include "utils/config/data_source.h"
#include "utils/locale/langstring.h"

namespace {

// The area refused last on this thread and why. A later call on the area writes its own outcome
// over the refusal's, which is how a stale reason is told apart. Plain data: a thread-local with a
// destructor would be run after the library was unloaded.
struct a_refusal {
    const _sqlca* ca;
    char reason[512];
};
thread_local a_refusal t_refusal;

void refuse(_sqlca* ca, int code, const a_string_parms* parms) {
    char* reason = t_refusal.reason;
    GetParseErrorInfo(code, parms, &OSLangString, reason, sizeof t_refusal.reason);
    t_refusal.ca = ca;
    ca->sqlcode = SQLE_CONNECT_STRING;
    const size_t n = std::min(std::strlen(reason), sizeof ca->sqlerrmc);
    std::memset(ca->sqlerrmc, 0, sizeof ca->sqlerrmc);
    std::memcpy(ca->sqlerrmc, reason, n);
    ca->sqlerrml = static_cast<int16_t>(n);
    std::memset(ca->sqlwarn, 0, sizeof ca->sqlwarn);
    std::memcpy(ca->sqlstate, "08001", 6);
}

// call(text) with the text the runtime is to be handed; 0 when the text is refused.
template <typename Result, typename Call>
Result with_runtime_text(_sqlca* ca, const char* text, Call call) {
    if (t_refusal.ca == ca) t_refusal.ca = nullptr;
    a_string_parms parms{};
    char* merged = nullptr;
    const int rc = text ? RuntimeConnectString(text, &merged, &parms) : PARSE_OK;
    Result result = 0;
    if (rc != PARSE_OK) {
        if (ca) refuse(ca, rc, &parms);
    } else {
        result = call(merged ? merged : text);
    }
    FreeConnectString(merged);
    FreeStringParms(&parms);
    return result;
}

}  // namespace

unsigned short ToolsStringConnect(_sqlca* ca, const char* text) {
    return with_runtime_text<unsigned short>(ca, text,
                                             [ca](const char* t) { return db_string_connect(ca, t); });
}

unsigned short ToolsStringDisconnect(_sqlca* ca, const char* text) {
    return with_runtime_text<unsigned short>(ca, text,
                                             [ca](const char* t) { return db_string_disconnect(ca, t); });
}

unsigned int ToolsStartDatabase(_sqlca* ca, const char* text) {
    return with_runtime_text<unsigned int>(ca, text,
                                           [ca](const char* t) { return db_start_database(ca, t); });
}

unsigned int ToolsStopDatabase(_sqlca* ca, const char* text) {
    return with_runtime_text<unsigned int>(ca, text, [ca](const char* t) { return db_stop_database(ca, t); });
}

unsigned int ToolsStopEngine(_sqlca* ca, const char* text) {
    return with_runtime_text<unsigned int>(ca, text, [ca](const char* t) { return db_stop_engine(ca, t); });
}

const char* ConnectRefusal(const _sqlca* ca) {
    if (!ca || t_refusal.ca != ca || ca->sqlcode != SQLE_CONNECT_STRING) return nullptr;
    const size_t n = std::min(std::strlen(t_refusal.reason), sizeof ca->sqlerrmc);
    if (static_cast<size_t>(ca->sqlerrml) != n || std::memcmp(ca->sqlerrmc, t_refusal.reason, n) != 0)
        return nullptr;
    return t_refusal.reason;
}
