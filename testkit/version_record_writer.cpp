/*
 * Builds version records as raw bytes in two steps: version_record_of turns numbers into a spec,
 * which a test may alter before version_record_bytes serializes it.
 */
#include "testkit/version_record_writer.h"

namespace testkit {

std::vector<unsigned char> version_record_bytes(const VersionRecordSpec& spec) {
    const std::string marker = "@@==Version==@1@";
    std::vector<unsigned char> out(marker.begin(), marker.end());
    // Entries are copied by size, so embedded zero bytes survive. With no entries, the marker is
    // followed directly by the list's closing zero.
    for (const std::string& e : spec.entries) {
        out.insert(out.end(), e.begin(), e.end());
        out.push_back(0);
    }
    if (spec.end_list) out.push_back(0);
    out.insert(out.end(), spec.extension_data.begin(), spec.extension_data.end());
    return out;
}

VersionRecordSpec version_record_of(int major, int minor, int patch, int build, const std::string& extensions,
                                    std::vector<unsigned char> extension_data) {
    VersionRecordSpec spec;
    spec.entries = {"MODULE=test" + std::to_string(major), "VERSION_MAJOR=" + std::to_string(major),
                    "VERSION_MINOR=" + std::to_string(minor), "VERSION_PATCH=" + std::to_string(patch),
                    "BUILD_NUMBER=" + std::to_string(build)};
    // An empty value drops the EXTENSIONS entry altogether, while extension_data is still carried
    // over.
    if (!extensions.empty()) spec.entries.push_back("EXTENSIONS=" + extensions);
    spec.extension_data = std::move(extension_data);
    return spec;
}

}  // namespace testkit
