/*
 * Turns a provider's certificate fields into a list of printable name and value lines, and signs,
 * verifies, encrypts and makes keys through the provider's PKI table. Describe walks the
 * provider's field list, takes labels from the message source and keeps the result in the handler.
 * Sign and Verify first hash the data with a block hasher from the environment, unless cloud_ is
 * set, when the provider gets the data as it is. hash_failed_ tells GetLastError to report the own
 * error instead of the provider's.
 */
#include "security/tyci_pki.h"

#include <cstdio>
#include <cstring>

#include "security/tyci_env.h"
#include "security/tyci_interface.h"
#include "utils/config/value_parse.h"
#include "utils/locale/langstring.h"
#include "utils/text/numtext.h"
#include "utils/text/ut_str.h"
#include "utils/ut_alloc.h"

namespace {

// message() assumes this size without being told it, so a buffer passed to it must have at least
// this many bytes.
constexpr size_t kTextSize = 256;

struct a_kind_name {
    unsigned kind;
    unsigned message;
};
// Maps a field kind to the message number of its label. Kinds 14 and 15 have no entry because
// Describe folds them into one trust line labelled by kTrustName.
const a_kind_name kFieldNames[] = {{1, 9130},   {2, 9125},   {3, 9126},   {4, 9127},  {5, 9128},
                                   {6, 9129},   {7, 9132},   {8, 9133},   {9, 9134},  {10, 17462},
                                   {11, 17463}, {12, 17464}, {13, 17465}, {16, 17467}};
// Indexed by month minus 1: month 3 takes kMonths[2], message 6623.
const unsigned kMonths[12] = {6617, 6613, 6623, 6607, 6625, 6621, 6619, 6609, 6635, 6631, 6629, 6611};
// Here kind is a bit of the usage mask, and the table order is the output order: a mask of 160
// (128 + 32) lists message 17475 before 17473.
const a_kind_name kKeyUsage[] = {{1, 17468},   {2, 17469},   {4, 17470},  {8, 17471}, {16, 17472},
                                 {128, 17475}, {256, 17476}, {32, 17473}, {64, 17474}};
constexpr unsigned kTrustName = 17466, kTrusted = 25936, kNotTrusted = 25935, kNoReason = 25934;
// Means that no trust status was found. Zero cannot serve for this, because it is the status of a
// trusted certificate.
constexpr uint32_t kNoTrustStatus = 4294967295u;

}  // namespace

// ---- Certificate handler ---------------------------------------------------------------------------

DBTYCICertificateHandler::DBTYCICertificateHandler(DBTYCIEnvironment* environment, DBTYCIInterface* iface,
                                                   TYCICertificateHandler* handle, UTLangStringBase* messages)
    : DBTYCIObject(environment, iface), handle_(handle), messages_(messages) {}

DBTYCICertificateHandler::~DBTYCICertificateHandler() {
    // messages_ is borrowed and stays alive; only the description list belongs to the handler.
    _freeFields();
    if (iface_->certificate_handler_iface.destroy)
        iface_->certificate_handler_iface.destroy(handle_);
    else
        missing();
}

void DBTYCICertificateHandler::message(unsigned id, char* buffer) {
    buffer[0] = '\0';
    if (messages_) messages_->GetString(id, buffer, kTextSize);
    // Without a message source (or text) the number stands in, so no line is nameless.
    if (!buffer[0]) std::snprintf(buffer, kTextSize, "[%u]", id);
}

// Gives a heap copy that append takes over. Null means an unknown kind or no memory, and append
// treats both as a failure.
char* DBTYCICertificateHandler::_getNameForId(unsigned kind) {
    for (const a_kind_name& k : kFieldNames) {
        if (k.kind != kind) continue;
        char text[kTextSize];
        message(k.message, text);
        return ut_strdup(text);
    }
    return nullptr;
}

void DBTYCICertificateHandler::_freeFields() {
    // description_ moves along and ends null, so calling this again does no harm. A list that
    // Describe returned earlier is invalid from here on.
    while (description_) {
        a_tyci_description* next = description_->next;
        ut_free(description_->name);
        ut_free(description_->value);
        ut_free(description_);
        description_ = next;
    }
}

// Takes name (even on failure); false when memory ran short.
bool DBTYCICertificateHandler::append(a_tyci_description*** tail, char* name, const char* value) {
    auto* node = static_cast<a_tyci_description*>(ut_calloc(sizeof(a_tyci_description)));
    char* copy = value ? ut_strdup(value) : nullptr;
    // One branch cleans up after whichever allocation failed, including a null name from
    // _getNameForId. A null value is allowed and makes a line without a value.
    if (!node || !name || (value && !copy)) {
        ut_free(node);
        ut_free(name);
        ut_free(copy);
        return false;
    }
    // tail refers to the caller's own tail, so linking the node also moves that one on to the new
    // node's next and the lines keep their order.
    node->name = name;
    node->value = copy;
    **tail = node;
    *tail = &node->next;
    return true;
}

// The returned list belongs to the handler: it lasts until the next Describe or the handler's end,
// and the caller must not free it. Null means that there is nothing to show.
a_tyci_description* DBTYCICertificateHandler::Describe() {
    _freeFields();
    auto& t = iface_->certificate_handler_iface;
    if (!t.fields) return nullptr;
    void* fields = t.fields(handle_);
    a_tyci_description** tail = &description_;
    // Kinds 14 and 15 are only noted during the walk, since either may come first; the line made
    // from them is added last.
    uint32_t trust_status = kNoTrustStatus;
    const char* trust_reason = nullptr;
    bool ok = true;
    for (auto* f = static_cast<a_tyci_cert_field*>(fields); f && ok; f = f->next) {
        const auto* text = static_cast<const char*>(f->value);
        switch (f->kind) {
            case 1:
            case 2:
            case 3:
            case 4:
            case 5:
            case 6:
            case 7:
            case 10:
            case 11:
            case 12:
            case 13:
                ok = append(&tail, _getNameForId(f->kind), text);
                break;
            case 8:
            case 9: {
                const auto* d = static_cast<const a_tyci_cert_date*>(f->value);
                // Leaves only the switch: a date without a value adds no line and the walk goes
                // on.
                if (!d) break;
                char month[kTextSize];
                // The check keeps the index within 0 to 11, as the month comes from the provider.
                if (d->month >= 1 && d->month <= 12)
                    message(kMonths[d->month - 1], month);
                else
                    std::snprintf(month, sizeof month, "%u",
                                  d->month);  // a month of no name shows its number
                // The 64 extra bytes leave room for the numbers after a long month text; the line
                // is then cut to 255 characters. Hour 9, minute 5 and second 3 print as 9:05:03.
                char date[kTextSize + 64];
                std::snprintf(date, sizeof date, "%s %d, %d  %d:%02d:%02d", month, static_cast<int>(d->day),
                              static_cast<int>(d->year), static_cast<int>(d->hour),
                              static_cast<int>(d->minute), static_cast<int>(d->second));
                date[kTextSize - 1] = '\0';
                ok = append(&tail, _getNameForId(f->kind), date);
                break;
            }
            case 14:
                if (text) trust_status = strtou32(text, nullptr, 10);
                break;
            case 15:
                // Borrowed from the provider's field, so it is valid only until free_fields runs.
                trust_reason = text;
                break;
            case 16: {
                // A text of "5" sets bits 1 and 4; without a message source the value becomes
                // "[17468], [17470]". A missing text counts as 0 and gives a line with an empty
                // value.
                uint32_t bits = text ? strtou32(text, nullptr, 10) : 0;
                char names[kTextSize] = "";
                for (const a_kind_name& k : kKeyUsage) {
                    if (!(bits & k.kind)) continue;
                    char name[kTextSize];
                    message(k.message, name);
                    if (names[0]) ut_strcat(names, sizeof names, ", ");
                    ut_strcat(names, sizeof names, name);
                }
                ok = append(&tail, _getNameForId(f->kind), names);
                break;
            }
            default:
                break;
        }
    }
    if (ok && trust_status != kNoTrustStatus) {
        char line[kTextSize];
        // Status 0 prints the trusted text alone and ignores a reason. Another status adds the
        // provider's reason or the kNoReason text: without a message source the line reads
        // "[25935] [25934]".
        if (trust_status == 0) {
            message(kTrusted, line);
        } else {
            message(kNotTrusted, line);
            char reason[kTextSize];
            if (trust_reason)
                ut_strcpy(reason, sizeof reason, trust_reason);
            else
                message(kNoReason, reason);
            // Message texts cannot end in a blank: the reason gets one of its own.
            size_t n = std::strlen(line);
            if (n && line[n - 1] != ' ') ut_strcat(line, sizeof line, " ");
            ut_strcat(line, sizeof line, reason);
        }
        char name[kTextSize];
        message(kTrustName, name);
        append(&tail, ut_strdup(name), line);
    }
    // Has to follow the trust line, because trust_reason points into these fields. A failed append
    // also ends up here, and the caller then gets the lines made so far.
    if (t.free_fields) t.free_fields(handle_, fields);
    return description_;
}

void* DBTYCICertificateHandler::GetPublicKey() {
    auto& t = iface_->certificate_handler_iface;
    if (!t.public_key) {
        missing();
        return nullptr;
    }
    return t.public_key(handle_);
}

int DBTYCICertificateHandler::VerifySignature(const uint8_t* data, size_t length, unsigned long selector,
                                              const uint8_t* signature, size_t signature_length) {
    auto& t = iface_->certificate_handler_iface;
    if (!t.verify_signature) {
        missing();
        return 1;
    }
    return t.verify_signature(handle_, data, length, selector, signature, signature_length);
}

int DBTYCICertificateHandler::WriteOSCertsToFile(const char* file_name) {
    auto& t = iface_->certificate_handler_iface;
    if (!t.write_system_certificates) {
        missing();
        return 0;
    }
    // Only the low byte counts, so 0x100 reads as 0. An absent call answers 0 here but 1 in
    // VerifySignature, so the two results cannot be tested alike.
    return t.write_system_certificates(handle_, file_name) & 0xff;
}

DBTYCIError* DBTYCICertificateHandler::GetLastError() {
    if (!iface_->certificate_handler_iface.last_error) return missing();
    return take_last_error(iface_->certificate_handler_iface.last_error(handle_));
}

// ---- PKI object -------------------------------------------------------------------------------------

DBTYCIPKI::DBTYCIPKI(DBTYCIEnvironment* environment, DBTYCIInterface* iface, TYCIPKI* handle,
                     _a_tyci_user_option* options)
    : DBTYCIObject(environment, iface), handle_(handle) {
    const char* hash = _TYCI_getOption(options, "pki_hash");
    // Copied because the option list belongs to the caller. If the copy fails, hash_name_ is null
    // and digest reports the lack of memory later.
    hash_name_ = ut_strdup(hash ? hash : "SHA-1");
    if (const char* v = _TYCI_getOption(options, "CLOUD")) ParseYesNo(v, &cloud_, 1);
}

DBTYCIPKI::~DBTYCIPKI() {
    ut_free(hash_name_);
    if (iface_->pki_iface.destroy)
        iface_->pki_iface.destroy(handle_);
    else
        missing();
}

int DBTYCIPKI::Encrypt(const uint8_t* input, size_t length, uint8_t* output, size_t* output_length) {
    // The comma records code 58 first and then returns 1; the output and its length stay
    // untouched.
    if (!iface_->pki_iface.encrypt) return missing(), 1;
    return iface_->pki_iface.encrypt(handle_, input, length, output, output_length);
}

int DBTYCIPKI::Decrypt(const uint8_t* input, size_t length, uint8_t* output, size_t* output_length) {
    if (!iface_->pki_iface.decrypt) return missing(), 1;
    return iface_->pki_iface.decrypt(handle_, input, length, output, output_length);
}

// A hash step that fails is an error: nothing is signed or checked over a digest that was never
// made.
uint8_t* DBTYCIPKI::digest(const uint8_t* data, size_t length, size_t* size) {
    if (!hash_name_) {
        error_.Set(TYCI_ERR_NO_MEMORY);
        return nullptr;
    }
    // The hasher comes from the environment by name and not through iface_, so the hash does not
    // depend on this provider's own hasher table.
    DBTYCIBlockHasher* hasher = env_->CreateBlockHasher(hash_name_, &error_);
    if (!hasher) {
        if (!error_.code()) error_.Set(TYCI_ERR_HASH_ALGORITHM);
        return nullptr;
    }
    *size = hasher->GetMaxHashSize();
    // A size of 0, which is also what an empty size slot gives, takes the same path as a failed
    // allocation.
    auto* out = *size ? static_cast<uint8_t*>(ut_alloc(*size)) : nullptr;
    // The chain keeps the order begin, add, end and stops at the first failure. The null key
    // selects the plain begin.
    bool ok = out && hasher->BeginHash(nullptr, 0) == 0 && hasher->AddData(data, length) == 0 &&
              hasher->EndHash(out, *size) == 0;
    if (!ok) {
        if (!out) {
            error_.Set(TYCI_ERR_NO_MEMORY);
        } else {
            // Copied before the hasher is deleted, because the record lives inside it. The check
            // after it makes sure that a failure does not leave code 0.
            error_.CloneFrom(hasher->GetLastError());
            if (!error_.code()) error_.Set(TYCI_ERR_HASH_ALGORITHM);
        }
        ut_free(out);
        out = nullptr;
    }
    delete hasher;
    return out;
}

int DBTYCIPKI::Sign(const uint8_t* data, size_t length, uint8_t* signature, size_t* signature_length) {
    if (!iface_->pki_iface.sign) return missing(), 1;
    hash_failed_ = false;
    // The provider gets the whole input here. Otherwise it gets only the digest: for 1000 bytes of
    // data and a hasher that reports 20, the length passed on is 20.
    if (cloud_) return iface_->pki_iface.sign(handle_, data, length, signature, signature_length);
    size_t size = 0;
    uint8_t* d = digest(data, length, &size);
    // The provider was not called, so the flag sends GetLastError to the own error that digest
    // filled.
    if (!d) return hash_failed_ = true, 1;
    int result = iface_->pki_iface.sign(handle_, d, size, signature, signature_length);
    ut_free(d);
    return result;
}

int DBTYCIPKI::Verify(const uint8_t* data, size_t length, const uint8_t* signature, size_t signature_length,
                      unsigned* valid) {
    if (!iface_->pki_iface.verify) return missing(), 1;
    hash_failed_ = false;
    // Starts at 0, so the signature counts as not valid unless the provider says otherwise.
    uint8_t out = 0;
    int result;
    if (cloud_) {
        result = iface_->pki_iface.verify(handle_, data, length, signature, signature_length, &out);
    } else {
        size_t size = 0;
        // Must use the same hash name and cloud_ setting as the signer, or a good signature will
        // not match.
        uint8_t* d = digest(data, length, &size);
        if (!d) return hash_failed_ = true, 1;
        result = iface_->pki_iface.verify(handle_, d, size, signature, signature_length, &out);
        ut_free(d);
    }
    // result tells whether the check could run, *valid whether the signature matched, so a caller
    // needs both. The early returns above leave *valid unwritten.
    if (valid) *valid = out != 0;
    return result;
}

int DBTYCIPKI::CreateKeyPair(unsigned bits, uint8_t* public_key, size_t* public_length, uint8_t* private_key,
                             size_t* private_length) {
    if (!iface_->pki_iface.create_key_pair) return missing(), 1;
    return iface_->pki_iface.create_key_pair(handle_, bits, public_key, public_length, private_key,
                                             private_length);
}

int DBTYCIPKI::GetKeySize() {
    if (!iface_->pki_iface.key_size) return missing(), 1;
    return iface_->pki_iface.key_size(handle_);
}

DBTYCIError* DBTYCIPKI::GetLastError() {
    // Tested before the provider is asked, because its last error knows nothing of a digest that
    // failed on this side.
    if (hash_failed_) return &error_;
    if (!iface_->pki_iface.last_error) return missing();
    return take_last_error(iface_->pki_iface.last_error(handle_));
}
