// Streams that count the bytes passing through them to or from another stream.
//
// UTIStreamCounter / UTOStreamCounter forward every transfer to their partner's do_get /
// do_put. The buffered counters copy nothing: they share their partner's window and count
// what was used of it whenever the window changes hands (refill, make_room, flush,
// suspension, destruction).
//
// A shared window goes stale when someone uses the partner directly. UTSuspendable is the
// guard: suspend() hands the window back to the partner (and suspends the partner when it is
// suspendable too, down the stack); resume() resumes the stack below first and then takes up
// the partner's window as it is now. Bytes moved through the partner in between are not
// counted. Suspendables may register with an owner's list (the owner serialises that).
#pragma once
#include <cstdint>

#include "utils/containers/list_base.h"
#include "utils/streams/ut_stream.h"

class UTSuspendable : public c_utils_link {
  public:
    explicit UTSuspendable(c_utils_list_base* registry_ = nullptr) : registry(registry_) {}
    ~UTSuspendable() override;

    // Links this at the front of the registry's list, once. Nothing without a registry.
    virtual void Register();
    // Unlinks this when registered.
    virtual void Deregister();
    virtual void do_suspend() = 0;
    virtual void do_resume() = 0;

    // Each runs its hook once per suspension.
    void suspend();
    void resume();

    uint8_t suspended = 0;
    uint8_t registered = 0;
    c_utils_list_base* registry;
};

class UTIStreamCounter : public UTIStream {
  public:
    explicit UTIStreamCounter(UTIStream* source_) : source(source_) {}
    uint64_t do_get(unsigned char* buffer, uint64_t n) override;

    UTIStream* source;
    uint64_t count = 0;
};

class UTOStreamCounter : public UTOStream {
  public:
    explicit UTOStreamCounter(UTOStream* target_) : target(target_) {}
    uint64_t do_put(const unsigned char* bytes, uint64_t n) override;
    bool flush() override;

    UTOStream* target;
    uint64_t count = 0;
};

class UTBufferedIStreamCounter : public UTBufferedIStream, public UTSuspendable {
  public:
    explicit UTBufferedIStreamCounter(UTBufferedIStream* target, c_utils_list_base* registry = nullptr);
    // Hands the unread part of the window back to the target.
    ~UTBufferedIStreamCounter() override;

    UTSuspendable* get_suspendable() override { return this; }
    void refill() override;
    void set_eof() override;  // hands back first
    void do_suspend() override;
    void do_resume() override;

    UTBufferedIStream* target;
    uint64_t count = 0;

  private:
    void hand_over();
};

class UTBufferedOStreamCounter : public UTBufferedOStream, public UTSuspendable {
  public:
    explicit UTBufferedOStreamCounter(UTBufferedOStream* target, c_utils_list_base* registry = nullptr);
    // Hands what was written to the target.
    ~UTBufferedOStreamCounter() override;

    UTSuspendable* get_suspendable() override { return this; }
    void make_room() override;
    void set_eof() override;  // hands over first
    bool flush() override;
    void do_suspend() override;
    void do_resume() override;

    UTBufferedOStream* target;
    uint64_t count = 0;

  private:
    void hand_over();
};
