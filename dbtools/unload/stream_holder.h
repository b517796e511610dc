// The stack of streams over one open data file: a buffer, compression, encryption, the file.
// Slots not in use are null; each layer writes into the next one below it. Thread-compatible.
#pragma once

class UTOStream;
class UTOStreamBuffer;
class UTZipOStream;
class PosixOStream;
class EncryptOStream;

struct StreamHolder {
    UTOStreamBuffer* buffer = nullptr;  // rows are written in small pieces: gathered here
    unsigned char* buffer_bytes = nullptr;
    UTZipOStream* compress = nullptr;
    EncryptOStream* encrypt = nullptr;
    PosixOStream* file = nullptr;

    StreamHolder() = default;
    StreamHolder(const StreamHolder&) = delete;
    StreamHolder& operator=(const StreamHolder&) = delete;
    ~StreamHolder() { close(); }
    // The stream to write into: the buffer over the top layer. Null when no file is open.
    UTOStream* top();
    // Finishes and frees the stack from the top; false when any layer failed to pass its bytes on
    // (the file is then incomplete). A second close does nothing and returns true.
    bool close();
};
