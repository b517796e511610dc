/*
 * Builds resource files whose texts are their own numbers and points the library's search at a
 * temporary directory that may hold one.
 */
#include "testkit/numbered_messages.h"

#include "utils/locale/langres.h"

namespace testkit {

ResFileSpec numbered_messages(const std::vector<NumberedText>& texts) {
    ResFileSpec spec;
    spec.texts[RESFILE_MSG_CHARSET] = charset_text("utf8", "en");
    spec.texts[RESFILE_MSG_VERSION] = "170";
    for (const auto& [id, placeholders] : texts) spec.texts[id] = "#" + std::to_string(id) + placeholders;
    return spec;
}

ScopedResources::ScopedResources(const ResFileSpec& spec) : ScopedResources() {
    // The delegated constructor has already finished, so the directory exists and both variables
    // are set before the file is written.
    dir_.write("dbrqen17.res", build_resfile(spec).bytes);
}

ScopedResources::ScopedResources() : res_("VORN_RES_DIR", dir_.path().c_str()), root_("KXDIR17", nullptr) {}

}  // namespace testkit
