/*
 * Counts bytes on their way to or from a partner stream. The plain counters add up what each
 * forwarded transfer returns; the buffered ones work in the partner's window and count in
 * hand_over. The partner may act on its window only after hand_over, and the counter takes the
 * window up anew afterwards. The partner is not owned and must outlive a buffered counter, whose
 * destructor still uses it.
 */
#include "utils/streams/ut_counter.h"

// ---- UTSuspendable ----

UTSuspendable::~UTSuspendable() {
    // Otherwise the registry's list would keep a link to a destroyed object.
    Deregister();
}

void UTSuspendable::Register() {
    if (registered || !registry) return;
    registry->prepend(this);
    registered = 1;
}

void UTSuspendable::Deregister() {
    if (!registered) return;
    unlink();
    registered = 0;
}

void UTSuspendable::suspend() {
    if (suspended) return;
    // The flag changes after this hook but before the one in resume, so suspended reads 0 inside
    // both.
    do_suspend();
    suspended = 1;
}

void UTSuspendable::resume() {
    if (!suspended) return;
    suspended = 0;
    do_resume();
}

// ---- UTIStreamCounter / UTOStreamCounter ----

uint64_t UTIStreamCounter::do_get(unsigned char* buffer, uint64_t n) {
    if (eof) return 0;
    uint64_t got = source->do_get(buffer, n);
    // Counted before eof is looked at, since the last bytes may arrive together with the end.
    count += got;
    if (source->eof) set_eof();
    return got;
}

uint64_t UTOStreamCounter::do_put(const unsigned char* bytes, uint64_t n) {
    if (eof) return 0;
    uint64_t took = target->do_put(bytes, n);
    count += took;
    if (target->eof) set_eof();
    return took;
}

bool UTOStreamCounter::flush() {
    if (eof) return false;
    if (target->flush()) return true;
    set_eof();
    return false;
}

// ---- UTBufferedIStreamCounter ----

UTBufferedIStreamCounter::UTBufferedIStreamCounter(UTBufferedIStream* target_, c_utils_list_base* registry_)
    : UTSuspendable(registry_), target(target_) {
    if (target->eof) {
        UTBufferedIStream::set_eof();
        return;
    }
    cursor = target->cursor;
    end = target->end;
}

UTBufferedIStreamCounter::~UTBufferedIStreamCounter() {
    hand_over();
}

// The target's cursor marks the last hand-over. With the target at 100 and this cursor at 140,
// count grows by 40 and both stand at 140, so calling again adds 0.
void UTBufferedIStreamCounter::hand_over() {
    if (eof || target->eof || !cursor) return;
    count += static_cast<uint64_t>(cursor - target->cursor);
    target->cursor = cursor;
}

void UTBufferedIStreamCounter::refill() {
    hand_over();
    // The target's window is now used up too, as its refill expects.
    if (!target->eof) target->refill();
    if (target->eof) {
        set_eof();
        return;
    }
    cursor = target->cursor;
    end = target->end;
}

void UTBufferedIStreamCounter::set_eof() {
    hand_over();
    UTBufferedIStream::set_eof();
}

void UTBufferedIStreamCounter::do_suspend() {
    hand_over();
    // Suspension runs from the top down: the stream below needs its cursor back before it can hand
    // on its own window.
    if (UTSuspendable* below = target->get_suspendable()) below->suspend();
}

void UTBufferedIStreamCounter::do_resume() {
    if (UTSuspendable* below = target->get_suspendable()) below->resume();
    if (eof) return;
    // The target may have ended while it was used directly.
    if (target->eof) {
        UTBufferedIStream::set_eof();
        return;
    }
    cursor = target->cursor;
    end = target->end;
}

// ---- UTBufferedOStreamCounter ----

UTBufferedOStreamCounter::UTBufferedOStreamCounter(UTBufferedOStream* target_, c_utils_list_base* registry_)
    : UTSuspendable(registry_), target(target_) {
    if (target->eof) {
        UTBufferedOStream::set_eof();
        return;
    }
    cursor = target->cursor;
    end = target->end;
}

UTBufferedOStreamCounter::~UTBufferedOStreamCounter() {
    hand_over();
}

void UTBufferedOStreamCounter::hand_over() {
    if (eof || target->eof || !cursor) return;
    count += static_cast<uint64_t>(cursor - target->cursor);
    target->cursor = cursor;
}

void UTBufferedOStreamCounter::make_room() {
    hand_over();
    // The target's window is now full too, as its make_room expects.
    if (!target->eof) target->make_room();
    if (target->eof) {
        set_eof();
        return;
    }
    cursor = target->cursor;
    end = target->end;
}

void UTBufferedOStreamCounter::set_eof() {
    hand_over();
    UTBufferedOStream::set_eof();
}

bool UTBufferedOStreamCounter::flush() {
    if (eof) return false;
    // The target's own cursor does not cover the bytes written here until they are handed over.
    hand_over();
    const bool ok = target->flush();
    // The target may have passed its window on and started a new one.
    if (target->eof) {
        UTBufferedOStream::set_eof();
        return false;
    }
    cursor = target->cursor;
    end = target->end;
    return ok;
}

void UTBufferedOStreamCounter::do_suspend() {
    hand_over();
    if (UTSuspendable* below = target->get_suspendable()) below->suspend();
}

void UTBufferedOStreamCounter::do_resume() {
    // Resuming below may change the target's window, so cursor and end are read afterwards.
    if (UTSuspendable* below = target->get_suspendable()) below->resume();
    if (eof) return;
    if (target->eof) {
        UTBufferedOStream::set_eof();
        return;
    }
    cursor = target->cursor;
    end = target->end;
}
