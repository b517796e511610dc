// Small pieces the unload and the reload share: numbered messages whose arguments were read from
// the unloaded database, long definition texts copied into a script stream, and two streams that
// let a serializer write hexadecimal text into a growable buffer. Thread-compatible.
#pragma once
#include "dbtools/unload/unload_info.h"
#include "utils/streams/ut_stream.h"

// Reports message `number` with `count` texts (0 to 3), each converted from the character set of
// the unload connection into the operating system's. A negative count reports nothing.
void UIMessageByID(an_unload_info* run, a_message_callback cb, unsigned int number, int count, ...);

// Runs a query returning one long text on the unload connection and writes a line feed and the
// text to out (nothing for no row or a null value). False when out refused a byte.
bool UnloadLongDefn(an_unload_info* run, UTOStream* out, const char* query);

// A stream writing into the free room of an a_dynb it refers to, growing it as needed; the
// buffer's length follows what was written (at make_room and destruction). Not terminated.
class DynbOStream : public UTBufferedOStream {
  public:
    explicit DynbOStream(a_dynb* buffer);
    ~DynbOStream() override;
    void make_room() override;

  private:
    void sync_length();
    void set_window();
    a_dynb* buffer_;
};

// Writes each byte as two lower-case hexadecimal digits into a target stream.
class ToHexOStream : public UTOStream {
  public:
    explicit ToHexOStream(UTOStream* target) : target_(target) {}
    uint64_t do_put(const unsigned char* bytes, uint64_t n) override;

  private:
    UTOStream* target_;
};
