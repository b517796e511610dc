#include "frame/startup.h"

#include "frame/messages.h"
#include "osthreads.h"
#include "security/tyci_env.h"
#include "utils/config/data_source.h"
#include "utils/etc/collation.h"
#include "utils/locale/langstring.h"
#include "utils/os/posix_io.h"
#include "utils/time/jdate_names.h"

namespace {

// The application name the crypto environment is started under.
constexpr const char* kCryptoClientName = "TY Client";

int start_threads(a_message_callback) {
    OS_Init();
    return 0;
}
void stop_threads() {
    OS_Fini();
}

int start_file_layer(a_message_callback) {
    _posix_io_init();
    return 0;
}
void stop_file_layer() {
    _posix_io_fini();
}

// Nothing to start: the ODBC ini file is opened by the first data source read, and closed here
// while the file layer and the threads library it uses are still there.
int start_data_sources(a_message_callback) {
    return 0;
}
void stop_data_sources() {
    ProfileFini();
}

// Nothing to start: the buffer comes back with the next delivery after it was freed.
int start_message_buffer(a_message_callback) {
    return 0;
}
void stop_message_buffer() {
    FreeMessageMem();
}

int start_language_resources(a_message_callback cb) {
    int result = OSLangString.Init(nullptr, nullptr, 0);
    if (result == LS_INIT_SUCCESS) return 0;
    char text[256];
    UTLangStringBase::GetInitErrorStr(static_cast<ls_init_return>(result), text, sizeof text, nullptr, 0);
    Message(cb, "%1!at!", text);  // the text as it stands: file names may hold '%'
    return result == LS_INIT_VERSION_MISMATCH ? 2 : 3;
}
void stop_language_resources() {
    OSLangString.Fini();
}

int start_crypto_environment(a_message_callback cb) {
    DBTYCIError error;
    if (TYCIEnv.Init(0, kCryptoClientName, nullptr, &error) == 0) return 0;
    char text[256];
    error.GetString(&OSLangString, text, sizeof text, nullptr);
    ReportCryptoStartFailure(cb, text, static_cast<int>(error.code()), error.GetParm(0));
    return 1;
}
void stop_crypto_environment() {
    TYCIEnv.Fini();
}

// File names and arguments compare under the operating system's collation, case ignored. Its
// rows are the charset's own, so the switch cannot be refused; nothing to undo.
int start_os_collation(a_message_callback) {
    OSCollation.set_os_collation('n');
    return 0;
}
void stop_os_collation() {}

int start_date_names(a_message_callback) {
    OSJDate.Init(OSLangString);
    return 0;
}
void stop_date_names() {
    OSJDate.Fini();
}

const a_startup_step kToolsSteps[] = {
    {"threads library", start_threads, stop_threads},
    {"file layer", start_file_layer, stop_file_layer},
    {"data sources", start_data_sources, stop_data_sources},
    {"message buffer", start_message_buffer, stop_message_buffer},
    {"language resources", start_language_resources, stop_language_resources},
    {"crypto environment", start_crypto_environment, stop_crypto_environment},
    {"operating-system collation", start_os_collation, stop_os_collation},
    {"date names", start_date_names, stop_date_names},
};

}  // namespace

const a_startup_step* ToolsStartupSteps(size_t* count) {
    *count = sizeof kToolsSteps / sizeof kToolsSteps[0];
    return kToolsSteps;
}

int StartSteps(const a_startup_step* steps, size_t count, a_message_callback error_cb) {
    for (size_t i = 0; i < count; ++i) {
        int result = steps[i].start(error_cb);
        if (result != 0) {
            StopSteps(steps, i);
            return result;
        }
    }
    return 0;
}

void StopSteps(const a_startup_step* steps, size_t count) {
    while (count > 0) steps[--count].stop();
}

short ReportCryptoStartFailure(a_message_callback cb, const char* provider_text, int code,
                               const char* parameter) {
    if (provider_text && *provider_text) return Message(cb, "%1!at!", provider_text);
    if (parameter) return MessageByID(cb, 17588, code, parameter);
    return MessageByID(cb, 17587, code);
}
