// The header of an unload data file as read from the file: any 37 bytes are judged without a
// fault, and a header whose key block was made with the fuzz key under its own algorithm and seed
// always verifies with that key.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dbtools/unload/ext_unload_hdr.h"
#include "fuzz_accept.h"
#include "fuzz_crypto.h"
#include "security/tyci_env.h"

namespace {

const uint8_t kKey[] = "fuzz key";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < sizeof(an_ext_unload_hdr)) return 0;
    an_ext_unload_hdr read;
    memcpy(&read, data, sizeof read);
    ExtUnloadHdr header(&read);
    (void)header.isValid();
    if (!header.isEncrypted()) return 0;
    fuzzaccept::take();
    DBTYCIError error;
    const bool verified =
        header.verifyEncryptionKey(kKey, sizeof kKey - 1, &fuzzcrypto::environment(), &error);
    if (memcmp(&read, data, sizeof read) != 0) std::abort();  // reading never writes the header

    an_ext_unload_hdr made;
    memcpy(&made, data, sizeof made);
    ExtUnloadHdr writer(&made);
    DBTYCIError set_error;
    if (writer.setEncryptionKey(kKey, sizeof kKey - 1, &fuzzcrypto::environment(), &set_error)) {
        DBTYCIError check_error;
        if (!writer.verifyEncryptionKey(kKey, sizeof kKey - 1, &fuzzcrypto::environment(), &check_error))
            std::abort();
        if (verified != (memcmp(made.key_check, read.key_check, 16) == 0)) std::abort();
    }
    return 0;
}
