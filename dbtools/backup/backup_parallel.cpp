#include "dbtools/backup/backup_parallel.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "dbtools/backup/backup_common.h"
#include "frame/messages.h"
#include "frame/std_messages.h"
#include "osthreads.h"
#include "utils/os/posix_io.h"
#include "utils/ut_cas.h"

namespace {

constexpr int kHeader = 12;   // capacity, length, 4 bytes, then the data
constexpr int kPosRoom = 52;  // the hand-over record ahead of the buffer: the data lands 64-byte aligned
constexpr int kSlotAlign = 64;
constexpr int kOpParallelStart = 7;
constexpr int kOpBlock = 8;
constexpr int kOpOption = 9;
constexpr int32_t kCancelled = -299;
constexpr int32_t kWaitForTransactions = -242;
constexpr uint32_t kAtCurrentPosition = 0xFFFFFFFFu;
constexpr uint64_t kWritebackChunk = 8u << 20;

// What the reader hands over with a buffer.
struct FilePos {
    uint32_t page;    // first page, or kAtCurrentPosition
    uint32_t length;  // bytes of data; 0 with no note: nothing to write
    int32_t file;     // the server's file number
    unsigned note;    // a message the calling thread reports in place of data
};
static_assert(sizeof(FilePos) <= kPosRoom, "room of the hand-over record");

}  // namespace

// Two slots, each the hand-over record, then a buffer of 12 bytes of header and the block.
class BoundedBuffer {
  public:
    bool init(uint32_t block_bytes) {
        const unsigned long slot =
            (kPosRoom + kHeader + static_cast<unsigned long>(block_bytes) + kSlotAlign - 1) / kSlotAlign *
            kSlotAlign;
        if (!ring_.init(2, slot)) return false;
        capacity_ = block_bytes;
        for (int i = 0; i < 2; ++i) {
            unsigned char* b = buffer(static_cast<unsigned char*>(ring_.get_buffer_for_slot(i)));
            memcpy(b, &capacity_, 4);
            memcpy(b + 4, &capacity_, 4);
            memset(b + 8, 0, 4);
        }
        return true;
    }
    uint32_t capacity() const { return capacity_; }
    static FilePos* pos(unsigned char* slot) { return reinterpret_cast<FilePos*>(slot); }
    static unsigned char* buffer(unsigned char* slot) { return slot + kPosRoom; }

    unsigned char* get_empty() { return static_cast<unsigned char*>(ring_.get_empty()); }
    void put_full() { ring_.put_full(); }
    void producer_done() { ring_.producer_done(); }
    unsigned char* get_full() { return static_cast<unsigned char*>(ring_.get_full()); }
    void put_empty() { ring_.put_empty(); }

  private:
    ABoundedBuffer ring_;
    uint32_t capacity_ = 0;
};

void BoundedBufferDeleter::operator()(BoundedBuffer* ring) const {
    delete ring;
}

namespace {

// Shared by the two threads of one transfer.
struct Reader {
    BoundedBuffer* ring = nullptr;
    a_block_transfer* t = nullptr;
    sqlda* descriptor = nullptr;
    int16_t indicator = 0;
    std::atomic<bool> stop{false};  // the writer failed: no further reads
    int32_t code = 0;               // the reader's end; read after the join
    std::mutex lock;
    std::vector<std::string> held;  // server messages that came on the reader's thread

    bool stopped() const { return stop.load() || backup_cancel_set(t->cancel); }
};

thread_local Reader* t_reader = nullptr;

void read_pages_link(void* argument) {
    Reader& r = *static_cast<Reader*>(argument);
    t_reader = &r;
    a_block_transfer& t = *r.t;
    const bool wait_after_end = (t.parms->flags2 & BACKUP_FLAG2_WAIT_AFTER_END) != 0;
    unsigned char* slot = nullptr;
    BackupBackoff backoff = transaction_wait();
    uint64_t pages_read = 0, reported_at = 0;
    bool reported = false;
    int32_t code = 0;
    for (;;) {
        if (r.stopped()) {
            code = kCancelled;
            break;
        }
        if (!slot) slot = r.ring->get_empty();
        unsigned char* buffer = BoundedBuffer::buffer(slot);
        memset(buffer + 4, 0, 4);
        r.descriptor->sqlvar[0].sqldata = buffer;
        r.indicator = 0;
        db_backup(t.ca, kOpBlock, 0, 0u, r.descriptor);
        const int32_t sqlcode = t.ca->sqlcode;
        if (sqlcode == kWaitForTransactions) {
            // Open transactions hold the end back. The wait is announced on the caller's thread.
            if (wait_after_end && (!reported || pages_read - reported_at > 15)) {
                reported = true;
                reported_at = pages_read;
                *BoundedBuffer::pos(slot) = FilePos{0, 0, 0, 5600};
                r.ring->put_full();
                slot = nullptr;
            }
            backoff.pause();
            continue;
        }
        if (sqlcode != 0) {
            code = sqlcode;
            break;
        }
        backoff.reset();
        uint32_t length;
        memcpy(&length, buffer + 4, 4);
        const bool last = r.indicator > 0;
        *BoundedBuffer::pos(slot) =
            FilePos{static_cast<uint32_t>(t.ca->sqlerrd[2]), length, t.ca->sqlerrd[3], 0};
        pages_read += length / static_cast<uint32_t>(t.page_size);
        if (last) t.last_area = *t.ca;
        r.ring->put_full();
        slot = nullptr;
        if (length == 0 || last) break;
    }
    r.code = code;
    t_reader = nullptr;
    r.ring->producer_done();
}

void deliver_held(Reader& r) {
    std::vector<std::string> due;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        due.swap(r.held);
    }
    for (const std::string& text : due) Message(r.t->parms->statusrtn, "%1!s!", text.c_str());
}

// Whatever way the writer leaves, the reader has ended and been joined before the ring goes.
class ReaderThread {
  public:
    explicit ReaderThread(Reader& r) : r_(r) {}
    ~ReaderThread() {
        if (!thread_) return;
        r_.stop.store(true);
        while (r_.ring->get_full()) r_.ring->put_empty();
        join();
    }
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;

    bool start() {
        OS_Init();
        thread_ = OS_Begin_Thread_Attachable(read_pages_link, nullptr, 65536, &r_, "backup_link_reader", 0);
        if (!thread_) OS_Fini();
        return thread_ != nullptr;
    }
    // Once the ring has been drained to the reader's end.
    void join() {
        OS_WaitOnThreadTermination(thread_);
        thread_ = nullptr;
        OS_Fini();
    }

  private:
    Reader& r_;
    an_os_thread thread_ = nullptr;
};

// Streams a copy to the disk as it is written: each chunk's write-back starts once it is complete,
// the chunk before it is waited for and dropped from the page cache. The closing fsync then has
// little left, and a backup neither piles up dirty pages nor pushes the server's pages out of the
// cache. Only hints: a copy written out of order is still made durable by that fsync.
class Writeback {
  public:
    void after_write(int fd, int slot, uint64_t end) {
        if (end < started_[slot] + kWritebackChunk) return;
        const uint64_t from = started_[slot];
        sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(end - from), SYNC_FILE_RANGE_WRITE);
        if (from > waited_[slot]) {
            const off_t length = static_cast<off_t>(from - waited_[slot]);
            sync_file_range(fd, static_cast<off_t>(waited_[slot]), length,
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            posix_fadvise(fd, static_cast<off_t>(waited_[slot]), length, POSIX_FADV_DONTNEED);
        }
        waited_[slot] = from;
        started_[slot] = end;
    }

  private:
    uint64_t started_[15] = {};
    uint64_t waited_[15] = {};
};

// Writes one block where the server placed it; false when reported.
bool write_block(a_block_transfer* t, Writeback* writeback, const FilePos& pos, const unsigned char* data,
                 uint32_t capacity) {
    const int slot = backup_file_slot(pos.file);
    a_message_callback err = t->parms->errorrtn;
    if (slot < 0 || t->fd[slot] < 0) {
        Message(err, "%1!s!", "The server sent pages of a file that is not being copied.");
        return false;
    }
    if (pos.length > capacity) {
        Message(err, "%1!s!", "The server sent a block larger than its buffer.");
        return false;
    }
    const int64_t offset =
        pos.page == kAtCurrentPosition ? -1 : static_cast<int64_t>(pos.page) * t->page_size;
    if (!t->write(slot, data, pos.length, offset)) return false;
    if (offset >= 0) writeback->after_write(t->fd[slot], slot, static_cast<uint64_t>(offset) + pos.length);
    return true;
}

}  // namespace

int backup_file_slot(int file) {
    if (file >= 0 && file <= 12) return file;
    if (file == -2) return 13;
    if (file == -1) return 14;
    return -1;
}

bool backup_cancel_set(const volatile unsigned char* byte) {
    return byte &&
           std::atomic_ref<unsigned char>(const_cast<unsigned char&>(*byte)).load(std::memory_order_relaxed);
}

bool backup_defer_message(const char* text) {
    Reader* r = t_reader;
    if (!r) return false;
    try {
        std::lock_guard<std::mutex> guard(r->lock);
        r->held.emplace_back(text ? text : "");
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

BoundedBufferPtr start_parallel_backup(_sqlca* ca, const a_backup_parms* parms, int32_t page_size,
                                       bool rename_log, int32_t* server_page_size) {
    a_message_callback err = parms->errorrtn;
    int block = parms->page_blocksize > 0 ? parms->page_blocksize : 128;
    if (block > 4096) block = 4096;
    if (page_size < 512 || page_size > 65536) page_size = 32768;
    BoundedBufferPtr ring(new (std::nothrow) BoundedBuffer);
    while (ring && block > 0 && !ring->init(static_cast<uint32_t>(page_size) * static_cast<uint32_t>(block)))
        block /= 2;
    if (!ring || block == 0) {
        MessageByID(err, 5503, 2 * page_size);
        return nullptr;
    }
    db_backup(ca, kOpParallelStart, rename_log ? 1 : 0, static_cast<unsigned>(block),
              static_cast<sqlda*>(nullptr));
    if (ca->sqlcode < 0) {
        report_runtime(ca, err);
        return nullptr;
    }
    const int32_t reported = ca->sqlerrd[2];
    if (reported < 512 || reported > 65536 || static_cast<uint32_t>(reported) > ring->capacity()) {
        Message(err, "%1!s!", "The server reported no usable page size.");
        return nullptr;
    }
    *server_page_size = reported;
    const unsigned choice = parms->chkpt_log_type == BACKUP_CHKPT_LOG_DEFAULT ? 0u : parms->chkpt_log_type;
    db_backup(ca, kOpOption, 1, choice, static_cast<sqlda*>(nullptr));
    if (ca->sqlcode >= 0 && (parms->flags2 & BACKUP_FLAG2_WAIT_AFTER_END))
        db_backup(ca, kOpOption, 2, 0u, static_cast<sqlda*>(nullptr));
    if (ca->sqlcode < 0) {
        report_runtime(ca, err);
        return nullptr;
    }
    return ring;
}

bool transfer_blocks(BoundedBuffer* ring, a_block_transfer* t) {
    const a_backup_parms* p = t->parms;
    Reader r;
    r.ring = ring;
    r.t = t;
    r.descriptor = alloc_sqlda(1);
    if (!r.descriptor) {
        NoMemory(sizeof(sqlda), p->errorrtn);
        return false;
    }
    r.descriptor->sqld = 1;
    r.descriptor->sqlvar[0] = {ESQL_TYPE_LONGBINARY, 0, nullptr, &r.indicator, {}};
    std::unique_ptr<sqlda, void (*)(sqlda*)> descriptor(r.descriptor, free_sqlda);
    ReaderThread reader(r);
    if (!reader.start()) {
        Message(p->errorrtn, "%1!s!", "The backup's reader thread could not be started.");
        return false;
    }
    bool ok = true;
    Writeback writeback;
    const uint32_t ps = static_cast<uint32_t>(t->page_size);
    // Drained to the end in every case: the reader must never wait for a slot nobody frees.
    while (unsigned char* slot = ring->get_full()) {
        deliver_held(r);
        const FilePos pos = *BoundedBuffer::pos(slot);
        if (pos.note) {
            if (!t->quiet) MessageByID(p->msgrtn, pos.note);
        } else if (pos.length && ok && !backup_cancel_set(t->cancel)) {
            if (write_block(t, &writeback, pos, BoundedBuffer::buffer(slot) + kHeader, ring->capacity())) {
                t->pages_written += pos.length / ps;
                if (!t->quiet) copy_progress(p, t->pages_written, t->total_pages);
            } else {
                ok = false;
                r.stop.store(true);
            }
        }
        ring->put_empty();
    }
    reader.join();
    deliver_held(r);
    t->reader_code = r.code;
    if (backup_cancel_set(t->cancel)) return false;
    if (!ok) return false;
    if (r.code != 0) {
        report_runtime(t->ca, p->errorrtn);
        return false;
    }
    if (!t->quiet) copy_done(p, t->pages_written);
    return true;
}
